#include "service/app/diagnostics.h"

#include <sys/socket.h>
#include <cerrno>
#include <sys/time.h>
#include <unistd.h>

#include <utility>  // before Asio on g++ 12

#include <boost/asio.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/log/log.h"

namespace plomb::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::mutex g_gauges_mu;
std::map<std::string, std::function<int64_t()>> g_gauges;

const auto g_started = std::chrono::steady_clock::now();

std::vector<std::pair<std::string, int64_t>> Values() {
  ProcessStats p = ReadProcessStats();
  std::vector<std::pair<std::string, int64_t>> out = {
      {"rss_bytes", p.rss_bytes}, {"vm_bytes", p.vm_bytes},       {"threads", p.threads},
      {"open_fds", p.open_fds},   {"uptime_seconds", p.uptime_seconds},
  };
  std::map<std::string, std::function<int64_t()>> gauges;
  {
    std::lock_guard lock(g_gauges_mu);
    gauges = g_gauges;
  }
  for (const auto& [name, read] : gauges) {
    int64_t v = -1;
    try {
      v = read();
    } catch (const std::exception& e) {
      log::Debug("diagnostics gauge {} failed: {}", name, e.what());
    }
    out.emplace_back(name, v);
  }
  return out;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Response(int code, std::string_view reason, std::string_view type, const std::string& body,
                     bool head) {
  std::string r = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
      code, reason, type, body.size());
  if (!head) r += body;
  return r;
}

std::string Answer(const std::string& request) {
  std::istringstream in(request);
  std::string method, target;
  in >> method >> target;
  if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
  bool head = method == "HEAD";
  if (method != "GET" && !head) return Response(405, "Method Not Allowed", "text/plain; charset=utf-8", "method not allowed\n", false);
  if (target == "/" || target == "/metrics" || target == "/debug/pprof" || target == "/debug/pprof/")
    return Response(200, "OK", "text/plain; charset=utf-8", DiagnosticsText(), head);
  if (target == "/debug/vars") return Response(200, "OK", "application/json", DiagnosticsJson(), head);
  return Response(404, "Not Found", "text/plain; charset=utf-8", "not found\n", head);
}

}  // namespace

void RegisterGauge(const std::string& name, std::function<int64_t()> read) {
  std::lock_guard lock(g_gauges_mu);
  g_gauges[name] = std::move(read);
}

void UnregisterGauge(const std::string& name) {
  std::lock_guard lock(g_gauges_mu);
  g_gauges.erase(name);
}

ProcessStats ReadProcessStats() {
  ProcessStats s;
  const int64_t page = sysconf(_SC_PAGESIZE);
  {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    if (statm >> size >> resident) {
      s.vm_bytes = size * page;
      s.rss_bytes = resident * page;
    }
  }
  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0) {
        s.threads = std::strtoll(line.c_str() + 8, nullptr, 10);
        break;
      }
    }
  }
  {
    std::error_code ec;
    int64_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    // The listing holds its own descriptor while it runs.
    s.open_fds = n > 0 ? n - 1 : 0;
  }
  s.uptime_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_started).count();
  return s;
}

std::string DiagnosticsText() {
  std::string out;
  for (const auto& [name, v] : Values()) out += fmt::format("{} {}\n", name, v);
  return out;
}

std::string DiagnosticsJson() {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, v] : Values()) {
    if (!first) out += ",";
    first = false;
    out += JsonString(name) + ":" + std::to_string(v);
  }
  return out + "}\n";
}

struct DiagnosticsServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> closed{false};
  std::atomic<int> fd{-1};
};

DiagnosticsServer::DiagnosticsServer() : impl_(std::make_unique<Impl>()) {}
DiagnosticsServer::~DiagnosticsServer() = default;

Status DiagnosticsServer::Listen(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Failf("listen tcp {}:{}: {}", host, port, ec.message());
  tcp::endpoint ep(addr, port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    return Failf("listen tcp {}:{}: {}", host, port, ec.message());
  }
  impl_->fd = impl_->acceptor.native_handle();
  return Ok();
}

uint16_t DiagnosticsServer::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status DiagnosticsServer::Serve() {
  if (!impl_->acceptor.is_open()) return Fail("diagnostics server is not listening");
  while (!impl_->closed) {
    tcp::socket sock(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(sock, ec);
    if (impl_->closed) break;
    if (ec) {
      // Out of descriptors and the like: wait a little and go on.
      log::Debug("diagnostics accept failed: {}", ec.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    try {
      // A client that stalls cannot hold the server for long.
      timeval tv{2, 0};
      setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // Plain system calls: the socket timeouts above apply to them, while
      // Asio's blocking reads would wait past them.
      int fd = sock.native_handle();
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (request.find("\r\n\r\n") == std::string::npos) continue;
      std::string answer = Answer(request);
      for (size_t done = 0; done < answer.size();) {
        ssize_t n = ::send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      sock.shutdown(tcp::socket::shutdown_both, ec);
    } catch (const std::exception& e) {
      log::Debug("diagnostics request failed: {}", e.what());
    }
  }
  return Ok();
}

void DiagnosticsServer::Close() {
  impl_->closed = true;
  int fd = impl_->fd;
  // Wakes a blocked accept; the acceptor itself is closed by its owner.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void debugPort() {
  std::thread([] {
    try {
      DiagnosticsServer server;
      auto st = server.Listen(kDiagnosticsHost, kDiagnosticsPort);
      if (st) st = server.Serve();
      if (!st) log::Debug("diagnostics server ended: {}", st.error());
    } catch (const std::exception& e) {
      log::Debug("diagnostics server ended: {}", e.what());
    }
    log::Warning("init pprof failed");
  }).detach();
}

}  // namespace plomb::app
