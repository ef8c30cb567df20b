/*
 * Keeps one mutex per row id in a map, alive while its users count is above zero. Lock counts the
 * slot under the registry mutex, then blocks on the row mutex outside it; the Guard's destructor
 * unlocks and uncounts in reverse.
 */
#include "service/registry/row_locks.h"

#include <algorithm>

namespace plomb::service::registry {

RowLocks::Guard RowLocks::Lock(std::span<const int64_t> ids) {
  std::vector<int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  // Duplicates are dropped: {7,3,7} becomes {3,7}, since locking 7 twice would block on itself.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  Guard g;
  g.owner_ = this;
  g.held_.reserve(sorted.size());
  for (int64_t id : sorted) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& s = slots_[id];
      if (!s) s = std::make_shared<Slot>();
      ++s->users;
      slot = s;
    }
    slot->m.lock();
    g.held_.emplace_back(id, std::move(slot));
  }
  return g;
}

RowLocks::Guard::~Guard() {
  if (owner_ == nullptr) return;
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    it->second->m.unlock();
    std::lock_guard<std::mutex> l(owner_->mu_);
    if (--it->second->users == 0) owner_->slots_.erase(it->first);
  }
}

}  // namespace plomb::service::registry
