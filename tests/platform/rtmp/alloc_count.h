#pragma once
// Counts what operator new hands out on the calling thread while an
// AllocCount is alive: the bytes in total and the peak of the bytes live at
// once. This test binary replaces the global operator new to do so.

#include <cstddef>
#include <cstdint>

namespace plomb::rtmp::testing {

class AllocCount {
 public:
  AllocCount();
  ~AllocCount();
  AllocCount(const AllocCount&) = delete;
  AllocCount& operator=(const AllocCount&) = delete;

  size_t Total() const;
  size_t Peak() const;
};

}  // namespace plomb::rtmp::testing
