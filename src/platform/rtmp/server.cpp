/*
 * Accepts TCP connections on a pool of io_context threads and turns each into a Conn configured by
 * the factory. Listen must open the acceptor before Serve starts the threads and blocks until
 * accepting ends; Close may end it from any thread. Accepting and closing the acceptor both run on
 * accept_strand_, while each accepted socket gets its own strand. conns_ keeps weak references
 * with peer addresses under mu_ for the caps and the count. Accept errors and refusals are logged
 * at most once per interval, with the number skipped in between.
 */
#include "platform/rtmp/server.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace plomb::rtmp {

Server::Server(ConnConfigFactory factory, int threads)
    : factory_(std::move(factory)), io_(), work_(asio::make_work_guard(io_)), accept_strand_(asio::make_strand(io_)), acceptor_(accept_strand_) {
  // For example, 8 cores give 4 threads, and an unknown count (0) gives 2.
  if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  thread_count_ = threads;
}

Server::~Server() {
  (void)Close();
  // Strong references are taken under mu_ and dropped before waiting, so the connections can end.
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& e : conns_) {
      if (auto c = e.conn.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->Close();
  live.clear();
  // Dropping the work guard lets io_.run() return once no work is left. The loop then polls every
  // 5 ms, for at most 2 seconds, for the connection count to reach zero.
  work_.reset();
  // Give the connections a moment to run their close callbacks.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline && !threads_.empty()) {
    if (ConnectionCount() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  io_.stop();
  for (auto& t : threads_) t.join();
}

void Server::EnsureThreads() {
  if (!threads_.empty()) return;
  for (int i = 0; i < thread_count_; ++i) {
    // io_.run() is started again after an exception, so a throwing handler does not end a worker.
    // A worker returns only when run returns normally.
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::Error("rtmp: worker caught: {}", e.what());
        } catch (...) {
          log::Error("rtmp: worker caught an unknown exception");
        }
      }
    });
  }
}

Status Server::Listen(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep;
  // An empty host listens on the IPv6 wildcard with v6_only off, which also takes IPv4 peers as
  // mapped addresses. If that cannot be set up, it falls back to the IPv4 wildcard.
  if (host.empty()) {
    ep = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      boost::system::error_code ignore;
      acceptor_.close(ignore);
      ep = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port);
      ec.clear();
      acceptor_.open(ep.protocol(), ec);
    }
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return Failf("rtmp: resolve {}: {}", host, ec.message());
    ep = asio::ip::tcp::endpoint(addr, port);
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return Failf("rtmp: open listener: {}", ec.message());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    boost::system::error_code ignore;
    acceptor_.close(ignore);
    return Failf("rtmp: listen tcp :{}: {}", port, ec.message());
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("rtmp: listen tcp :{}: {}", port, ec.message());
  // Read back, so asking for port 0 records the port the system picked.
  port_ = acceptor_.local_endpoint(ec).port();
  return Ok();
}

Status Server::Serve() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrServerClosed);
    if (!acceptor_.is_open()) return Fail("rtmp: Serve before Listen");
  }
  std::unique_lock lock(mu_);
  EnsureThreads();
  asio::post(accept_strand_, [this] { Accept(); });
  // accept_ended_ is set by the accept path or by Close once closed_ is true, which wakes this
  // wait.
  cv_.wait(lock, [this] { return accept_ended_; });
  if (closed_) return Fail(kErrServerClosed);
  return Fail(accept_error_);
}

namespace {
constexpr auto kBurstInterval = std::chrono::seconds(10);
constexpr auto kFirstBackoff = std::chrono::milliseconds(20);
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);

asio::ip::address Plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}
}  // namespace

// Calls at 0 s, 1 s, 2 s and 11 s return 0, -1, -1 and 2: a non-negative result means log now,
// with that many calls skipped.
long Server::BurstLog::Take() {
  const auto now = std::chrono::steady_clock::now();
  if (last != std::chrono::steady_clock::time_point{} && now - last < kBurstInterval) {
    ++passed;
    return -1;
  }
  last = now;
  return static_cast<long>(std::exchange(passed, 0));
}

