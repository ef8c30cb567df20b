// The client manager against real mosquitto brokers: the shared test broker
// on 127.0.0.1:8883 and, for restarts, a private one on a free port.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapter/mqtt/mqtt.h"
#include "helpers.h"
#include "support/servers.h"

namespace plomb::adapter::mqtt {
namespace {

using namespace std::chrono_literals;
using testhelp::Eventually;
using testhelp::LogCapture;
using testhelp::Unique;
using testhelp::Watcher;
using ::testing::HasSubstr;

// What the handler saw, in order.
struct Seen {
  // The parsed topic and payload of one call, plus the calling thread's id, which lets a test
  // check that every call came from the same thread.
  topic::Value topic;
  std::string payload;
  std::thread::id thread;
};

// The handler bumps inside_ on entry and drops it on exit, so a second call that starts before the
// first ends sets overlapped_. seen_ is guarded by mu_, and cv_ wakes WaitNth after each append.
class Recorder {
 public:
  MqMsgHandler Handler() {
    return [this](const topic::Value& t, std::string_view payload) {
      // The pre-increment yields the count including this call, so a value of 2 or more means
      // another call is still running.
      int now = ++inside_;
      if (now > 1) overlapped_ = true;
      std::this_thread::sleep_for(1ms);  // widens any overlap
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(Seen{t, std::string(payload), std::this_thread::get_id()});
      }
      // Decremented before notifying, so a waiter woken by the new entry never sees this call as
      // still inside.
      --inside_;
      cv_.notify_all();
      return kRetSuccess;
    };
  }
  // Waits for the n-th message (1-based).
  std::optional<Seen> WaitNth(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate guards against spurious wakeups, and a timeout gives nullopt. Index n - 1 is
    // valid because size >= n. WaitNth(4), for example, returns seen_[3].
    if (!cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; })) return std::nullopt;
    return seen_[n - 1];
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so the caller can iterate without holding mu_ while the handler keeps
    // appending.
    return seen_;
  }
  bool Overlapped() const { return overlapped_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

// A registration in the service's shape under a unique application level.
struct Registration {
  std::string app;    // topic application level, e.g. "pt123-4"
  std::string state;  // presence topic
  Config config;
};

// The app level comes from Unique, so concurrent or repeated tests never share topics.
// Subscriptions cover input/# and res/#. The retained hello "online" and the retained will
// "offline" both go to the same state topic, so that topic shows offline once the client vanishes.
Registration MakeSetup(const std::string& host, int port, const std::string& password) {
  Registration s;
  s.app = Unique("pt");
  s.state = "/" + s.app + "/state/AppStateReport";
  s.config.broker = host;
  s.config.port = port;
  s.config.password = password;
  s.config.subscribe_topics = {std::make_shared<Topic>("/" + s.app + "/input/#"),
                               std::make_shared<Topic>("/" + s.app + "/res/#")};
  s.config.hello.push_back(Message{s.state, R"({"state":"online"})", true});
  s.config.wills.push_back(Message{s.state, R"({"state":"offline"})", true});
  return s;
}

bool Connected(const std::string& id) { return ClientState(id) == kConnected; }

class SharedBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = plomb::testing::Mqtt();
    // Each test depends on the shared broker accepting TCP on the configured host and port.
    PLOMB_REQUIRE_SERVER(plomb::testing::TcpReachable(server_.host, server_.port), "mosquitto");
  }
  plomb::testing::MqttServer server_;
};

