#include "service/app/diagnostics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plomb::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Get(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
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
