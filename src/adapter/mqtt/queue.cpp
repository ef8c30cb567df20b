/*
 * A mutex-guarded deque with one condition variable. Senders Put at the tail; publishers take from
 * the head with PopFor and then either call Handed or give the message back with PushFront. taken_
 * counts the messages between those steps, so SendIfIdle can tell that none is still on its way.
 */
#include "adapter/mqtt/queue.h"

#include <thread>
#include <utility>

#include "platform/log/log.h"

namespace plomb::adapter::mqtt {

namespace {
constexpr int kFullTries = 100;
constexpr auto kFullWait = std::chrono::milliseconds(10);
}  // namespace

RetCode OutboundQueue::Put(Message msg) {
  // 100 tries at 10 ms give the roughly one second before a drop. The lock is released before each
  // sleep so publishers can drain.
  for (int i = 0; i < kFullTries; ++i) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (items_.size() < capacity_) {
        items_.push_back(std::move(msg));
        lock.unlock();
        cv_.notify_one();
        return kRetSuccess;
      }
    }
    log::Error("msg queue has full wait 10ms");
    std::this_thread::sleep_for(kFullWait);
  }
  log::Error("msg buf has full, drop msg:{} {}", msg.topic, msg.body);
  return kRetFailure;
}

std::optional<Message> OutboundQueue::PopFor(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate absorbs spurious wake-ups; a timeout with nothing queued yields nullopt.
  if (!cv_.wait_for(lock, wait, [this] { return !items_.empty(); })) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  ++taken_;
  return m;
}

void OutboundQueue::Handed() {
  std::lock_guard<std::mutex> lock(mu_);
  if (taken_ > 0) --taken_;
}

bool OutboundQueue::SendIfIdle(Message& msg, const std::function<bool(Message&)>& send) {
  std::lock_guard<std::mutex> lock(mu_);
  // send runs under the lock, so no Put or PopFor can slip a message in ahead of this one.
  if (!items_.empty() || taken_ != 0) return false;
  return send(msg);
}

void OutboundQueue::PushFront(Message msg) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The message is waiting again, so it no longer counts as taken.
    if (taken_ > 0) --taken_;
    items_.push_front(std::move(msg));
  }
  cv_.notify_one();
}

size_t OutboundQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

OutboundQueue& SharedQueue() {
  // Never destroyed: publishers and senders may still run while the process ends.
  static OutboundQueue* q = new OutboundQueue(kQueueCapacity);
  return *q;
}

}  // namespace plomb::adapter::mqtt