TEST_F(SharedBroker, ConnectsSubscribesAndAnnouncesRetainedHello) {
  Registration s = MakeSetup(server_.host, server_.port, server_.password);
  Recorder rec;
  LogCapture logs;
  ASSERT_EQ(RegisterSubscribeHandler(s.app, 1, rec.Handler(), s.config), kRetSuccess);
  const std::string id = s.app + "_0";
  ASSERT_TRUE(Eventually([&] { return Connected(id); }, 10s));
  // Topic states live in the shared Topic objects of the config, so the test polls them instead of
  // asking the manager.
  ASSERT_TRUE(Eventually([&] { return s.config.subscribe_topics[1]->state == kConnected; }, 10s));
  EXPECT_EQ(s.config.subscribe_topics[0]->state, kConnected);
  EXPECT_TRUE(logs.WaitFor("[PROTOCOL V3]v3客户端与Broker建立连接, client id:" + id, 5s));

  Watcher w(server_.host, server_.port, server_.password);
  ASSERT_TRUE(w.Subscribe(s.state));
  // NextOn discards messages on other topics. The hello must be retained because it was published
  // before this watcher subscribed.
  auto hello = w.NextOn(s.state, 5s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->to_string(), R"({"state":"online"})");
  EXPECT_TRUE(hello->is_retained());

  // The primitive comes from the topic, else from the body's "primative".
  ASSERT_TRUE(w.Publish("/" + s.app + "/input/peer-1/PullVideoReq", R"({"source_url":"x"})"));
  ASSERT_TRUE(w.Publish("/" + s.app + "/input/peer-2", R"({"primative":"HealthCheckReq"})"));
  ASSERT_TRUE(w.Publish("/" + s.app + "/input/peer-3", R"({"primative":5})"));
  ASSERT_TRUE(w.Publish("/" + s.app + "/input/peer-4", "not json"));        // dropped
  ASSERT_TRUE(w.Publish("/" + s.app + "/res/7/PullVideoRsp", "{}"));       // a response: not handed over
  ASSERT_TRUE(w.Publish("/" + s.app + "/input/peer-5/GetVideoReq", "{}"));  // marks the end

  // Waiting for the fourth call and then requiring exactly four shows that neither peer-4 nor the
  // res message slipped in before peer-5.
  auto last = rec.WaitNth(4, 10s);
  ASSERT_TRUE(last);
  auto all = rec.All();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].topic.src, "/" + s.app + "/input/peer-1/PullVideoReq");
  EXPECT_EQ(all[0].topic.app_name, s.app);
  EXPECT_EQ(all[0].topic.direction, "input");
  EXPECT_EQ(all[0].topic.id, "peer-1");
  EXPECT_EQ(all[0].topic.primitive, "PullVideoReq");
  EXPECT_EQ(all[0].payload, R"({"source_url":"x"})");
  EXPECT_EQ(all[1].topic.id, "peer-2");
  EXPECT_EQ(all[1].topic.primitive, "HealthCheckReq");
  EXPECT_EQ(all[2].topic.id, "peer-3");
  EXPECT_EQ(all[2].topic.primitive, "");
  EXPECT_EQ(all[3].topic.id, "peer-5");
  // One dispatch thread, one message at a time, never a Paho thread that the
  // test could block.
  for (const auto& x : all) EXPECT_EQ(x.thread, all[0].thread);
  EXPECT_FALSE(rec.Overlapped());
  EXPECT_EQ(logs.Count("[PROTOCOL_V3] json消息反序列化失败, 设备ID:peer-4"), 1u);
  // The res message is expected to produce this log line instead of a handler call.
  EXPECT_TRUE(logs.WaitFor("can not find seq msg chan", 2s));

  // Replies go out through the shared queue.
  ASSERT_TRUE(w.Subscribe("/" + s.app + "/out/#"));
  ASSERT_EQ(PublishMessage(Message{"/" + s.app + "/out/a", "hello", false}), kRetSuccess);
  auto out = w.NextOn("/" + s.app + "/out/a", 5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->to_string(), "hello");
  EXPECT_FALSE(out->is_retained());

  // An empty retained payload deletes the retained message, so later runs do not see this test's
  // hello.
  w.Publish(s.state, "", true);  // clear the retained hello
}

TEST_F(SharedBroker, WrongPasswordIsRefusedRetriedAndNeverLogged) {
  const std::string secret = "wrong-" + Unique("pw");
  Registration s = MakeSetup(server_.host, server_.port, secret);
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RegisterSubscribeHandler(s.app, 1, nullptr, s.config), kRetSuccess);
  // Registration must come back promptly even though the connection is refused, so retries happen
  // in the background.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ClientState(s.app + "_0"), kLost);
  // The expected text has 8883 built in, the shared broker's port.
  EXPECT_GE(logs.Count("[PROTOCOL V3]v3客户端连接Broker失败, 地址:tcp://" + server_.host + ":8883, error:"), 1u);
  EXPECT_TRUE(logs.WaitFor("[DEVICE] 连接 MQTT 服务 (127.0.0.1:8883) 失败，5 秒后重试", 15s));
  EXPECT_EQ(ClientState(s.app + "_0"), kLost);
  for (const auto& l : logs.Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr(secret)));
}

TEST_F(SharedBroker, RefusedTopicLeavesTheConnectionUp) {
  Registration s = MakeSetup(server_.host, server_.port, server_.password);
  LogCapture logs;
  ASSERT_EQ(RegisterSubscribeHandler(s.app, 1, nullptr, s.config), kRetSuccess);
  const std::string id = s.app + "_0";
  ASSERT_TRUE(Eventually([&] { return Connected(id); }, 10s));
  Watcher w(server_.host, server_.port, server_.password);
  ASSERT_TRUE(w.Subscribe("/" + s.app + "/out/#"));

  // Each of these would make the broker drop the connection if published.
  for (std::string bad : {"/" + s.app + "/out/+", "/" + s.app + "/out/#", "/" + s.app + "/out/\xff"}) {
    EXPECT_EQ(PublishMessage(Message{bad, "x", false}), kRetBadInput) << bad;
  }
  // A good publish afterwards, together with the unchanged state and the absent disconnect log,
  // shows the refusals left the connection alone.
  ASSERT_EQ(PublishMessage(Message{"/" + s.app + "/out/ok", "after", false}), kRetSuccess);
  auto m = w.NextOn("/" + s.app + "/out/ok", 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->to_string(), "after");
  EXPECT_EQ(ClientState(id), kConnected);
  EXPECT_EQ(logs.Count("v3客户端与Broker断开连接"), 0u);
  w.Publish(s.state, "", true);
}

