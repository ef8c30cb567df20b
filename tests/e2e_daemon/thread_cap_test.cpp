// Daemons run with a small cap on their worker threads, as an operator may
// set it: a burst of pulls that wait on silent sources neither starves the
// commands that wait on nothing nor holds back the stop sequence.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_daemon/expect.h"

namespace plomb::e2e {
namespace {

class ThreadCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    E2E_REQUIRE_WORLD();
    StopSharedDaemon();
  }

  static DaemonConfig Capped(int threads) {
    DaemonConfig c;
    c.env = {"MAX_WORKER_THREADS=" + std::to_string(threads)};
    return c;
  }
};

// A source that sends nothing: its pull waits the whole 20 s for a playlist.
std::string Silent() { return "udp://127.0.0.1:" + std::to_string(World::Get().NextUdpPort()); }

// Lines of text that hold every one of the parts.
size_t LinesWith(const std::string& text, std::initializer_list<std::string> parts) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

// Connections to the HTTP port whose request bytes the daemon has read.
size_t ReadHttpConnections() {
  std::istringstream in(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // the heading
  size_t n = 0;
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", kHttpPort);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    const bool ours = local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0;
    if (ours && state == "01" && queues.substr(queues.find(':') + 1) == "00000000") ++n;
  }
  return n;
}

TEST_F(ThreadCapTest, ABurstOfPullsAtASmallCapHoldsUpNoHealthCheckOrGetAndTheViewedRecordingLivesOn) {
  Daemon d(Capped(2));
  ASSERT_TRUE(d.ready()) << d.error();
  Requester req;
  ASSERT_TRUE(req.ready());
  Feeder live;
  json pulled = Parse(req.Call("PullVideoReq", "\"source_url\":" + Q(live.url()), 45s));
  ASSERT_TRUE(pulled.is_object() && IsHex32(pulled.value("client_id", ""))) << pulled;
  const std::string client = pulled["client_id"], url = pulled.value("url", "");
  ASSERT_EQ(url.rfind("/files/", 0), 0u) << pulled;
  const std::string folder = d.tmp_path() + url.substr(6, 48);
  std::vector<pid_t> children;
  ASSERT_TRUE(Eventually([&] { return (children = FfmpegsUnder(folder)).size() == 1; }, 10s)) << d.Log();
  const pid_t child = children.front();

  // The viewer: a health check every 5 s, the way players send them.
  Requester viewer;
  ASSERT_TRUE(viewer.ready());
  std::atomic<bool> stop{false};
  std::thread beating([&] {
    while (!stop) {
      viewer.Send("HealthCheckReq", "\"client_ids\":[" + Q(client) + "]");
      for (int i = 0; i < 500 && !stop; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::thread> http_pulls;
  struct Join {
    std::atomic<bool>& stop;
    std::thread& beating;
    std::vector<std::thread>& others;
    ~Join() {
      stop = true;
      beating.join();
      for (auto& t : others) t.join();
    }
  } join{stop, beating, http_pulls};

  // The burst, on both fronts: each pull holds a thread for 20 s, so the
  // last of them start only about a minute from now.
  const auto burst = Clock::now();
  for (int i = 0; i < 8; ++i) req.Send("PullVideoReq", "\"source_url\":" + Q(Silent()));
  for (int i = 0; i < 4; ++i) {
    http_pulls.emplace_back([] { HttpPost("127.0.0.1", kHttpPort, "/videos/pull", "{\"source_url\":" + Q(Silent()) + "}"); });
  }
  ASSERT_TRUE(Eventually([&] { return LinesWith(d.Log(), {"thread cap of 2 reached"}) >= 2; }, 20s))
      << "the pulls never filled the cap of either front\n" << d.Log();

  auto asked = Clock::now();
  EXPECT_TRUE(req.Call("GetVideoReq", "\"id\":1", 5s)) << "a get over MQTT waited behind the pulls";
  asked = Clock::now();
  auto got = HttpPost("127.0.0.1", kHttpPort, "/videos/get", "{\"id\":1}");
  const auto took = Clock::now() - asked;
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_LT(took, 5s) << "a get over HTTP waited "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // 45 s on, longer than a heartbeat lasts, the same child still records.
  bool same = true;
  while (same && Clock::now() < burst + 45s) {
    same = FfmpegsUnder(folder) == std::vector<pid_t>{child};
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(same) << "the viewed recording's child " << child << " was ended or replaced\n" << d.Log();
  EXPECT_EQ(HttpGet(kHostAddress, kHttpPort, url).status, 200);
  EXPECT_FALSE(d.LogContains("没有活跃客户端，停止录制")) << "the viewer's health checks were not seen in time";
}

TEST_F(ThreadCapTest, AtACapOfOneTheStopStartsNoQueuedPullAndEndsWithin30s) {
  Daemon d(Capped(1));
  ASSERT_TRUE(d.ready()) << d.error();
  Requester req;
  ASSERT_TRUE(req.ready());
  std::vector<std::future<HttpResponse>> http;
  for (int i = 0; i < 5; ++i) {
    http.push_back(std::async(std::launch::async, [] {
      return HttpPost("127.0.0.1", kHttpPort, "/videos/pull", "{\"source_url\":" + Q(Silent()) + "}");
    }));
  }
  for (int i = 0; i < 5; ++i) req.Send("PullVideoReq", "\"source_url\":" + Q(Silent()));
  // One pull of each front runs; the daemon holds the others, waiting for
  // a thread.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string log = d.Log();
        return LinesWith(log, {"创建新的临时录制器"}) == 2 &&
               LinesWith(log, {"recv player mqtt msg", "PullVideoReq"}) == 5 && ReadHttpConnections() >= 5;
      },
      20s))
      << d.Log();

  const size_t before = d.Log().size();
  d.Signal(SIGTERM);
  const auto status = d.Wait(30s);
  ASSERT_TRUE(status) << "the daemon did not end within 30 s of SIGTERM\n" << d.Log().substr(before);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  const std::string stopping = d.Log().substr(before);
  EXPECT_EQ(LinesWith(stopping, {"创建新的临时录制器"}), 0u) << "recorders were made after the stop began\n" << stopping;
  int refused = 0;
  for (auto& f : http) refused += f.get().status == 503 ? 1 : 0;
  EXPECT_EQ(refused, 4) << "the HTTP pulls still waiting for a thread were not refused";
  ReapOrphans();
  EXPECT_TRUE(Eventually([&] { return FfmpegsUnder(d.tmp_path()).empty(); }, 5s));
  ReapOrphans();
}

}  // namespace
}  // namespace plomb::e2e
