// The server side of the protocol over a real socket: handshake, connect
// answer, ping, acknowledgements and the handler contract.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "platform/rtmp/client.h"
#include "platform/rtmp/handshake.h"
#include "platform/rtmp/server.h"

namespace plomb::rtmp {
namespace {

using namespace std::chrono_literals;

// Counters are atomic because the callbacks run on server threads while the test thread reads
// them.
struct Counting : Handler {
  std::atomic<int> served{0}, closed{0}, audio{0};
  Status OnAudio(uint32_t, std::span<const uint8_t>) override {
    ++audio;
    return Ok();
  }
  void OnServe(const std::shared_ptr<Conn>&) override { ++served; }
  void OnClose() override { ++closed; }
};

// Every accepted connection gets a config carrying the shared Counting handler. Port 0 takes any
// free port, read back through Port(). Serve runs on its own thread until TearDown.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>([this](const asio::ip::tcp::endpoint&) {
      ConnConfig c;
      c.handler = handler;
      return c;
    }, 2);
    ASSERT_TRUE(server->Listen("127.0.0.1", 0));
    done = std::async(std::launch::async, [this] { return server->Serve(); });
  }
  // Close makes Serve return. The future is awaited before the server is destroyed, because the
  // serving thread still uses it until then.
  void TearDown() override {
    (void)server->Close();
    done.wait();
    server.reset();
  }
  std::shared_ptr<Counting> handler = std::make_shared<Counting>();
  std::unique_ptr<Server> server;
  std::future<Status> done;
};

TEST_F(ServerTest, HandshakeSendsZeroVersionBytesAndEchoesC1) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto c0c1 = ClientHandshakeStart();
  // Offset 5 is the first byte of C1's zero field. A non-zero value there must not stop the server
  // from answering.
  c0c1[5] = 9;  // a client version, as Flash players send
  ASSERT_EQ(::send(fd, c0c1.data(), c0c1.size(), 0), static_cast<ssize_t>(c0c1.size()));
  std::vector<uint8_t> s(1 + 2 * kHandshakeSize);
  size_t got = 0;
  while (got < s.size()) {
    ssize_t r = ::recv(fd, s.data() + got, s.size() - got, 0);
    ASSERT_GT(r, 0);
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  // S0 must be version 3, bytes 5..8 (S1's zero field) must be zero, and S2, which starts after S0
  // and S1, must repeat C1 byte for byte.
  EXPECT_EQ(s[0], 3);
  EXPECT_EQ((std::vector<uint8_t>(s.begin() + 5, s.begin() + 9)), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(std::equal(c0c1.begin() + 1, c0c1.end(), s.begin() + 1 + kHandshakeSize));
}

// The connect reply is exactly four messages in a fixed order; the loop reads four and then checks
// that order.
TEST_F(ServerTest, ConnectIsAnsweredWithWindowBandwidthStreamBeginAndResult) {
  Client c;
  ASSERT_TRUE(c.Dial("127.0.0.1", server->Port()));
  ASSERT_TRUE(c.SendCommand(3, 0, {amf0::Value::String("connect"), amf0::Value::Number(1),
                                   amf0::Value::Object({{"app", amf0::Value::String("x")}})}));
  std::vector<uint8_t> types;
  Message result;
  for (int i = 0; i < 4; ++i) {
    auto m = c.Read();
    ASSERT_TRUE(m) << m.error().What();
    types.push_back(m->type);
    if (m->type == kWindowAckSize) {
      // 2147483647 is 0x7FFFFFFF, the largest signed 32-bit window.
      EXPECT_EQ(ReadU32(m->payload), 2147483647u);
    }
    if (m->type == kSetPeerBandwidth) {
      // A Set Peer Bandwidth payload is a 4-byte window followed by a 1-byte limit type.
      EXPECT_EQ(m->payload.size(), 5u);
    }
    if (m->type == kUserControl) {
      EXPECT_EQ(m->payload, UserControlPayload(kStreamBegin, 0));
    }
    if (m->type == kCommandAMF0) result = *m;
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{kWindowAckSize, kSetPeerBandwidth, kUserControl, kCommandAMF0}));
  auto v = amf0::DecodeAll(result.payload);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at(0).string, "_result");
  EXPECT_EQ(v->at(1).number, 1);
  // Element 3 is the info object that follows the null at index 2.
  EXPECT_EQ(v->at(3).GetString("code"), "NetConnection.Connect.Success");
  EXPECT_EQ(v->at(3).GetString("description"), "Connection succeeded.");

  // createStream answers with the request's transaction id: _result, id, null, number.
  ASSERT_TRUE(c.SendCommand(3, 0, {amf0::Value::String("createStream"), amf0::Value::Number(7), amf0::Value::Null()}));
  auto cs = c.ReadCommand();
  ASSERT_TRUE(cs);
  // The reply must have four values: "_result", the echoed transaction id 7, null, and a numeric
  // stream id.
  ASSERT_EQ(cs->size(), 4u);
  EXPECT_EQ(cs->at(1).number, 7);
  EXPECT_EQ(cs->at(2).type, amf0::Type::kNull);
  EXPECT_EQ(cs->at(3).type, amf0::Type::kNumber);

  // A ping is answered.
  Message ping;
  ping.csid = 2;
  ping.type = kUserControl;
  ping.payload = UserControlPayload(kPingRequest, 1234);
  ASSERT_TRUE(c.Send(ping));
  auto pong = c.Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, UserControlPayload(kPingResponse, 1234));
}

