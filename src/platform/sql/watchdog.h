#pragma once
// Ends statements that outlive their deadline or whose caller asks them to
// stop. The connection's socket is shut down, so the caller returns at once
// even from a server that no longer answers, and the server is asked, from a
// short-lived thread of its own, to stop the statement as well.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/sql/sql.h"

namespace plomb::sql {

class Watchdog {
 public:
  Watchdog();
  // Never waits for the timer thread: it ends on its own once told, so a
  // handle destroyed in a forked child (where that thread does not exist)
  // cannot hang.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches the statement about to run on conn until Disarm.
  uint64_t Arm(Conn& conn, std::optional<std::chrono::steady_clock::time_point> deadline);
  // Interrupts it now (a stop request). Never blocks on the network.
  void Fire(uint64_t ticket);
  // Ends the watch; true when the statement was interrupted. After it
  // returns the watchdog no longer touches the connection.
  bool Disarm(uint64_t ticket);

 private:
  struct Entry {
    Conn* conn;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool fired = false;
  };
  // Shared with the timer thread, which holds it until it ends.
  struct State {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::map<uint64_t, Entry> entries;
    uint64_t next = 0;
    bool new_deadline = false;  // set by Arm, taken by the timer thread
    // When the timer thread wakes next on its own. Arm wakes it only for an
    // earlier deadline: with one statement bound for all, deadlines arrive in
    // order and statements run without waking it.
    std::chrono::steady_clock::time_point wake_at = std::chrono::steady_clock::time_point::max();
    bool running = false;       // the timer thread was started
    bool stopping = false;      // the owner is gone
  };
  static void Run(std::shared_ptr<State> st);
  // Under State::mu: aborts the connection and starts the server-side cancel.
  static void Interrupt(Entry& e);

  std::shared_ptr<State> st_;
};

}  // namespace plomb::sql
