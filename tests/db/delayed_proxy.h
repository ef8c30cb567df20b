#pragma once
// A TCP port that refuses connections until a delay has passed and then
// forwards each connection to a real server: a database that comes up late,
// without touching the shared server. Freeze stops all forwarding (what a
// stopped server process looks like from the client: connections are taken,
// nothing is answered) until Thaw.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace plomb::testing {

class DelayedProxy {
 public:
  DelayedProxy(std::string target_host, int target_port, std::chrono::milliseconds delay)
      : host_(std::move(target_host)), target_port_(target_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (delay.count() <= 0) ::listen(fd_, 16);  // usable as soon as it is made
    // Bound but not listening: connections are refused until the delay ends.
    acceptor_ = std::thread([this, delay] { Run(delay); });
  }
  ~DelayedProxy() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& t : pumps_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }

 private:
  void Run(std::chrono::milliseconds delay) {
    auto until = std::chrono::steady_clock::now() + delay;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (stop_) return;
    if (delay.count() > 0) ::listen(fd_, 16);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      pumps_.emplace_back([this, c] { Pump(c); });
    }
  }
  void Pump(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_port_));
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[16384];
      while (!stop_) {
        if (frozen_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::read(p[i].fd, buf, sizeof buf);
          if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
        }
        if (done) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  std::string host_;
  int target_port_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> pumps_;
};

}  // namespace plomb::testing
