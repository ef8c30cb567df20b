#pragma once
// Threads for tasks that may block: a task runs at once on an idle thread or
// on a new one, so one slow task never waits for another. Each thread left
// idle for the idle time after its own last task ends. The threads are
// capped; beyond the cap tasks wait in order for a thread to come free, so a
// task must never wait for another task of the same pool.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace plomb {

class WorkerPool {
 public:
  // Receives what the pool cannot hand back to anyone: "task failed: <what>"
  // for a task that threw, "thread not started: <what>" when no thread could
  // be made, and "thread cap of <n> reached: tasks wait their turn" when a
  // task first has to wait since the queue last ran dry. May be empty.
  using Report = std::function<void(const std::string&)>;
  // Runs `body` on a new thread and returns; throws when no thread can be
  // made (as std::thread does).
  using StartThread = std::function<void(std::function<void()> body)>;

  struct Options {
    Report report;
    std::chrono::milliseconds idle_exit = std::chrono::seconds(30);
    int max_threads = 1024;
    // Empty: a detached std::thread. Tests make thread starts fail here.
    StartThread start_thread;
  };

  explicit WorkerPool(Report report = nullptr, std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never blocks, except that with no thread left at all after a failed
  // thread start the waiting tasks run on the caller.
  void Post(std::function<void()> task);
  // A new cap (at least 1); threads beyond it end in their time and are not
  // replaced.
  void SetMaxThreads(int max_threads);
  // Lets queued tasks finish, then waits until every thread has ended.
  void Stop();
  int Threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace plomb
