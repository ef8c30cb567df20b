#pragma once
// Threads for handlers that may block: a task runs at once on an idle
// thread or on a new one, so one slow request never waits for another.
// Threads left idle for a while end.

#include <chrono>
#include <functional>
#include <memory>

namespace plomb::web {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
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

}  // namespace plomb::web
