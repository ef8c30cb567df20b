#pragma once
// Internal: the second copy of teed output (the daemon's stdout by default)
// is written by a thread of its own from a bounded queue, so a reader that
// stalls (a full pipe to the journal) costs echoed bytes, never the
// supervisor's time. What does not fit is dropped and counted.

#include <cstddef>
#include <cstdint>

namespace plomb::process {

// Writes all of p to fd, giving up at the first error other than EINTR.
void WriteAll(int fd, const char* p, size_t n);

class EchoWriter {
 public:
  static EchoWriter& Get();

  // Queues a copy of data for fd; drops it when the queue is full.
  void Write(int fd, const char* data, size_t n);
  // Closes fd once everything queued for it before has been written.
  void Close(int fd);
  uint64_t Dropped() const;

 private:
  EchoWriter();
  struct Impl;
  Impl* impl_;
};

}  // namespace plomb::process
