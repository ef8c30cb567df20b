#pragma once
// Ends statements that outlive their deadline or whose caller asks them to
// stop. The connection's socket is shut down, so the caller returns at once
// even from a server that no longer answers, and the server is asked, from a
// short-lived thread of its own, to stop the statement as well.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/sql/sql.h"

namespace plomb::sql {

class Watchdog {
 public:
  Watchdog() = default;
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
  void Run(std::stop_token stop);
  // Under mu_: aborts the connection and starts the server-side cancel.
  void InterruptLocked(Entry& e);

  std::mutex mu_;  // guards entries_, next_, new_deadline_ and the start of thread_
  std::condition_variable_any cv_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 0;
  bool new_deadline_ = false;  // set by Arm, taken by Run
  std::jthread thread_;  // started with the first deadline; declared last
};

}  // namespace plomb::sql
