#pragma once
// Locks by archive row id. A row's schedule changes (read, remove the old
// start, schedule, write task_id) and its start job run one at a time, while
// other rows go on. A lock exists only while someone holds or waits for it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace plomb::service::registry {

class RowLocks {
  struct Slot {
    std::mutex m;
    int users = 0;  // holders and waiters; guarded by RowLocks::mu_
  };

 public:
  // Holds the locks of some rows until it goes out of scope.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), held_(std::move(o.held_)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class RowLocks;
    RowLocks* owner_ = nullptr;
    std::vector<std::pair<int64_t, std::shared_ptr<Slot>>> held_;
  };

  // Locks every id once, in ascending order, so callers whose sets overlap
  // never wait for each other in a circle.
  Guard Lock(std::span<const int64_t> ids);
  Guard Lock(int64_t id) { return Lock(std::span<const int64_t>(&id, 1)); }

 private:
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Slot>> slots_;
};

}  // namespace plomb::service::registry
