#pragma once
// The server behind App (internal to the framework).

#include <utility>  // before Asio headers on g++ 12

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "platform/base/worker_pool.h"
#include "platform/log/log.h"
#include "platform/web/app.h"

namespace plomb::web {

namespace net = boost::asio;
using tcp = net::ip::tcp;

class Session;

struct Match {
  const Handlers* chain;
  std::size_t rest_offset;
  bool on_io_thread;
  bool waits;  // runs in the waiting lane
};

struct App::Core : std::enable_shared_from_this<App::Core> {
  explicit Core(ServerOptions o);

  Match Find(std::string_view method, std::string_view path) const;
  void DoAccept();
  void AcceptFailed(const std::string& what);
  void StopAccepting();
  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);

  const ServerOptions opts;
  // One context per I/O thread; a connection stays on the context it was
  // accepted to, so its handlers never run concurrently.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  tcp::acceptor acceptor;  // on iocs[0]
  // Keep every context running while we accept (iocs[0] thread only).
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::size_t next_ioc = 0;  // iocs[0] thread only
  std::uint64_t accept_failures = 0;  // iocs[0] thread only: failures in a row
  std::chrono::steady_clock::time_point accept_logged;  // iocs[0] thread only
  // The worker lanes, each capped at opts.max_workers: handlers that may
  // wait long on something outside the process, and everything else (the
  // other handlers and file reads). A burst of the first never queues the
  // second.
  WorkerPool waiting;
  WorkerPool quick;

  // Routing tables, built by Run before the first accept and read-only after.
  std::unordered_map<std::string, const Route*> exact;  // "METHOD path"
  std::vector<const Route*> prefixes;
  Handlers not_found;
  Handlers unavailable;  // for a request still queued when the shutdown began

  std::atomic<bool> closing_flag{false};  // mirror of closing for the I/O threads

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;      // guarded by mu: Shutdown was called
  bool running = false;      // guarded by mu: Run is serving
  bool listen_done = false;  // guarded by mu: Run listened, or failed to
  std::uint16_t port = 0;    // guarded by mu
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
};

// Starts serving an accepted connection.
void StartSession(tcp::socket socket, net::io_context& ioc, const std::shared_ptr<App::Core>& core);
// Closes the connection when it is between requests (posted on its strand).
void ShutdownSession(const std::shared_ptr<Session>& s);

}  // namespace plomb::web
