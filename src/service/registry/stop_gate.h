#pragma once
// The gate that pulls and clips pass while they may start a child. The
// stop closes it: from then on every new comer is refused, and the stop
// waits only for those already through. A reader/writer lock would let a
// steady stream of overlapping clips hold the stop back for ever.

#include <condition_variable>
#include <mutex>
#include <optional>

namespace plomb::service::registry {

class StopGate {
 public:
  // Held while the work may start a child; Release (or the end of its scope)
  // lets a waiting stop go on.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() { Release(); }
    void Release();

   private:
    friend class StopGate;
    explicit Pass(StopGate* gate) : gate_(gate) {}
    StopGate* gate_;
  };

  // A pass, or nullopt once the gate is closed.
  std::optional<Pass> Enter();
  // Refuses every later Enter, then waits until each pass given out has been
  // released. Later calls only wait.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool closed_ = false;  // guarded by mu_
  int inside_ = 0;       // passes not yet released; guarded by mu_
};

}  // namespace plomb::service::registry
