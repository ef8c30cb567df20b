/*
 * Routes the logger's test hook into one process-wide, mutex-guarded list of (level, text) pairs
 * for as long as a capture object lives. Construction empties the list and installs the hook, and
 * destruction removes it. Take drains the list, and Texts drains it and keeps one level.
 */
#pragma once
// Collects the logger's lines while alive.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace plomb::testing {

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lk(Mu());
    Lines().clear();
    log::SetTestHook(&Hook);
  }
  ~LogCapture() { log::SetTestHook(nullptr); }
  std::vector<std::pair<log::Level, std::string>> Take() {
    std::lock_guard lk(Mu());
    return std::exchange(Lines(), {});
  }
  std::vector<std::string> Texts(log::Level level) {
    std::vector<std::string> out;
    // Texts drains every captured line, so lines of other levels are gone after the call too.
    for (auto& [l, t] : Take())
      if (l == level) out.push_back(t);
    return out;
  }

 private:
  // Function-local statics give the hook, a plain function pointer, a list and mutex it can reach
  // without an object.
  static std::mutex& Mu() { static std::mutex m; return m; }
  static std::vector<std::pair<log::Level, std::string>>& Lines() {
    static std::vector<std::pair<log::Level, std::string>> v;
    return v;
  }
  static void Hook(log::Level level, std::string_view text) {
    std::lock_guard lk(Mu());
    Lines().emplace_back(level, std::string(text));
  }
};

}  // namespace plomb::testing