void Server::Accept() {
  // Each socket is created on a new strand of its own, and the completion runs on accept_strand_.
  acceptor_.async_accept(asio::make_strand(io_), asio::bind_executor(accept_strand_, [this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec) {
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          accept_ended_ = true;
          cv_.notify_all();
          return;
        }
      }
      return RetryAccept(ec);
    }
    // A success resets the backoff, so the next error waits 20 ms again.
    accept_backoff_ = std::chrono::milliseconds(0);
    boost::system::error_code rec;
    auto remote = socket.remote_endpoint(rec);
    // A peer gone before its address can be read is dropped without logging.
    if (rec) return Accept();
    const asio::ip::address addr = Plain(remote.address());
    if (std::string why = OverLimits(addr); !why.empty()) {
      // Closed before anything is read or allocated for it.
      socket.close(rec);
      if (long passed = refusals_.Take(); passed >= 0) {
        log::Warning("rtmp: refusing connection from {}: {}{}", addr.to_string(), why,
                     passed > 0 ? fmt::format(" ({} more refused before)", passed) : std::string());
      }
      return Accept();
    }
    ConnConfig cfg;
    // If the factory throws, the error is logged and the default-constructed config is used.
    try {
      cfg = factory_(remote);
    } catch (const std::exception& e) {
      log::Error("rtmp: connection config: {}", e.what());
    }
    auto conn = std::make_shared<Conn>(std::move(socket), std::move(cfg));
    {
      std::lock_guard lock(mu_);
      // Registered before Start, so the caps and the count include it from then on.
      conns_.push_back(Entry{conn, addr});
    }
    conn->Start();
    Accept();
  }));
}

void Server::RetryAccept(const boost::system::error_code& ec) {
  // Every accept error is taken as passing (descriptors running out, a
  // network error the kernel reports at accept): the listener stays, and
  // accepting starts again after a pause, so a lasting error neither spins
  // nor ends serving.
  accept_backoff_ = accept_backoff_.count() == 0 ? kFirstBackoff : std::min(accept_backoff_ * 2, std::chrono::milliseconds(kMaxBackoff));
  if (long passed = accept_errors_.Take(); passed >= 0) {
    log::Warning("rtmp: accept: {}; retrying{}", ec.message(),
                 passed > 0 ? fmt::format(" ({} more failures before)", passed) : std::string());
  }
  // The timer is owned by the handler's captured pointer, so it lives until the wait completes.
  // closed_ is checked when it fires.
  auto t = std::make_shared<asio::steady_timer>(io_, accept_backoff_);
  t->async_wait(asio::bind_executor(accept_strand_, [this, t](const boost::system::error_code&) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        accept_ended_ = true;
        cv_.notify_all();
        return;
      }
    }
    Accept();
  }));
}

// Returns an empty string to accept, or the reason for refusal. Expired entries are pruned first,
// so ended connections never count. With max_per_address 3 and three connections open from an
// address, a fourth is refused unless `unlimited` approves it. That check runs outside mu_.
std::string Server::OverLimits(const asio::ip::address& addr) {
  size_t total = 0, same = 0, max_per_address = 0;
  std::function<bool(const asio::ip::address&)> unlimited;
  {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [](const Entry& e) { return e.conn.expired(); });
    total = conns_.size();
    if (limits_.max_connections > 0 && total >= limits_.max_connections) {
      return fmt::format("{} connections open, the cap is {}", total, limits_.max_connections);
    }
    max_per_address = limits_.max_per_address;
    if (max_per_address == 0) return {};
    for (const auto& e : conns_) same += e.address == addr ? 1 : 0;
    if (same < max_per_address) return {};
    unlimited = limits_.unlimited;
  }
  if (unlimited && unlimited(addr)) return {};
  return fmt::format("{} connections open from it, the cap is {}", same, max_per_address);
}

// A second call does nothing. Closing the acceptor on the strand aborts the pending accept, whose
// handler then sees closed_ and wakes Serve.
Status Server::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  // The acceptor is closed on the pool so it never races the accept handler;
  // without threads (Serve never ran) it is closed here.
  if (threads_.empty()) {
    boost::system::error_code ec;
    acceptor_.close(ec);
    accept_ended_ = true;
    cv_.notify_all();
    return Ok();
  }
  asio::post(accept_strand_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
  return Ok();
}

void Server::SetLimits(ConnectionLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = std::move(limits);
}

size_t Server::ConnectionCount() {
  std::lock_guard lock(mu_);
  // Counts live entries without pruning; only OverLimits erases expired ones.
  return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), [](const Entry& e) { return !e.conn.expired(); }));
}

}  // namespace plomb::rtmp
