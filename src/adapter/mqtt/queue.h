#pragma once
// The bounded outbound queue that every sender shares and the publishers of
// all connected clients drain.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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

  // Takes the oldest message, waiting up to `wait` for one. The taker hands
  // it on and then calls Handed, or gives it back with PushFront.
  std::optional<Message> PopFor(std::chrono::milliseconds wait);

  // A message taken with PopFor was handed to the connection.
  void Handed();

  // Gives a taken message back at the head (a publisher that found its
  // client disconnected after taking it). It may exceed the capacity by the
  // number of publishers.
  void PushFront(Message msg);

  // Runs `send` (which hands the message to a connection itself) when no
  // message waits and none is on its way to a connection, so that the
  // message cannot overtake an earlier one; false (the message not taken)
  // when some are, or when `send` answered false.
  bool SendIfIdle(Message& msg, const std::function<bool(Message&)>& send);

  size_t Size() const;
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> items_;
  size_t taken_ = 0;  // taken by publishers and not yet handed on
};

// The one process-wide queue.
OutboundQueue& SharedQueue();

}  // namespace plomb::adapter::mqtt
