#include "platform/base/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/wakeup.h"

namespace plomb {

namespace {

// Where one thread sleeps while idle. Slots live as long as the pool: a
// poster wakes a slot after letting go of the mutex, and by then its thread
// may have ended; the wake-up then reaches a later owner of the slot, which
// takes it for a spurious one.
struct Slot {
  Wakeup wake;
  bool listed = false;  // guarded by State::mu: in State::idle
};

}  // namespace

struct WorkerPool::State {
  Report report;
  std::chrono::milliseconds idle_exit{};
  int max_threads = 1;
  StartThread start_thread;
  mutable std::mutex mu;
  std::condition_variable done_cv;          // a thread ended
  std::deque<std::function<void()>> tasks;  // guarded by mu
  // Idle threads, the most recently idle last. A task goes to the last one,
  // so a trickle of tasks keeps one thread busy and lets the idle time of
  // the others run out; waking the longest idle would keep them all alive.
  std::vector<Slot*> idle;        // guarded by mu
  std::deque<Slot> slots;         // guarded by mu; never shrinks, at most max_threads
  std::vector<Slot*> free_slots;  // guarded by mu
  int threads = 0;                // guarded by mu
  bool stopping = false;          // guarded by mu
  // The cap was met and the queue has not run dry since: one report a burst.
  bool at_cap = false;  // guarded by mu
};

namespace {

using State = WorkerPool::State;
using Clock = std::chrono::steady_clock;

void Tell(const WorkerPool::Report& report, const std::string& what) {
  if (!report) return;
  try {
    report(what);
  } catch (...) {
  }
}

void RunTask(const State& s, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    Tell(s.report, std::string("task failed: ") + e.what());
  } catch (...) {
    Tell(s.report, "task failed: unknown exception");
  }
}

Slot* TakeSlot(State& s) {
  if (s.free_slots.empty()) return &s.slots.emplace_back();
  Slot* slot = s.free_slots.back();
  s.free_slots.pop_back();
  return slot;
}

void Unlist(State& s, Slot* me) {
  s.idle.erase(std::find(s.idle.begin(), s.idle.end(), me));
  me->listed = false;
}

void Loop(const std::shared_ptr<State>& s, Slot* me) {
  // The idle time counts from the end of this thread's own last task; tasks
  // taken by other threads meanwhile do not renew it.
  auto idle_until = Clock::now() + s->idle_exit;
  bool expired = false;
  std::unique_lock lk(s->mu);
  for (;;) {
    if (!s->tasks.empty()) {
      auto task = std::move(s->tasks.front());
      s->tasks.pop_front();
      lk.unlock();
      RunTask(*s, task);
      task = nullptr;
      idle_until = Clock::now() + s->idle_exit;
      expired = false;
      lk.lock();
      continue;
    }
    s->at_cap = false;
    if (s->stopping || expired) break;
    me->listed = true;
    s->idle.push_back(me);
    const uint32_t seen = me->wake.Seen();
    lk.unlock();
    expired = !me->wake.WaitUntil(seen, idle_until);
    lk.lock();
    // Not taken off the list by a poster: the deadline, a stop or a stray
    // wake-up. Whichever it was, the loop looks again.
    if (me->listed) Unlist(*s, me);
  }
  --s->threads;
  s->free_slots.push_back(me);
  s->done_cv.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(Report report, std::chrono::milliseconds idle_exit)
    : WorkerPool([&] {
        Options o;
        o.report = std::move(report);
        o.idle_exit = idle_exit;
        return o;
      }()) {}

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>()) {
  state_->report = std::move(options.report);
  state_->idle_exit = options.idle_exit;
  state_->max_threads = std::max(1, options.max_threads);
  state_->start_thread = std::move(options.start_thread);
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> task) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  s.tasks.push_back(std::move(task));
  if (!s.idle.empty()) {
    Slot* slot = s.idle.back();
    s.idle.pop_back();
    slot->listed = false;
    // Woken after the unlock, so that the thread does not wake only to wait
    // for this mutex. Should another thread take the task first, this one
    // finds the queue empty and sleeps on. A wake-up count rather than a
    // condition variable: see wakeup.h.
    lk.unlock();
    slot->wake.WakeOne();
    return;
  }
  if (s.threads >= s.max_threads) {
    // Every thread is busy, or woken for a task: each takes the next queued
    // task in order as it finishes its own.
    const bool first = !std::exchange(s.at_cap, true);
    const int cap = s.max_threads;
    lk.unlock();
    if (first) Tell(s.report, fmt::format("thread cap of {} reached: tasks wait their turn", cap));
    return;
  }
  Slot* slot = TakeSlot(s);
  ++s.threads;
  lk.unlock();
  std::string failed;
  try {
    if (s.start_thread) {
      s.start_thread([st = state_, slot] { Loop(st, slot); });
    } else {
      std::thread(Loop, state_, slot).detach();
    }
    return;
  } catch (const std::exception& e) {
    failed = e.what();
  } catch (...) {
    failed = "unknown exception";
  }
  Tell(s.report, "thread not started: " + failed);
  lk.lock();
  --s.threads;
  s.free_slots.push_back(slot);
  s.done_cv.notify_all();
  // Tasks queued since were left to the threads counted, this one among
  // them. While none is left, whatever waits runs here: late rather than
  // never. Another poster that starts a thread meanwhile hands the rest to it.
  while (s.threads == 0 && !s.tasks.empty()) {
    auto next = std::move(s.tasks.front());
    s.tasks.pop_front();
    lk.unlock();
    RunTask(s, next);
    next = nullptr;
    lk.lock();
  }
}

void WorkerPool::Stop() {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  s.stopping = true;
  std::vector<Slot*> woken;
  woken.swap(s.idle);
  for (Slot* slot : woken) slot->listed = false;
  lk.unlock();
  for (Slot* slot : woken) slot->wake.WakeOne();
  lk.lock();
  s.done_cv.wait(lk, [&] { return s.threads == 0; });
  s.stopping = false;
}

void WorkerPool::SetMaxThreads(int max_threads) {
  std::lock_guard lk(state_->mu);
  state_->max_threads = std::max(1, max_threads);
}

int WorkerPool::Threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

}  // namespace plomb
