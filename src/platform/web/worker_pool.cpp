#include "platform/web/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/log/log.h"

namespace plomb::web {

struct WorkerPool::State {
  std::chrono::milliseconds idle_exit;
  mutable std::mutex mu;
  std::condition_variable work_cv;  // tasks or stop
  std::condition_variable done_cv;  // a thread ended
  std::deque<std::function<void()>> tasks;  // guarded by mu
  int threads = 0;                          // guarded by mu
  int idle = 0;                             // guarded by mu
  bool stopping = false;                    // guarded by mu
};

namespace {

void RunTask(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::Error("http worker task failed: {}", e.what());
  } catch (...) {
    log::Error("http worker task failed: unknown exception");
  }
}

void Loop(std::shared_ptr<WorkerPool::State> s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->tasks.empty()) {
      if (s->stopping) break;
      ++s->idle;
      bool woke = s->work_cv.wait_for(lk, s->idle_exit, [&] { return !s->tasks.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;
      continue;
    }
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lk.unlock();
    RunTask(task);
    task = nullptr;
    lk.lock();
  }
  --s->threads;
  s->done_cv.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds idle_exit) : state_(std::make_shared<State>()) {
  state_->idle_exit = idle_exit;
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lk(state_->mu);
  state_->tasks.push_back(std::move(task));
  // Every queued task needs its own idle thread, or a new one.
  if (state_->idle >= static_cast<int>(state_->tasks.size())) {
    // Woken after the unlock, so that the thread does not wake only to wait
    // for this mutex. An idle thread whose wait times out meanwhile still
    // sees the task and takes it.
    lk.unlock();
    state_->work_cv.notify_one();
    return;
  }
  ++state_->threads;
  lk.unlock();
  try {
    std::thread(Loop, state_).detach();
  } catch (const std::exception& e) {
    // Out of threads: a running worker takes the task when it is free; with
    // none left it runs here, late rather than never.
    log::Error("http worker thread not started: {}", e.what());
    lk.lock();
    --state_->threads;
    state_->done_cv.notify_all();
    if (state_->threads > 0) return;
    auto task = std::move(state_->tasks.back());
    state_->tasks.pop_back();
    lk.unlock();
    RunTask(task);
  }
}

void WorkerPool::Stop() {
  std::unique_lock lk(state_->mu);
  state_->stopping = true;
  state_->work_cv.notify_all();
  state_->done_cv.wait(lk, [&] { return state_->threads == 0; });
  state_->stopping = false;
}

int WorkerPool::Threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

}  // namespace plomb::web
