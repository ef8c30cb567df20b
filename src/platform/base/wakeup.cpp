#include "platform/base/wakeup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace plomb {

namespace {

// Sleeps while *word == expected, at most `rel` when given.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* rel) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, rel, nullptr, 0);
}

}  // namespace

void Wakeup::Wait(uint32_t seen) {
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  if (count_.load(std::memory_order_seq_cst) == seen) FutexWait(count_, seen, nullptr);
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

bool Wakeup::WaitUntil(uint32_t seen, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    if (count_.load(std::memory_order_seq_cst) != seen) break;
    auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) break;
    auto s = duration_cast<seconds>(left);
    timespec rel{static_cast<time_t>(s.count()), static_cast<long>(duration_cast<nanoseconds>(left - s).count())};
    // Woken, interrupted or timed out: the loop looks again.
    FutexWait(count_, seen, &rel);
  }
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  return count_.load(std::memory_order_seq_cst) != seen;
}

void Wakeup::WakeOne() { Wake(1); }

void Wakeup::WakeAll() { Wake(INT_MAX); }

void Wakeup::Wake(int how_many) {
  count_.fetch_add(1, std::memory_order_seq_cst);
  // A sleeper counts itself before it looks at the count, and the count
  // moved before this look: either it sees the move, or it is seen here.
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), FUTEX_WAKE_PRIVATE, how_many, nullptr, nullptr, 0);
}

}  // namespace plomb