TEST_F(SharedBroker, OnlyTheFirstOfSeveralClientsSubscribesAndNamesAreTakenOnce) {
  Registration s = MakeSetup(server_.host, server_.port, server_.password);
  Recorder rec;
  LogCapture logs;
  // Two clients are requested, with ids ending in "_0" and "_1".
  ASSERT_EQ(RegisterSubscribeHandler(s.app, 2, rec.Handler(), s.config), kRetSuccess);
  ASSERT_TRUE(Eventually([&] { return Connected(s.app + "_0") && Connected(s.app + "_1"); }, 10s));
  ASSERT_TRUE(Eventually([&] { return s.config.subscribe_topics[0]->state == kConnected; }, 10s));

  // Registering the same name again makes nothing and still answers 0.
  ASSERT_EQ(RegisterSubscribeHandler(s.app, 2, rec.Handler(), s.config), kRetSuccess);
  EXPECT_EQ(logs.Count("[PROTOCOL V3]id为" + s.app + "_0的v3客户端已创建"), 1u);
  EXPECT_EQ(logs.Count("[PROTOCOL V3]id为" + s.app + "_1的v3客户端已创建"), 1u);

  // One message on the subscription reaches the handler exactly once.
  Watcher w(server_.host, server_.port, server_.password);
  ASSERT_TRUE(w.Publish("/" + s.app + "/input/peer/PullVideoReq", "{}"));
  ASSERT_TRUE(rec.WaitNth(1, 5s));
  ASSERT_TRUE(w.Publish("/" + s.app + "/input/peer/GetVideoReq", "{}"));
  ASSERT_TRUE(rec.WaitNth(2, 5s));
  // If both clients had subscribed, each publish would reach the handler twice and the count would
  // go past 2.
  EXPECT_EQ(rec.Count(), 2u);
  w.Publish(s.state, "", true);
}

// The child side of the will test: holds a registration until it is killed.
TEST(MqttChild, DISABLED_HoldConnectionUntilKilled) {
  const char* app = std::getenv("PLOMB_MQTT_CHILD_APP");
  ASSERT_NE(app, nullptr);
  auto server = plomb::testing::Mqtt();
  Registration s = MakeSetup(server.host, server.port, server.password);
  s.app = app;
  s.state = "/" + s.app + "/state/AppStateReport";
  // These plain payloads differ from MakeSetup's JSON, so the parent can tell this child's
  // announcements apart.
  s.config.hello = {Message{s.state, "online", true}};
  s.config.wills = {Message{s.state, "offline", true}};
  // The loop keeps the process, and with it the connection, alive until the parent sends SIGKILL.
  RegisterSubscribeHandler(s.app, 1, nullptr, s.config);
  for (;;) std::this_thread::sleep_for(1s);
}