// The peer announces a 1000-byte window, then sends a 1500-byte message of unknown type 99 to push
// the server's received count past it. The read loop skips other messages until an acknowledgement
// arrives. Its sequence number must be at least 1000, and the unknown type must not end the
// connection.
TEST_F(ServerTest, AcknowledgesOnceThePeersWindowIsRead) {
  Client c;
  ASSERT_TRUE(c.Dial("127.0.0.1", server->Port()));
  ASSERT_TRUE(c.Connect("x"));
  Message win;
  win.csid = 2;
  win.type = kWindowAckSize;
  win.payload = U32Payload(1000);
  ASSERT_TRUE(c.Send(win));
  Message junk;
  junk.csid = 9;
  junk.type = 99;
  junk.payload.assign(1500, 1);
  ASSERT_TRUE(c.Send(junk));
  for (;;) {
    auto m = c.Read();
    ASSERT_TRUE(m) << m.error().What();
    if (m->type != kAcknowledgement) continue;
    EXPECT_GE(ReadU32(m->payload), 1000u);
    break;
  }
}

TEST_F(ServerTest, MediaReachesTheHandlerOnlyOnAPublishingStreamAndCloseIsCalledOnce) {
  Client c;
  ASSERT_TRUE(c.Dial("127.0.0.1", server->Port()));
  ASSERT_TRUE(c.Connect("x"));
  auto sid = c.CreateStream();
  ASSERT_TRUE(sid);
  Message a;
  a.csid = 5;
  a.type = kAudio;
  a.stream_id = *sid;
  a.payload = {0xAF, 1, 2};
  // This audio arrives before publish and is dropped, so only the two later sends reach OnAudio.
  ASSERT_TRUE(c.Send(a));  // not publishing yet: dropped
  ASSERT_TRUE(c.Publish(*sid, "s"));
  ASSERT_TRUE(c.Send(a));
  ASSERT_TRUE(c.Send(a));
  c.Close();
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (handler->closed == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(handler->audio, 2);
  EXPECT_EQ(handler->served, 1);
  EXPECT_EQ(handler->closed, 1);
}

// createStream is sent without a prior connect, which must close the connection.
TEST_F(ServerTest, CommandsBeforeConnectEndTheConnection) {
  Client c;
  ASSERT_TRUE(c.Dial("127.0.0.1", server->Port()));
  ASSERT_TRUE(c.SendCommand(3, 0, {amf0::Value::String("createStream"), amf0::Value::Number(2), amf0::Value::Null()}));
  EXPECT_TRUE(c.WaitClosed(3s));
}

// Close before Serve must make Serve return at once with kErrServerClosed instead of blocking.
TEST(Server, CloseBeforeServeMakesServeReturnClosed) {
  Server s([](const asio::ip::tcp::endpoint&) { return ConnConfig{}; }, 1);
  ASSERT_TRUE(s.Listen("127.0.0.1", 0));
  ASSERT_TRUE(s.Close());
  auto r = s.Serve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), kErrServerClosed);
}

}  // namespace
}  // namespace plomb::rtmp
