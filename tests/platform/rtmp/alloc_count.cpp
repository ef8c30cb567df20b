/*
 * Replaces the global operator new and delete so that allocations on a thread are tallied while an
 * AllocCount lives there. Each block carries a size prefix that Release reads back. Nested scopes
 * share one set of thread-local counters, which are reset only when the outermost scope opens.
 */
#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace plomb::rtmp::testing {
namespace {

struct Counters {
  int depth = 0;  // AllocCount scopes alive on this thread
  int64_t live = 0;
  int64_t peak = 0;
  uint64_t total = 0;
};
thread_local Counters t_counters;

// Each block carries its size in front, so a delete knows what it frees.
constexpr size_t kPrefix = alignof(std::max_align_t);

// The prefix is as wide as the strictest fundamental alignment, so the pointer handed out just
// past it keeps malloc's alignment.
void* Allocate(size_t n) {
  void* p = std::malloc(n + kPrefix);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  Counters& c = t_counters;
  // Outside any scope, blocks still get a prefix but are not counted; peak records the highest
  // live total seen.
  if (c.depth > 0) {
    c.live += static_cast<int64_t>(n);
    c.total += n;
    if (c.live > c.peak) c.peak = c.live;
  }
  return static_cast<char*>(p) + kPrefix;
}

void Release(void* q) noexcept {
  if (!q) return;
  void* p = static_cast<char*>(q) - kPrefix;
  Counters& c = t_counters;
  if (c.depth > 0) c.live -= static_cast<int64_t>(*static_cast<size_t*>(p));
  std::free(p);
}

}  // namespace

AllocCount::AllocCount() {
  // Only the outermost scope zeroes the counters and sets depth to 1. A nested scope just raises
  // depth, so its Total and Peak include what the outer scope counted.
  if (t_counters.depth++ == 0) t_counters = Counters{1, 0, 0, 0};
}
AllocCount::~AllocCount() { --t_counters.depth; }
size_t AllocCount::Total() const { return t_counters.total; }
size_t AllocCount::Peak() const { return static_cast<size_t>(t_counters.peak); }

}  // namespace plomb::rtmp::testing

void* operator new(size_t n) { return plomb::rtmp::testing::Allocate(n); }
void* operator new[](size_t n) { return plomb::rtmp::testing::Allocate(n); }
// Turns the bad_alloc that Allocate throws on malloc failure into the null result the nothrow form
// promises.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return plomb::rtmp::testing::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { plomb::rtmp::testing::Release(p); }
void operator delete[](void* p) noexcept { plomb::rtmp::testing::Release(p); }
void operator delete(void* p, size_t) noexcept { plomb::rtmp::testing::Release(p); }
void operator delete[](void* p, size_t) noexcept { plomb::rtmp::testing::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { plomb::rtmp::testing::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { plomb::rtmp::testing::Release(p); }