TEST_F(SharedBroker, WillOfflineIsPublishedWhenTheProcessIsKilled) {
  const std::string app = Unique("pt");
  const std::string state = "/" + app + "/state/AppStateReport";
  std::string env_app = "PLOMB_MQTT_CHILD_APP=" + app;
  std::vector<std::string> env_store;
  // env_store owns the strings and envp points into them, so env_store must outlive execle.
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.push_back(env_app);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child re-runs this same test binary, filtered to the disabled child test and with disabled
  // tests allowed to run.
  pid_t pid = fork();
  if (pid == 0) {
    execle("/proc/self/exe", "adapter_mqtt_tests", "--gtest_filter=MqttChild.DISABLED_HoldConnectionUntilKilled",
           "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr), envp.data());
    // Reached only if execle fails. _exit skips atexit handlers, so the child does not run the
    // parent's test teardown.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  Watcher w(server_.host, server_.port, server_.password);
  ASSERT_TRUE(w.Subscribe(state));
  auto online = w.NextOn(state, 15s);
  // The result is only recorded here. The child is killed and reaped before the ASSERT, so a
  // failure cannot leave it running.
  bool got_online = online && online->to_string() == "online";

  // SIGKILL gives the client no chance to disconnect cleanly, so only the broker publishing the
  // will can produce "offline".
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(got_online);
  auto offline = w.NextOn(state, 10s);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->to_string(), "offline");

  // The will is retained: a newcomer sees "offline" too.
  Watcher late(server_.host, server_.port, server_.password);
  ASSERT_TRUE(late.Subscribe(state));
  auto kept = late.NextOn(state, 5s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->to_string(), "offline");
  EXPECT_TRUE(kept->is_retained());
  w.Publish(state, "", true);
}

TEST(PrivateBroker, RestartResubscribesAnnouncesAgainAndFlushesTheQueue) {
  // In the parent this runs the test in a child process and returns true. In the child the
  // environment flag makes it return false, so the body runs there, apart from clients and queue
  // entries left by earlier tests in the same process.
  if (testhelp::RunInFreshProcess()) return;
  testhelp::PrivateBroker broker("restart-" + Unique("pw"));
  ASSERT_TRUE(broker.Start()) << "mosquitto could not be started";
  Registration s = MakeSetup("127.0.0.1", broker.port(), broker.password());
  Recorder rec;
  LogCapture logs;

  // A message sent before the first connection waits for it.
  ASSERT_EQ(PublishMessage(Message{"/" + s.app + "/out/early", "early", true}), kRetSuccess);
  ASSERT_EQ(RegisterSubscribeHandler(s.app, 1, rec.Handler(), s.config), kRetSuccess);
  const std::string id = s.app + "_0";
  ASSERT_TRUE(Eventually([&] { return Connected(id); }, 10s));
  {
    Watcher w("127.0.0.1", broker.port(), broker.password());
    ASSERT_TRUE(w.Subscribe("/" + s.app + "/out/early"));
    auto m = w.NextOn("/" + s.app + "/out/early", 5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->to_string(), "early");
  }

  // Stop kills mosquitto outright. Persistence is off, so the restarted broker holds no retained
  // messages or subscriptions.
  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return ClientState(id) == kLost; }, 10s));
  EXPECT_TRUE(logs.WaitFor("[PROTOCOL V3]v3客户端与Broker断开连接, client id:" + id, 5s));
  EXPECT_TRUE(logs.WaitFor("MQTT服务断开，现在重连. opts = ", 5s));
  EXPECT_EQ(s.config.subscribe_topics[0]->state, kLost);
  EXPECT_EQ(logs.Count(broker.password()), 0u);

  // Published during the outage: kept in the queue.
  constexpr int kOutage = 50;
  for (int i = 0; i < kOutage; ++i) {
    ASSERT_EQ(PublishMessage(Message{"/" + s.app + "/out/q/" + std::to_string(i), std::to_string(i), true}),
              kRetSuccess);
  }
  // All 50 must still be queued, since there is no broker to send them to.
  ASSERT_TRUE(Eventually([&] { return QueueLength() >= size_t{kOutage}; }, 2s));

  ASSERT_TRUE(broker.Start());  // empty broker: no retained messages, no subscriptions
  ASSERT_TRUE(Eventually([&] { return Connected(id); }, 20s));
  ASSERT_TRUE(Eventually([&] { return s.config.subscribe_topics[0]->state == kConnected; }, 10s));

  Watcher w("127.0.0.1", broker.port(), broker.password());
  // The hello again (retained on the fresh broker).
  ASSERT_TRUE(w.Subscribe(s.state));
  auto hello = w.NextOn(s.state, 5s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->to_string(), R"({"state":"online"})");
  // Every queued message arrived (they are retained, so a late subscriber sees each).
  ASSERT_TRUE(Eventually([&] { return QueueLength() == 0; }, 5s));
  ASSERT_TRUE(w.Subscribe("/" + s.app + "/out/q/#"));
  std::set<std::string> got;
  // Stops at 50 distinct payloads or after 5 s of silence. The prefix check filters out messages
  // on other topics this watcher is subscribed to, such as the state topic.
  while (got.size() < size_t{kOutage}) {
    auto m = w.Next(5s);
    if (!m) break;
    if (m->get_topic().rfind("/" + s.app + "/out/q/", 0) == 0) got.insert(m->to_string());
  }
  EXPECT_EQ(got.size(), size_t{kOutage});
  // Subscribed again: a command reaches the handler.
  ASSERT_TRUE(w.Publish("/" + s.app + "/input/peer/PullVideoReq", "{}"));
  auto seen = rec.WaitNth(1, 5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->topic.primitive, "PullVideoReq");
  // Logged once per connection: the first connection and the reconnect after the restart.
  EXPECT_EQ(logs.Count("client:" + id + " is run now"), 2u);
}

}  // namespace
}  // namespace plomb::adapter::mqtt
