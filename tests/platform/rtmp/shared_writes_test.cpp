// What a connection queues reaches its peer as the very bytes that chunking
// each message for that peer alone gives: also when chunks are shared between
// connections, through header compression, other chunk sizes, held (batched)
// writes, extended timestamps, and for a peer that reads late or whose capped
// queue refuses writes.

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/rtmp/client.h"
#include "platform/rtmp/server.h"
#include "test_handlers.h"

namespace plomb::rtmp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testing::Keeping;

struct PeerSetup {
  uint32_t chunk_size;
  uint32_t ts_offset;  // its timestamps are the stream's plus this
  size_t max_queue_bytes;
  bool slow;  // reads nothing until one of its writes has been refused
};

// Everything the peer receives until the server closes the connection.
Bytes ReadToEnd(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes all;
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    all.insert(all.end(), buf, buf + r);
  }
  return all;
}

// A server on 127.0.0.1 whose connections get the config of their turn
// (the last one for all later connections), closed when it goes.
class Serving {
 public:
  explicit Serving(std::vector<ConnConfig> configs)
      : configs_(std::move(configs)),
        server_([this](const asio::ip::tcp::endpoint&) {
          ConnConfig c = configs_[std::min(accepted_++, configs_.size() - 1)];
          c.handler = handler;
          return c;
        }, 2) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    done_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Serving() {
    (void)server_.Close();
    done_.wait();
  }
  // Dials and connects peer; returns the server's side of it.
  std::shared_ptr<Conn> Connected(Client& peer) {
    EXPECT_TRUE(peer.Dial("127.0.0.1", server_.Port()));
    EXPECT_TRUE(peer.Connect("x"));
    return handler->Take();
  }

  std::shared_ptr<Keeping> handler = std::make_shared<Keeping>();

 private:
  std::vector<ConnConfig> configs_;
  std::atomic<size_t> accepted_{0};
  Server server_;
  std::future<Status> done_;
};

TEST(SlowPeer, PeerThatReadsOnlyAfterTheCloseGetsEverythingQueuedIntact) {
  ConnConfig config;
  config.max_queue_bytes = 64u << 20;
  config.stall_limit = 60s;
  Serving srv({config});
  Client peer;
  auto conn = srv.Connected(peer);
  ASSERT_TRUE(conn);
  // Far more than the socket buffers hold, so the connection's own queue
  // waits for the peer and is written by the strand once it reads.
  Bytes want;
  ChunkWriter whole;
  std::mt19937 rng(3);
  for (uint32_t i = 0; i < 400; ++i) {
    Bytes payload(40000);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(conn->Write(6, MessageHeader{kVideo, 40 * i, 1}, payload, {}, Conn::Limit::kUnbounded));
    whole.Write(6, MessageHeader{kVideo, 40 * i, 1}, payload, {}, want);
  }
  ASSERT_GT(conn->QueuedBytes(), 0u);
  conn->CloseAfterFlush();
  const Bytes got = ReadToEnd(peer.fd());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(SharedWrites, EveryPeerGetsTheBytesOfItsOwnWholeWritesIncludingASlowPeerWithACappedQueue) {
  const std::vector<PeerSetup> setups = {
      {128, 0, 32u << 20, false}, {4096, 7, 32u << 20, false}, {128, 0, 256u << 10, true}};
  std::vector<ConnConfig> configs;
  for (const auto& s : setups) {
    ConnConfig c;
    c.chunk_size = s.chunk_size;
    c.max_queue_bytes = s.max_queue_bytes;
    c.stall_limit = 60s;
    configs.push_back(c);
  }
  Serving srv(configs);

  struct Peer {
    Client client;
    std::shared_ptr<Conn> conn;
    std::vector<Message> accepted;  // in the order written
    bool refused = false;
    std::future<Bytes> received;
  };
  std::vector<Peer> peers(setups.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    peers[i].conn = srv.Connected(peers[i].client);
    ASSERT_TRUE(peers[i].conn);
    const int fd = peers[i].client.fd();
    if (!setups[i].slow) peers[i].received = std::async(std::launch::async, [fd] { return ReadToEnd(fd); });
  }

  // A stream of video (large: shared), audio (small, held for a batch) and
  // metadata, with a step back in time and a jump that needs the extended
  // timestamp; it goes on until the slow peer has been refused for a while.
  uint32_t ts = 1000;
  size_t refused_at = 0;
  for (size_t k = 0; k < 20000 && (refused_at == 0 || k < refused_at + 60); ++k) {
    Message m;
    Conn::Urgency urgency = Conn::Urgency::kNow;
    Conn::Limit limit = Conn::Limit::kBounded;
    bool share = true;
    if (k % 50 == 49) {
      m.csid = 8;
      m.type = kDataAMF0;
      m.payload.assign(300, static_cast<uint8_t>(k));
      limit = Conn::Limit::kUnbounded;
      share = false;
    } else if (k % 3 == 0) {
      m.csid = 6;
      m.type = kVideo;
      ts += 40;
      m.payload.assign(k % 75 == 0 ? 60000 : 18000 + k % 7, static_cast<uint8_t>(k));
    } else {
      m.csid = 5;
      m.type = kAudio;
      ts += 13;
      m.payload.assign(200, static_cast<uint8_t>(k));
      urgency = Conn::Urgency::kLater;
    }
    if (k == 20) ts -= 5000;
    if (k == 30) ts += 0x01000000;
    m.payload[0] = static_cast<uint8_t>(k >> 8);
    SharedChunks chunks;
    const std::span<const uint8_t> head = std::span(m.payload).first(2);
    const std::span<const uint8_t> body = std::span(m.payload).subspan(2);
    for (size_t i = 0; i < peers.size(); ++i) {
      Message own = m;
      own.stream_id = 1;
      own.timestamp = ts + setups[i].ts_offset;
      auto s = peers[i].conn->Write(own.csid, MessageHeader{own.type, own.timestamp, own.stream_id}, head, body,
                                    limit, urgency, share ? &chunks : nullptr);
      if (s) {
        peers[i].accepted.push_back(std::move(own));
      } else {
        ASSERT_EQ(s.error().Message(), kErrBehind);
        peers[i].refused = true;
        if (setups[i].slow && refused_at == 0) refused_at = k;
      }
      // The cap counts payload bytes; chunk headers come on top.
      EXPECT_LE(peers[i].conn->QueuedBytes(), setups[i].max_queue_bytes + 1024);
    }
  }
  ASSERT_GT(refused_at, 0u) << "the slow peer was never refused";

  for (size_t i = 0; i < peers.size(); ++i) {
    peers[i].conn->CloseAfterFlush();
    if (setups[i].slow) {
      const int fd = peers[i].client.fd();
      peers[i].received = std::async(std::launch::async, [fd] { return ReadToEnd(fd); });
    }
  }
  for (size_t i = 0; i < peers.size(); ++i) {
    const Bytes got = peers[i].received.get();
    ChunkWriter whole;
    whole.SetChunkSize(setups[i].chunk_size);
    Bytes want;
    for (const auto& m : peers[i].accepted) whole.Write(m, want);
    EXPECT_EQ(peers[i].refused, setups[i].slow) << "peer " << i;
    EXPECT_GT(peers[i].accepted.size(), 40u) << "peer " << i;
    ASSERT_EQ(got.size(), want.size()) << "peer " << i;
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(diff.first == got.end()) << "peer " << i << " differs at byte " << (diff.first - got.begin());
  }
}

}  // namespace
}  // namespace plomb::rtmp
