/*
 * Serves process statistics and registered gauges as plain text or JSON over a small HTTP server.
 * Values reads /proc for the process figures and copies the gauge map under its lock;
 * DiagnosticsText and DiagnosticsJson format that list, and Answer maps a request line to a full
 * response. DiagnosticsServer must Listen before Serve. Serve runs one poll loop over a wake
 * eventfd, the listening socket and up to 16 connections, each advanced by Step. Close may be
 * called from another thread to end that loop, and the destructor releases both descriptors.
 */
#include "service/app/diagnostics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/log/log.h"

namespace plomb::app {
namespace {

// Held only to copy or change the map, never while a gauge runs.
std::mutex g_gauges_mu;
std::map<std::string, std::function<int64_t()>> g_gauges;

// Taken at static initialisation, so uptime_seconds counts from process start-up rather than from
// the first request.
const auto g_started = std::chrono::steady_clock::now();

// Always yields the five process figures first, then the gauges in name order (the std::map
// order). It copies the map so a slow gauge cannot block RegisterGauge. A gauge unregistered after
// the copy may still be read once. A gauge that throws a std::exception reports -1.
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

// Content-Length is the body's size even for HEAD, so HEAD reports what GET would send.
// "Connection: close" matches Serve's one-answer-per-connection handling.
std::string Response(int code, std::string_view reason, std::string_view type, const std::string& body,
                     bool head) {
  std::string r = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
      code, reason, type, body.size());
  if (!head) r += body;
  return r;
}

// Only the first two whitespace-separated tokens count, and the query string is cut off. For
// example, "GET /metrics?x=1 HTTP/1.1" gets the text report. An empty request has method "" and
// gets a 405.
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

// A second registration under the same name replaces the first.
void RegisterGauge(const std::string& name, std::function<int64_t()> read) {
  std::lock_guard lock(g_gauges_mu);
  g_gauges[name] = std::move(read);
}

void UnregisterGauge(const std::string& name) {
  std::lock_guard lock(g_gauges_mu);
  g_gauges.erase(name);
}

// Any figure whose source cannot be read stays 0.
ProcessStats ReadProcessStats() {
  ProcessStats s;
  const int64_t page = sysconf(_SC_PAGESIZE);
  {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    // statm gives sizes in pages; for example, 2000 resident pages at 4096 bytes makes rss_bytes
    // 8192000.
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
        // Skips the 8 characters of "Threads:"; strtoll then skips the tab before the number.
        s.threads = std::strtoll(line.c_str() + 8, nullptr, 10);
        break;
      }
    }
  }
  {
    std::error_code ec;
    int64_t n = 0;
    // An error opening or advancing the listing ends the count without failing the call.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    // The listing holds its own descriptor while it runs.
    s.open_fds = n > 0 ? n - 1 : 0;
  }
  // Uses the steady clock, so a change to the wall clock does not move uptime.
  s.uptime_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_started).count();
  return s;
}

std::string DiagnosticsText() {
  std::string out;
  for (const auto& [name, v] : Values()) out += fmt::format("{} {}\n", name, v);
  return out;
}

// Values are written unquoted as JSON integers, and only names go through JsonString.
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

// fd is atomic because Close and Port read it from other threads while the destructor exchanges it
// out.
struct DiagnosticsServer::Impl {
  std::atomic<int> fd{-1};
  std::atomic<bool> closed{false};
  int wake_fd = -1;  // Close wakes Serve through it
};

namespace {

using Clock = std::chrono::steady_clock;

// Connections served at once; more wait in the listen backlog, each for at
// most the deadline of one that is served.
constexpr size_t kMaxConnections = 16;
// From accept to the last byte of the answer: a client that trickles its
// request, or reads the answer slowly, is cut off then.
constexpr auto kRequestDeadline = std::chrono::seconds(2);
// A request that reaches this many bytes without its blank line is dropped with no answer.
constexpr size_t kMaxRequestBytes = 8192;

// An empty out means the request is still being read. sent counts the bytes of out already
// written. done tells Serve to close and drop the connection.
struct Conn {
  int fd = -1;
  Clock::time_point deadline;
  std::string in;
  std::string out;  // the answer once the request is complete
  size_t sent = 0;
  bool done = false;
};

// Reads what the client sent so far; once its header is complete, the
// answer is made and written as far as the socket takes it.
void Step(Conn& c) {
  if (c.out.empty()) {
    char buf[1024];
    for (;;) {
      // Reads at most what is left under kMaxRequestBytes, so in never grows past 8192 bytes.
      ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, kMaxRequestBytes - c.in.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        c.done = true;  // gone, or failed, before the request was complete
        return;
      }
      c.in.append(buf, static_cast<size_t>(n));
      // Anything after the header's blank line, such as a body, is ignored.
      if (c.in.find("\r\n\r\n") != std::string::npos) break;
      if (c.in.size() >= kMaxRequestBytes) {
        c.done = true;
        return;
      }
    }
    c.out = Answer(c.in);
  }
  // An EAGAIN returns with done still false, so Serve polls for POLLOUT and resumes from sent.
  while (c.sent < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) break;
    c.sent += static_cast<size_t>(n);
  }
  // The half-close marks the end of the answer for the client. If a send failed, done is still set
  // and the connection is closed without it.
  if (c.sent == c.out.size()) ::shutdown(c.fd, SHUT_WR);
  c.done = true;
}

}  // namespace

