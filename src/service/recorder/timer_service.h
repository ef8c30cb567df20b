#pragma once
// One thread that runs every recorder's timed work (playlist polls, heartbeat
// ticks, restart back-offs), so an idle recorder costs no thread. Tasks run
// one after another on that thread: they must be short and never wait for
// a child or a database; longer work is handed to a thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>

namespace plomb::service::recorder {

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  // The process-wide instance (its thread starts on first use).
  static TimerService& Shared();

  // Runs task once after delay. Returns an id for Cancel.
  uint64_t After(Clock::duration delay, Task task);
  // Drops a task that has not started; false when it ran or was unknown.
  bool Cancel(uint64_t id);

  size_t Pending();

 private:
  TimerService();
  struct Impl;
  Impl* impl_;
};

// Runs fn on a new detached thread, catching and logging what it throws.
void RunDetached(const char* what, std::function<void()> fn);

}  // namespace plomb::service::recorder
