/*
 * Runs delayed one-shot tasks on a single background thread that the constructor starts and that
 * shares Impl with every caller. After puts a task into a queue ordered by deadline, then id, and
 * wakes the thread only when the new task becomes the earliest. Loop sleeps until the head's
 * deadline, takes the head out under the mutex and runs it with the mutex released, so tasks run
 * one at a time in deadline order. Cancel finds a task's queue key through the id-to-deadline map,
 * so it works only on tasks the loop has not yet taken out.
 */
#include "service/recorder/timer_service.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/log/log.h"

namespace plomb::service::recorder {

struct TimerService::Impl {
  std::mutex mu;
  std::condition_variable cv;
  // Ids start at 1 and only grow, so each After call returns a distinct id.
  uint64_t next_id = 1;
  // (deadline, id) -> task; ids keep equal deadlines in submission order.
  std::map<std::pair<Clock::time_point, uint64_t>, Task> queue;
  // Holds the same entries as queue, keyed by id, so Cancel can rebuild the (deadline, id) key;
  // Loop and Cancel erase from both maps under mu.
  std::unordered_map<uint64_t, Clock::time_point> deadlines;

  void Loop() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      if (queue.empty()) {
        cv.wait(l);
        continue;
      }
      auto first = queue.begin();
      // A copy: Cancel may erase this entry while we wait.
      const Clock::time_point due = first->first.first;
      if (Clock::now() < due) {
        // This wait also ends early when After adds an earlier task; the continue then reads the
        // new head again.
        cv.wait_until(l, due);
        continue;
      }
      Task task = std::move(first->second);
      // Both entries go before the task runs, so a Cancel of a running task returns false.
      deadlines.erase(first->first.second);
      queue.erase(first);
      // Tasks run without mu, so a task may call After or Cancel without deadlocking.
      l.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log::Error("timer task failed: {}", e.what());
      } catch (...) {
        log::Error("timer task failed");
      }
      task = nullptr;  // captured state goes before the lock is taken again
      l.lock();
    }
  }
};

TimerService::TimerService() : impl_(new Impl()) {
  std::thread([impl = impl_] { impl->Loop(); }).detach();
}

TimerService& TimerService::Shared() {
  static TimerService* s = new TimerService();  // lives until exit
  return *s;
}

uint64_t TimerService::After(Clock::duration delay, Task task) {
  auto at = Clock::now() + delay;
  std::lock_guard<std::mutex> l(impl_->mu);
  uint64_t id = impl_->next_id++;
  // The sleeping loop only needs a wake when its head changes. For example, with the head due in 5
  // s, a task due in 1 s notifies and a task due in 9 s does not.
  bool first = impl_->queue.empty() || at < impl_->queue.begin()->first.first;
  impl_->queue.emplace(std::make_pair(at, id), std::move(task));
  impl_->deadlines.emplace(id, at);
  if (first) impl_->cv.notify_one();
  return id;
}

bool TimerService::Cancel(uint64_t id) {
  // Declared before the lock_guard, so a cancelled task is destroyed after mu is released.
  Task dropped;
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->deadlines.find(id);
  if (it == impl_->deadlines.end()) return false;
  auto q = impl_->queue.find({it->second, id});
  if (q != impl_->queue.end()) {
    dropped = std::move(q->second);
    impl_->queue.erase(q);
  }
  impl_->deadlines.erase(it);
  return true;
}

// Counts only queued tasks; a task that is running is no longer in queue.
size_t TimerService::Pending() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->queue.size();
}

// The what pointer is captured as is, so it must outlive the thread, as a string literal does.
void RunDetached(const char* what, std::function<void()> fn) {
  std::thread([what, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Error("{} failed: {}", what, e.what());
    } catch (...) {
      log::Error("{} failed", what);
    }
  }).detach();
}

}  // namespace plomb::service::recorder
