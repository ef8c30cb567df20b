#pragma once
// Small helpers for tests that drive a server's connections directly.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "platform/rtmp/conn.h"

namespace plomb::rtmp::testing {

// Remembers the last connection it served, for writes from the test.
struct Keeping : Handler {
  std::mutex mu;
  std::weak_ptr<Conn> last;
  void OnServe(const std::shared_ptr<Conn>& c) override {
    std::lock_guard lock(mu);
    last = c;
  }
  std::shared_ptr<Conn> Take() {
    std::lock_guard lock(mu);
    return last.lock();
  }
};

// Counts the log lines that contain a text while it lives (one at a time).
class LogLines {
 public:
  explicit LogLines(std::string text) {
    text_ = std::move(text);
    count_ = 0;
    log::SetTestHook(&Hook);
  }
  ~LogLines() { log::SetTestHook(nullptr); }
  int Count() const { return count_.load(); }

 private:
  static void Hook(log::Level, std::string_view line) {
    if (line.find(text_) != std::string_view::npos) ++count_;
  }
  static inline std::string text_;
  static inline std::atomic<int> count_{0};
};

}  // namespace plomb::rtmp::testing
