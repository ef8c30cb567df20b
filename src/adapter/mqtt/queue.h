#pragma once
// The bounded outbound queue that every sender shares and the publishers of
// all connected clients drain.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "adapter/mqtt/mqtt.h"

namespace plomb::adapter::mqtt {

class OutboundQueue {
 public:
  explicit OutboundQueue(size_t capacity) : capacity_(capacity) {}

  // Queues the message; when the queue is full it looks again every 10 ms,
  // up to 100 times, then drops the message with an error line and returns -1.
  RetCode Put(Message msg);

  // Takes the oldest message, waiting up to `wait` for one.
  std::optional<Message> PopFor(std::chrono::milliseconds wait);

  // Gives a taken message back at the head (a publisher that found its
  // client disconnected after taking it). It may exceed the capacity by the
  // number of publishers.
  void PushFront(Message msg);

  size_t Size() const;
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> items_;
};

// The one process-wide queue.
OutboundQueue& SharedQueue();

}  // namespace plomb::adapter::mqtt
