#include "platform/base/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/wakeup.h"

namespace plomb {

struct WorkerPool::State {
  Report report;
  std::chrono::milliseconds idle_exit;
  mutable std::mutex mu;
  Wakeup work;                      // tasks or stop
  std::condition_variable done_cv;  // a thread ended
  std::deque<std::function<void()>> tasks;  // guarded by mu
  int threads = 0;                          // guarded by mu
  int idle = 0;                             // guarded by mu
  bool stopping = false;                    // guarded by mu
};

namespace {

void Tell(const WorkerPool::Report& report, const std::string& what) {
  if (!report) return;
  try {
    report(what);
  } catch (...) {
  }
}

void RunTask(const WorkerPool::State& s, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    Tell(s.report, std::string("task failed: ") + e.what());
  } catch (...) {
    Tell(s.report, "task failed: unknown exception");
  }
}

void Loop(std::shared_ptr<WorkerPool::State> s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->tasks.empty()) {
      if (s->stopping) break;
      ++s->idle;
      const uint32_t seen = s->work.Seen();
      lk.unlock();
      bool woke = s->work.WaitUntil(seen, std::chrono::steady_clock::now() + s->idle_exit);
      lk.lock();
      --s->idle;
      if (!woke && s->tasks.empty() && !s->stopping) break;
      continue;
    }
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lk.unlock();
    RunTask(*s, task);
    task = nullptr;
    lk.lock();
  }
  --s->threads;
  s->done_cv.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(Report report, std::chrono::milliseconds idle_exit) : state_(std::make_shared<State>()) {
  state_->report = std::move(report);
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
    // sees the task and takes it. A wake-up count rather than a condition
    // variable: see wakeup.h.
    lk.unlock();
    state_->work.WakeOne();
    return;
  }
  ++state_->threads;
  lk.unlock();
  try {
    std::thread(Loop, state_).detach();
  } catch (const std::exception& e) {
    // Out of threads: a running worker takes the task when it is free; with
    // none left it runs here, late rather than never.
    Tell(state_->report, std::string("thread not started: ") + e.what());
    lk.lock();
    --state_->threads;
    state_->done_cv.notify_all();
    if (state_->threads > 0) return;
    auto task = std::move(state_->tasks.back());
    state_->tasks.pop_back();
    lk.unlock();
    RunTask(*state_, task);
  }
}

void WorkerPool::Stop() {
  std::unique_lock lk(state_->mu);
  state_->stopping = true;
  state_->work.WakeAll();
  state_->done_cv.wait(lk, [&] { return state_->threads == 0; });
  state_->stopping = false;
}

int WorkerPool::Threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

}  // namespace plomb
