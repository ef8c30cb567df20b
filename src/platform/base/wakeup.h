#pragma once
// A wake-up count that threads sleep on without a mutex of its own.
//
// A hand-off guarded by a mutex and a condition variable costs the woken
// thread an extra system call: glibc takes the mutex back after the wait in
// its "maybe contended" state, so the unlock that follows always asks the
// kernel to wake someone. With this count the data stays under the caller's
// mutex and only the sleep and the wake-up go through the kernel:
//
//   waiter:  lock; if nothing to do { seen = w.Seen(); unlock; w.Wait(seen); }
//   sender:  lock; add work; unlock; w.WakeOne();
//
// Reading Seen() under the same lock that guards the work means a wake-up
// sent after that read is never lost.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace plomb {

class Wakeup {
 public:
  uint32_t Seen() const { return count_.load(std::memory_order_seq_cst); }

  // Sleeps until a wake-up was sent after `seen` was read (it may also
  // return without one, like any condition wait).
  void Wait(uint32_t seen);
  // As Wait, up to the deadline; false when the deadline passed first and no
  // wake-up was sent.
  bool WaitUntil(uint32_t seen, std::chrono::steady_clock::time_point deadline);

  void WakeOne();
  void WakeAll();

 private:
  void Wake(int how_many);

  std::atomic<uint32_t> count_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace plomb