DiagnosticsServer::DiagnosticsServer() : impl_(std::make_unique<Impl>()) {
  // If eventfd fails, wake_fd stays -1 and Serve refuses to run.
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DiagnosticsServer::~DiagnosticsServer() {
  // The exchange makes sure only one caller gets the descriptor to close.
  int fd = impl_->fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

// Accepts IPv4 only. SO_REUSEADDR lets a restarted process bind again while old connections
// linger. The socket is non-blocking so Serve's accept loop can drain it until EAGAIN.
Status DiagnosticsServer::Listen(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return Failf("listen tcp {}:{}: not an IPv4 address", host, port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Failf("listen tcp {}:{}: {}", host, port, std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return Failf("listen tcp {}:{}: {}", host, port, std::strerror(err));
  }
  impl_->fd = fd;
  return Ok();
}

// Returns 0 when not listening or when getsockname fails; after listening on port 0, this reads
// back the port the kernel chose.
uint16_t DiagnosticsServer::Port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int fd = impl_->fd;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Each pass rebuilds the poll set. Slot 0 is the wake eventfd and slot 1 the listener, or -1 while
// full or backing off. The connections follow in the order of conns, so fds[i + 2] belongs to
// conns[i].
Status DiagnosticsServer::Serve() {
  const int lfd = impl_->fd;
  if (lfd < 0) return Fail("diagnostics server is not listening");
  if (impl_->wake_fd < 0) return Fail("diagnostics server has no wake-up descriptor");
  std::vector<Conn> conns;
  std::vector<pollfd> fds;
  // Default-constructed to the clock's epoch, so accepting starts at once.
  Clock::time_point accept_after;  // after a failed accept, such as out of descriptors
  while (!impl_->closed) {
    auto now = Clock::now();
    const bool accepting = conns.size() < kMaxConnections && now >= accept_after;
    fds.clear();
    fds.push_back({impl_->wake_fd, POLLIN, 0});
    fds.push_back({accepting ? lfd : -1, POLLIN, 0});  // poll skips a negative descriptor
    std::optional<Clock::time_point> next;
    // When the list is full, no accept timer is needed: the earliest connection deadline already
    // bounds the wait.
    if (!accepting && conns.size() < kMaxConnections) next = accept_after;
    for (const Conn& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
      if (!next || c.deadline < *next) next = c.deadline;
    }
    // With no connections and no back-off, poll waits with no timeout until the wake fd or the
    // listener is ready.
    int timeout = -1;
    if (next) {
      // Rounds up so poll does not wake just before a deadline. For example, 1.2 ms left waits 2
      // ms, and an overdue deadline gives 0.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
    }
    // Sleeps 100 ms before retrying so a persistent poll failure does not spin the loop.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log::Debug("diagnostics poll failed: {}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Close sets the flag before waking poll, so this check sees it right after the wake.
    if (impl_->closed) break;
    now = Clock::now();
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      try {
        if (fds[i + 2].revents != 0) Step(c);
      } catch (const std::exception& e) {
        log::Debug("diagnostics request failed: {}", e.what());
        c.done = true;
      }
      // The deadline is checked after Step, so a connection that finishes in time is closed as
      // done, not as expired.
      if (now >= c.deadline) c.done = true;
      if (c.done) ::close(c.fd);
    }
    std::erase_if(conns, [](const Conn& c) { return c.done; });
    // Accepts only when the listener was actually in the poll set and reported readable.
    if (!accepting || (fds[1].revents & POLLIN) == 0) continue;
    while (conns.size() < kMaxConnections) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Conn& c = conns.emplace_back();
        c.fd = fd;
        // The 2 s deadline counts from the time poll returned, not from the accept call.
        c.deadline = now + kRequestDeadline;
        continue;
      }
      // ECONNABORTED means that client left before accept; the loop tries the next one.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log::Debug("diagnostics accept failed: {}", std::strerror(errno));
        // Errors such as running out of descriptors stop accepting for 100 ms, so a listener that
        // stays readable does not busy-loop.
        accept_after = now + std::chrono::milliseconds(100);
      }
      break;
    }
  }
  // Only the connections are closed here; the listener is left for the destructor.
  for (const Conn& c : conns) ::close(c.fd);
  return Ok();
}

// The eventfd counter is never read back, so it stays readable once written. Any later poll
// returns at once, and the loop then exits on the flag.
void DiagnosticsServer::Close() {
  impl_->closed = true;
  if (impl_->wake_fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->wake_fd, &one, sizeof one);
  }
  int fd = impl_->fd;
  // The descriptor itself is closed by the destructor.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Nothing calls Close on this server, so Serve only returns on failure. The warning is therefore
// logged only after Listen or Serve failed, or something threw.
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
