// The server while the process has no free descriptor: accepting fails until
// descriptors are freed, then every waiting client is served, and Shutdown
// still ends. The descriptor limit of this test process is lowered so that
// every descriptor below it is taken, and raised back at the end.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/web/app.h"

namespace plomb::web {
namespace {

using namespace std::chrono_literals;

std::atomic<int> accept_failures{0};

void CountAcceptFailures(log::Level, std::string_view line) {
  if (line.find("http accept failed") != std::string_view::npos) accept_failures.fetch_add(1);
}

class DescriptorLimit {
 public:
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { Restore(); }

  // Lowers the soft limit to the lowest free descriptor: no new one opens.
  void Exhaust() {
    int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    lowest_free_ = fd;
    Set(static_cast<rlim_t>(fd));
  }
  // Allows n descriptors more than Exhaust left.
  void Allow(int n) { Set(static_cast<rlim_t>(lowest_free_ + n)); }
  // True while no descriptor can be opened.
  bool NoneFree() const {
    int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }
  void Restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  void Set(rlim_t soft) {
    rlimit l = saved_;
    l.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }

  rlimit saved_{};
  int lowest_free_ = 0;
};

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A client socket made before descriptors run out.
class RawClient {
 public:
  RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ConnectAndAsk(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    static constexpr char kReq[] = "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";
    return ::send(fd_, kReq, sizeof kReq - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kReq - 1);
  }
  // The answer's bytes that came within timeout.
  std::string Answer(std::chrono::milliseconds timeout) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.find("pong") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

class DescriptorExhaustion : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens a pipe of its own to check an object's type
    // before a virtual call; with no descriptor left that check fails and
    // reports every such call as a bad object, so starving the process of
    // descriptors only tests the runtime here. Plain builds run these tests.
    GTEST_SKIP() << "descriptor starvation breaks the sanitizer runtime's own checks";
#endif
    accept_failures = 0;
    log::SetTestHook(&CountAcceptFailures);
    ServerOptions o;
    o.io_threads = 4;  // contexts that have served nothing yet
    app_ = std::make_unique<App>(o);
    app_->Root().Get("/ping", {[](Context& c) { c.WriteText("pong"); }});
    run_ = std::async(std::launch::async, [this] { return app_->Run("127.0.0.1:0"); });
    port_ = app_->WaitListening(10s);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    limit_.Restore();
    log::SetTestHook(nullptr);
    if (!stopped_ && app_) StopWithin(30s);
  }

  // Shutdown and Run both end within timeout; a hung stop ends the test
  // binary instead of hanging it.
  void StopWithin(std::chrono::seconds timeout) {
    stopped_ = true;
    auto shut = std::async(std::launch::async, [this] { return app_->Shutdown(); });
    if (shut.wait_for(timeout) != std::future_status::ready || run_.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "the server did not stop";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }

  DescriptorLimit limit_;
  std::unique_ptr<App> app_;
  std::future<Status> run_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

TEST_F(DescriptorExhaustion, WaitingClientsAreServedOnceDescriptorsAreFreed) {
  std::vector<RawClient> clients(8);
  limit_.Exhaust();
  for (auto& c : clients) ASSERT_TRUE(c.ConnectAndAsk(port_));
  ASSERT_TRUE(WaitFor([] { return accept_failures.load() > 0; }, 10s));

  // One descriptor: enough for a connection, not for anything else the
  // server might open on a thread it had not used yet.
  limit_.Allow(1);
  WaitFor([&] { return limit_.NoneFree(); }, 10s);  // the server took it
  limit_.Restore();

  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_NE(clients[i].Answer(10s).find("pong"), std::string::npos) << "client " << i;
  }
  StopWithin(30s);
}

TEST_F(DescriptorExhaustion, ShutdownEndsWhileAcceptingFails) {
  RawClient client;
  limit_.Exhaust();
  ASSERT_TRUE(client.ConnectAndAsk(port_));
  ASSERT_TRUE(WaitFor([] { return accept_failures.load() > 0; }, 10s));
  StopWithin(30s);
}

}  // namespace
}  // namespace plomb::web
