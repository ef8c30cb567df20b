/*
 * Counts passes under one mutex; Close sets closed_ before it waits, and the Release that brings
 * the count to 0 wakes it.
 */
#include "service/registry/stop_gate.h"

namespace plomb::service::registry {

std::optional<StopGate::Pass> StopGate::Enter() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return std::nullopt;
  ++inside_;
  return Pass(this);
}

void StopGate::Pass::Release() {
  if (gate_ == nullptr) return;
  StopGate* gate = gate_;
  // Cleared first, so a second Release or the destructor after it does nothing.
  gate_ = nullptr;
  std::lock_guard<std::mutex> l(gate->mu_);
  if (--gate->inside_ == 0) gate->released_.notify_all();
}

void StopGate::Close() {
  std::unique_lock<std::mutex> l(mu_);
  closed_ = true;
  released_.wait(l, [&] { return inside_ == 0; });
}

}  // namespace plomb::service::registry
