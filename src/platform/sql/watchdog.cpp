#include "platform/sql/watchdog.h"

#include <atomic>
#include <exception>
#include <utility>

#include "platform/log/log.h"

namespace plomb::sql {

namespace {
// Cancel requests to a server that never answers would otherwise pile up
// threads; past this many in flight the statement is only aborted locally.
constexpr int kMaxServerCancelsInFlight = 16;
std::atomic<int> g_cancels_in_flight{0};

void StartServerCancel(std::function<void()> cancel) {
  if (g_cancels_in_flight.fetch_add(1) >= kMaxServerCancelsInFlight) {
    g_cancels_in_flight.fetch_sub(1);
    log::Warning("too many statement cancellations in flight, not asking the server");
    return;
  }
  try {
    std::thread([cancel = std::move(cancel)] {
      try {
        cancel();
      } catch (const std::exception& e) {
        log::Error("cancel statement on the server failed: {}", e.what());
      } catch (...) {
        log::Error("cancel statement on the server failed");
      }
      g_cancels_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    g_cancels_in_flight.fetch_sub(1);
    log::Error("cancel statement on the server failed: {}", e.what());
  }
}
}  // namespace

Watchdog::~Watchdog() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

uint64_t Watchdog::Arm(Conn& conn, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lk(mu_);
  uint64_t t = ++next_;
  entries_.emplace(t, Entry{&conn, deadline});
  if (deadline) {
    new_deadline_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    cv_.notify_one();
  }
  return t;
}

void Watchdog::InterruptLocked(Entry& e) {
  e.fired = true;
  e.conn->Abort();
  StartServerCancel(e.conn->ServerCancel());
}

void Watchdog::Fire(uint64_t ticket) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(ticket);
  if (it != entries_.end() && !it->second.fired) InterruptLocked(it->second);
}

bool Watchdog::Disarm(uint64_t ticket) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return false;
  bool fired = it->second.fired;
  entries_.erase(it);
  return fired;
}

void Watchdog::Run(std::stop_token stop) {
  try {
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
      auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      for (auto& [_, e] : entries_) {
        if (e.fired || !e.deadline) continue;
        if (*e.deadline <= now) {
          InterruptLocked(e);
        } else if (!next || *e.deadline < *next) {
          next = e.deadline;
        }
      }
      // Arm flags every new deadline, so sleeping until the earliest known
      // one never misses an earlier arrival.
      auto flagged = [this] { return std::exchange(new_deadline_, false); };
      if (next) {
        cv_.wait_until(lk, stop, *next, flagged);
      } else {
        cv_.wait(lk, stop, flagged);
      }
    }
  } catch (const std::exception& e) {
    log::Error("statement watchdog failed: {}", e.what());
  }
}

}  // namespace plomb::sql
