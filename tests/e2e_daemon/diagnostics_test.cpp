// The daemon's diagnostics page on 127.0.0.1:19091: the threads a burst of
// commands took are given back while commands keep coming, and a slow client
// holds up no one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_daemon/expect.h"

namespace plomb::e2e {
namespace {

constexpr int kDiagnosticsPort = 19091;

class DiagnosticsTest : public SharedDaemonTest {
 protected:
  // The daemon's thread count as its page reports it; -1 without an answer.
  static int64_t Threads() {
    auto r = HttpGet("127.0.0.1", kDiagnosticsPort, "/debug/vars");
    if (r.status != 200) return -1;
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("threads", int64_t{-1}) : -1;
  }
};

TEST_F(DiagnosticsTest, ThreadsOfA200PullBurstEndWithinAMinuteWhileHealthChecksKeepComing) {
  Feeder kept, burst;
  json first = Parse(req_->Call("PullVideoReq", "\"source_url\":" + Q(kept.url()), 45s));
  ASSERT_TRUE(first.is_object() && IsHex32(first.value("client_id", ""))) << first;
  const std::string client = first["client_id"];

  // A viewer that keeps its recording alive, one health check a second.
  Requester viewer;
  ASSERT_TRUE(viewer.ready());
  std::atomic<bool> stop{false};
  std::atomic<int> beats{0};
  std::thread beating([&] {
    while (!stop) {
      viewer.Send("HealthCheckReq", "\"client_ids\":[" + Q(client) + "]");
      ++beats;
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, beating};
  ASSERT_TRUE(Eventually([&] { return beats >= 3; }, 30s));
  const int64_t idle = Threads();
  ASSERT_GT(idle, 0) << "no diagnostics page";

  // Every pull of a source that is still starting holds its command thread.
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(req_->Send("PullVideoReq", "\"source_url\":" + Q(burst.url())));
  for (const auto& id : ids) ASSERT_TRUE(req_->Reply(id, "PullVideoRsp", 60s)) << "a pull of the burst got no reply";
  const int64_t after_burst = Threads();

  int64_t now = after_burst;
  EXPECT_TRUE(Eventually(
      [&] {
        now = Threads();
        return now >= 0 && now <= idle;
      },
      60s, 500ms))
      << "idle " << idle << " threads, " << after_burst << " after the burst, still " << now;
  // The viewer's recording lived on meanwhile.
  EXPECT_EQ(HttpGet(kHostAddress, kHttpPort, first.value("url", "")).status, 200);
}

TEST_F(DiagnosticsTest, PageAnswersWithinThreeSecondsWhileASlowClientIsConnected) {
  ASSERT_TRUE(Eventually([] { return Threads() > 0; }, 30s)) << "no diagnostics page";
  // A request line that never ends, one byte every 1.5 s.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kDiagnosticsPort);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    while (!stop) {
      if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      for (int i = 0; i < 150 && !stop; ++i) std::this_thread::sleep_for(10ms);
    }
  });

  auto asked = Clock::now();
  auto page = HttpGet("127.0.0.1", kDiagnosticsPort, "/");
  auto took = Clock::now() - asked;
  stop = true;
  slow.join();
  close(fd);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace plomb::e2e
