#pragma once
// The RTMP server: accepts TCP connections and runs each as a Conn on a
// small pool of threads sharing one io_context.

#include <utility>  // before Asio on g++ 12

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "platform/base/error.h"
#include "platform/rtmp/conn.h"

namespace plomb::rtmp {

// Serve's error after Close ended it.
inline constexpr const char* kErrServerClosed = "rtmp: Server closed";

// Caps on accepted connections; 0 means no cap. A connection over a cap is
// closed at once, before its handshake.
struct ConnectionLimits {
  size_t max_connections = 0;
  size_t max_per_address = 0;
  // Addresses the per-address cap does not apply to.
  std::function<bool(const asio::ip::address&)> unlimited;
};

class Server {
 public:
  // Called for every accepted connection, before its handshake.
  using ConnConfigFactory = std::function<ConnConfig(const asio::ip::tcp::endpoint& remote)>;

  // threads 0 picks a small pool (2 to 4 by the number of cores).
  explicit Server(ConnConfigFactory factory, int threads = 0);
  // Closes every connection and stops the pool.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; host "" means every interface (IPv6 and IPv4 when the
  // host has IPv6), port 0 lets the system choose.
  Status Listen(const std::string& host, uint16_t port);
  uint16_t Port() const { return port_; }
  // Accepts until Close; then returns the error kErrServerClosed. Accepted
  // connections keep running after Serve returns.
  Status Serve();
  // Stops accepting and closes the listener; wakes Serve.
  Status Close();

  // Applies to connections accepted afterwards.
  void SetLimits(ConnectionLimits limits);

  size_t ConnectionCount();

 private:
  void Accept();
  // After a failed accept: try again after a pause that grows while the
  // failures go on.
  void RetryAccept(const boost::system::error_code& ec);
  // Empty when the connection may be taken, else why not.
  std::string OverLimits(const asio::ip::address& addr);
  void EnsureThreads();

  // Logs the first of a burst of like events, then at most one line per
  // interval with the number passed over. Accept strand only.
  struct BurstLog {
    std::chrono::steady_clock::time_point last{};
    size_t passed = 0;
    // The number of events passed over since the last line, or -1 to stay quiet.
    long Take();
  };

  ConnConfigFactory factory_;
  int thread_count_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> accept_strand_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool accept_ended_ = false;
  std::string accept_error_;
  struct Entry {
    std::weak_ptr<Conn> conn;
    asio::ip::address address;
  };
  std::vector<Entry> conns_;
  ConnectionLimits limits_;

  // Accept strand only.
  std::chrono::milliseconds accept_backoff_{0};
  BurstLog accept_errors_, refusals_;
};

}  // namespace plomb::rtmp
