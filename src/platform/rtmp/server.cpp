#include "platform/rtmp/server.h"

#include <algorithm>
#include <chrono>

#include "platform/log/log.h"

namespace plomb::rtmp {

Server::Server(ConnConfigFactory factory, int threads)
    : factory_(std::move(factory)), io_(), work_(asio::make_work_guard(io_)), accept_strand_(asio::make_strand(io_)), acceptor_(accept_strand_) {
  if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  thread_count_ = threads;
}

Server::~Server() {
  (void)Close();
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& w : conns_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->Close();
  live.clear();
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
  cv_.wait(lock, [this] { return accept_ended_; });
  if (closed_) return Fail(kErrServerClosed);
  return Fail(accept_error_);
}

void Server::Accept() {
  acceptor_.async_accept(asio::make_strand(io_), asio::bind_executor(accept_strand_, [this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        std::lock_guard lock(mu_);
        if (closed_) {
          accept_ended_ = true;
          cv_.notify_all();
          return;
        }
      }
      // Running out of descriptors and similar are passing troubles.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        log::Warning("rtmp: accept: {}", ec.message());
        auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(50));
        t->async_wait(asio::bind_executor(accept_strand_, [this, t](const boost::system::error_code&) { Accept(); }));
        return;
      }
      std::lock_guard lock(mu_);
      accept_error_ = "rtmp: accept: " + ec.message();
      accept_ended_ = true;
      cv_.notify_all();
      return;
    }
    boost::system::error_code rec;
    auto remote = socket.remote_endpoint(rec);
    if (rec) {
      Accept();
      return;
    }
    ConnConfig cfg;
    try {
      cfg = factory_(remote);
    } catch (const std::exception& e) {
      log::Error("rtmp: connection config: {}", e.what());
    }
    auto conn = std::make_shared<Conn>(std::move(socket), std::move(cfg));
    {
      std::lock_guard lock(mu_);
      std::erase_if(conns_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
      conns_.push_back(conn);
    }
    conn->Start();
    Accept();
  }));
}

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

size_t Server::ConnectionCount() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), [](const std::weak_ptr<Conn>& w) { return !w.expired(); }));
}

}  // namespace plomb::rtmp
