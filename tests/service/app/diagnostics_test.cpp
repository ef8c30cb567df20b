#include "service/app/diagnostics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plomb::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // Long enough for any machine; a server that never answers ends here.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Get(uint16_t port, const std::string& request) {
  int fd = Connect(port);
  std::string out;
  if (fd >= 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Listen("127.0.0.1", 0));
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  void TearDown() override {
    server_.Close();
    thread_.join();
    UnregisterGauge("live_recorders");
    UnregisterGauge("broken");
  }
  DiagnosticsServer server_;
  std::thread thread_;
};

TEST_F(DiagnosticsTest, ReportsProcessFiguresAndRegisteredGauges) {
  RegisterGauge("live_recorders", [] { return int64_t{3}; });
  RegisterGauge("broken", []() -> int64_t { throw std::runtime_error("x"); });
  std::string text = Get(server_.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(text, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(text, HasSubstr("Content-Type: text/plain"));
  EXPECT_THAT(text, HasSubstr("\nthreads "));
  EXPECT_THAT(text, HasSubstr("\nopen_fds "));
  EXPECT_THAT(text, HasSubstr("\r\nrss_bytes "));
  EXPECT_THAT(text, HasSubstr("\nlive_recorders 3\n"));
  EXPECT_THAT(text, HasSubstr("\nbroken -1\n"));
  std::string json = Get(server_.Port(), "GET /debug/vars?x=1 HTTP/1.0\r\n\r\n");
  EXPECT_THAT(json, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(json, HasSubstr("\"live_recorders\":3"));
  EXPECT_THAT(json, HasSubstr("{\"rss_bytes\":"));
}

TEST_F(DiagnosticsTest, AnswersOtherRequestsWithoutStopping) {
  EXPECT_THAT(Get(server_.Port(), "GET /nothing HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 404 "));
  EXPECT_THAT(Get(server_.Port(), "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), StartsWith("HTTP/1.1 405 "));
  // A client that sends half a request and leaves does not stop the server.
  EXPECT_EQ(Get(server_.Port(), "GET / HT"), "");
  EXPECT_THAT(Get(server_.Port(), "HEAD /metrics HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
}

// A client that sends one byte of a request line that never ends every
// `every`, until the server closes the connection or the test ends.
class SlowClient {
 public:
  SlowClient(uint16_t port, std::chrono::milliseconds every) : fd_(Connect(port)), connected_(Clock::now()) {
    thread_ = std::thread([this, every] {
      while (!stop_ && fd_ >= 0) {
        char byte = 'x';
        if (send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) break;
        char in;
        if (recv(fd_, &in, 1, MSG_DONTWAIT) == 0) break;  // closed by the server
        auto next = Clock::now() + every;
        while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(10ms);
      }
      ended_ = Clock::now() - connected_;
      done_ = true;
    });
  }
  ~SlowClient() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  // How long after connecting the server closed it, waiting for that up to
  // the window; nullopt when it still held the connection.
  std::optional<Clock::duration> ClosedAfter(std::chrono::milliseconds window) {
    for (auto end = Clock::now() + window; !done_ && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    if (!done_) return std::nullopt;
    return ended_;
  }

 private:
  int fd_;
  Clock::time_point connected_;
  std::atomic<bool> stop_{false}, done_{false};
  Clock::duration ended_{};
  std::thread thread_;
};

TEST_F(DiagnosticsTest, ASlowClientDelaysNoOtherRequest) {
  SlowClient slow(server_.Port(), 1500ms);
  ASSERT_TRUE(slow.Connected());
  EXPECT_THAT(Get(server_.Port(), "GET / HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(DiagnosticsTest, ARequestNotCompleteTwoSecondsAfterItsAcceptIsClosed) {
  // Each byte comes well within the time a read may take.
  SlowClient slow(server_.Port(), 500ms);
  ASSERT_TRUE(slow.Connected());
  auto closed = slow.ClosedAfter(20s);
  ASSERT_TRUE(closed.has_value()) << "the server still held a client that kept sending";
  EXPECT_GE(*closed, 1900ms);
}

TEST(DiagnosticsServerTest, ListenFailsOnATakenPort) {
  DiagnosticsServer first, second;
  ASSERT_TRUE(first.Listen("127.0.0.1", 0));
  auto st = second.Listen("127.0.0.1", first.Port());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("listen tcp 127.0.0.1:"));
}

TEST(ProcessStatsTest, FiguresAreThoseOfThisProcess) {
  // A second thread that lives until the figures are read.
  std::promise<void> read;
  std::thread t([done = read.get_future()] { done.wait(); });
  ProcessStats s = ReadProcessStats();
  read.set_value();
  t.join();
  EXPECT_GT(s.rss_bytes, 0);
  EXPECT_GE(s.vm_bytes, s.rss_bytes);
  EXPECT_GE(s.threads, 2);
  EXPECT_GE(s.open_fds, 3);
}

}  // namespace
}  // namespace plomb::app
