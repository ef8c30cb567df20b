#include "platform/sql/watchdog.h"

#include <atomic>
#include <thread>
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

Watchdog::Watchdog() : st_(std::make_shared<State>()) {}

Watchdog::~Watchdog() {
  std::lock_guard lk(st_->mu);
  st_->stopping = true;
  st_->cv.notify_all();
}

uint64_t Watchdog::Arm(Conn& conn, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lk(st_->mu);
  uint64_t t = ++st_->next;
  st_->entries.emplace(t, Entry{&conn, deadline});
  if (deadline && *deadline < st_->wake_at) {
    st_->new_deadline = true;
    st_->wake_at = *deadline;
    if (!st_->running) {
      std::thread(Run, st_).detach();
      st_->running = true;
    }
    st_->cv.notify_one();
  }
  return t;
}

void Watchdog::Interrupt(Entry& e) {
  e.fired = true;
  e.conn->Abort();
  StartServerCancel(e.conn->ServerCancel());
}

void Watchdog::Fire(uint64_t ticket) {
  std::lock_guard lk(st_->mu);
  auto it = st_->entries.find(ticket);
  if (it != st_->entries.end() && !it->second.fired) Interrupt(it->second);
}

bool Watchdog::Disarm(uint64_t ticket) {
  std::lock_guard lk(st_->mu);
  auto it = st_->entries.find(ticket);
  if (it == st_->entries.end()) return false;
  bool fired = it->second.fired;
  st_->entries.erase(it);
  return fired;
}

void Watchdog::Run(std::shared_ptr<State> st) {
  try {
    std::unique_lock lk(st->mu);
    while (!st->stopping) {
      auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      for (auto& [_, e] : st->entries) {
        if (e.fired || !e.deadline) continue;
        if (*e.deadline <= now) {
          Interrupt(e);
        } else if (!next || *e.deadline < *next) {
          next = e.deadline;
        }
      }
      // Arm flags every deadline earlier than wake_at, so sleeping until the
      // earliest known one never misses an earlier arrival. A disarmed
      // entry's deadline may still wake the thread once, for a rescan.
      st->wake_at = next.value_or(std::chrono::steady_clock::time_point::max());
      auto woken = [&] { return st->stopping || std::exchange(st->new_deadline, false); };
      if (next) {
        st->cv.wait_until(lk, *next, woken);
      } else {
        st->cv.wait(lk, woken);
      }
    }
  } catch (const std::exception& e) {
    log::Error("statement watchdog failed: {}", e.what());
  }
}

}  // namespace plomb::sql
