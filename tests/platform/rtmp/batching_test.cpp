// Writes that may wait for a batch: they go out, in order, with the next
// write that goes now, when the connection closes after a flush, or once the
// oldest has waited the batch delay.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/rtmp/client.h"
#include "platform/rtmp/server.h"
#include "test_handlers.h"

namespace plomb::rtmp {
namespace {

using namespace std::chrono_literals;

using testing::Keeping;

class Batching : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds delay) {
    server = std::make_unique<Server>([this, delay](const asio::ip::tcp::endpoint&) {
      ConnConfig c;
      c.handler = handler;
      c.batch_delay = delay;
      return c;
    }, 2);
    ASSERT_TRUE(server->Listen("127.0.0.1", 0));
    done = std::async(std::launch::async, [this] { return server->Serve(); });
    ASSERT_TRUE(peer.Dial("127.0.0.1", server->Port()));
    ASSERT_TRUE(peer.Connect("x"));
    conn = handler->Take();
    ASSERT_TRUE(conn);
  }
  void TearDown() override {
    conn.reset();
    if (!server) return;
    (void)server->Close();
    done.wait();
  }
  void Audio(uint32_t ts) {
    uint8_t b[3] = {0xAF, 1, static_cast<uint8_t>(ts)};
    ASSERT_TRUE(conn->Write(5, MessageHeader{kAudio, ts, 1}, b, {}, Conn::Limit::kBounded, Conn::Urgency::kLater));
  }
  // The timestamps of the next n media messages the peer reads.
  std::vector<uint32_t> Next(size_t n) {
    std::vector<uint32_t> ts;
    while (ts.size() < n) {
      auto m = peer.Read(5s);
      if (!m) break;
      if (m->type == kAudio || m->type == kVideo) ts.push_back(m->timestamp);
    }
    return ts;
  }

  std::shared_ptr<Keeping> handler = std::make_shared<Keeping>();
  std::unique_ptr<Server> server;
  std::future<Status> done;
  Client peer;
  std::shared_ptr<Conn> conn;
};

TEST_F(Batching, HeldWritesGoOutInOrderWithTheNextWriteThatGoesNow) {
  Start(1h);
  for (uint32_t ts : {10, 20, 30}) Audio(ts);
  auto early = peer.Read(300ms);
  while (early && early->type != kAudio) early = peer.Read(300ms);
  EXPECT_FALSE(early) << "held audio went out alone";
  uint8_t v[2] = {0x27, 1};
  ASSERT_TRUE(conn->Write(6, MessageHeader{kVideo, 40, 1}, v, {}, Conn::Limit::kBounded));
  EXPECT_EQ(Next(4), (std::vector<uint32_t>{10, 20, 30, 40}));
  Audio(50);
  conn->CloseAfterFlush();
  EXPECT_EQ(Next(1), (std::vector<uint32_t>{50})) << "closing sends what was held";
  EXPECT_TRUE(peer.WaitClosed(5s));
}

TEST_F(Batching, HeldWritesGoOutInOrderOnFlush) {
  Start(1h);
  for (uint32_t ts : {10, 20, 30}) Audio(ts);
  conn->Flush();
  EXPECT_EQ(Next(3), (std::vector<uint32_t>{10, 20, 30}));
}

TEST_F(Batching, HeldWritesGoOutOnceTheOldestHasWaitedTheDelay) {
  Start(0ms);
  for (uint32_t ts : {10, 20}) Audio(ts);
  EXPECT_EQ(Next(2), (std::vector<uint32_t>{10, 20}));
}

// Counts the silences of the publisher it serves.
struct QuietCounting : Handler {
  std::atomic<int> quiet{0};
  void OnQuiet() override { ++quiet; }
};

TEST(PublisherSilence, PublisherThatFallsQuietIsReportedOncePerSilence) {
  auto handler = std::make_shared<QuietCounting>();
  Server server([&](const asio::ip::tcp::endpoint&) {
    ConnConfig c;
    c.handler = handler;
    c.quiet_after = 50ms;
    return c;
  }, 2);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  auto done = std::async(std::launch::async, [&] { return server.Serve(); });
  struct Closing {
    Server& server;
    ~Closing() { (void)server.Close(); }
  } closing{server};
  auto eventually = [](auto cond) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  };
  Client pub;
  ASSERT_TRUE(pub.Dial("127.0.0.1", server.Port()));
  ASSERT_TRUE(pub.Connect("x"));
  auto sid = pub.CreateStream();
  ASSERT_TRUE(sid);
  ASSERT_TRUE(pub.Publish(*sid, "s"));
  auto audio = [&](uint32_t ts) {
    Message m;
    m.csid = 4;
    m.type = kAudio;
    m.stream_id = *sid;
    m.timestamp = ts;
    m.payload = {0xAF, 1, 0};
    return pub.Send(m);
  };
  // The silence that follows the publish itself is the first one; waiting
  // for it keeps the count exact however late this thread gets to send.
  ASSERT_TRUE(eventually([&] { return handler->quiet == 1; }));
  // Ten times the limit of more silence is still the same silence.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(handler->quiet, 1);
  ASSERT_TRUE(audio(10));
  EXPECT_TRUE(eventually([&] { return handler->quiet == 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(handler->quiet, 2);
  ASSERT_TRUE(audio(20));
  EXPECT_TRUE(eventually([&] { return handler->quiet == 3; }));
}

}  // namespace
}  // namespace plomb::rtmp
