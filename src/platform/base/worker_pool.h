#pragma once
// Threads for tasks that may block: a task runs at once on an idle thread or
// on a new one, so one slow task never waits for another. Threads left idle
// for a while end.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace plomb {

class WorkerPool {
 public:
  // Receives what the pool cannot hand back to anyone: "task failed: <what>"
  // for a task that threw, "thread not started: <what>" when no thread could
  // be made. May be empty.
  using Report = std::function<void(const std::string&)>;

  explicit WorkerPool(Report report = nullptr, std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);
  // Lets queued tasks finish, then waits until every thread has ended.
  void Stop();
  int Threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace plomb
