// Peers that try to make a connection hold memory, time or descriptors: each
// must be bounded, and must not slow anyone else down.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "test_handlers.h"
#include "platform/log/log.h"
#include "platform/rtmp/client.h"
#include "platform/rtmp/handshake.h"
#include "platform/rtmp/server.h"

namespace plomb::rtmp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

using testing::Keeping;
using testing::LogLines;

// A server whose connections get `config` (with a Keeping handler).
class Serving {
 public:
  explicit Serving(ConnConfig config = {}, ConnectionLimits limits = {}) : config_(std::move(config)) {
    config_.handler = handler;
    server = std::make_unique<Server>([this](const asio::ip::tcp::endpoint&) {
      ConnConfig c = config_;
      c.handler = handler;
      return c;
    }, 2);
    server->SetLimits(std::move(limits));
    EXPECT_TRUE(server->Listen("127.0.0.1", 0));
    done = std::async(std::launch::async, [this] { return server->Serve(); });
  }
  ~Serving() {
    (void)server->Close();
    done.wait();
    server.reset();
  }
  uint16_t Port() const { return server->Port(); }
  // Dials and connects peer; returns the server's side of it.
  std::shared_ptr<Conn> Connected(Client& peer) {
    EXPECT_TRUE(peer.Dial("127.0.0.1", Port()));
    EXPECT_TRUE(peer.Connect("x"));
    return handler->Take();
  }

  std::shared_ptr<Keeping> handler = std::make_shared<Keeping>();
  std::unique_ptr<Server> server;
  std::future<Status> done;

 private:
  ConnConfig config_;
};

// The chunk header of a message on chunk stream 3 whose body is still to come.
Bytes MessageStart(uint8_t type, uint32_t length) {
  return {0x03, 0, 0, 0, static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length), type, 0, 0, 0, 0};
}

TEST(HostilePeer, CommandOrDataMessageOverTheLimitEndsTheConnectionBeforeItsBodyArrives) {
  // 16 MiB of AMF0 nulls would decode into gigabytes of values.
  for (uint8_t type : {kCommandAMF0, kDataAMF0, kCommandAMF3}) {
    Serving srv;
    Client c;
    ASSERT_TRUE(c.Dial("127.0.0.1", srv.Port()));
    Bytes start = MessageStart(type, 0xFFFFFF);
    start.insert(start.end(), kDefaultChunkSize, 0x05);
    ASSERT_TRUE(c.SendRaw(start));
    EXPECT_TRUE(c.WaitClosed(5s)) << "message type " << int{type};
  }
}

TEST(HostilePeer, UnfinishedMessagesOverThePendingCapEndTheConnection) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> messages;  // chunk stream, announced length
    uint32_t sent_each;  // body bytes sent of each
  };
  const std::vector<Case> cases = {
      {"one message announced at 16 MiB", {{6, 0xFFFFFF}}, 1 << 20},
      {"three streams of 6 MiB, each half sent", {{4, 6u << 20}, {5, 6u << 20}, {6, 6u << 20}}, 3u << 20},
  };
  for (const auto& c : cases) {
    Serving srv;
    Client peer;
    ASSERT_TRUE(peer.Dial("127.0.0.1", srv.Port()));
    // One chunk can then carry a whole message, as the peer announces it.
    ASSERT_TRUE(peer.SetChunkSize(kMaxChunkSize));
    bool closed_early = false;
    for (const auto& [csid, length] : c.messages) {
      Bytes b = {static_cast<uint8_t>(csid), 0, 0, 0, static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), kVideo, 1, 0, 0, 0};
      b.resize(b.size() + c.sent_each, 0x27);
      if (!peer.SendRaw(b)) closed_early = true;  // refused while sending: fine
    }
    EXPECT_TRUE(closed_early || peer.WaitClosed(5s)) << c.name;
  }
}

// A raw TCP connection from `source`; -1 when it could not connect.
int RawConnect(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed fd within the time.
bool SeesClose(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

TEST(HostilePeer, ConnectionThatNeitherPublishesNorPlaysIsClosedAtTheStartDeadline) {
  ConnConfig config;
  config.start_timeout = 1500ms;
  Serving srv(config);
  struct Case {
    std::string name;
    std::function<void(Client&)> steps;
  };
  const std::vector<Case> cases = {
      {"bare TCP", [](Client&) {}},
      {"handshake only", [](Client&) {}},
      {"connected, stream created", [](Client& c) {
         ASSERT_TRUE(c.Connect("x"));
         ASSERT_TRUE(c.CreateStream());
       }},
  };
  for (const auto& c : cases) {
    Client peer;
    if (c.name == "bare TCP") {
      int fd = RawConnect("127.0.0.1", srv.Port());
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(SeesClose(fd, 5s)) << c.name;
      ::close(fd);
      continue;
    }
    ASSERT_TRUE(peer.Dial("127.0.0.1", srv.Port()));
    c.steps(peer);
    EXPECT_TRUE(peer.WaitClosed(5s)) << c.name;
  }
}

TEST(HostilePeer, PublisherIsClosedWhenItFallsSilentButNotWhileItSends) {
  ConnConfig config;
  config.idle_timeout = 1s;
  Serving srv(config);
  Client pub, player;
  ASSERT_TRUE(pub.Dial("127.0.0.1", srv.Port()));
  ASSERT_TRUE(pub.Connect("x"));
  auto sid = pub.CreateStream();
  ASSERT_TRUE(sid);
  ASSERT_TRUE(pub.Publish(*sid, "s"));
  ASSERT_TRUE(player.Dial("127.0.0.1", srv.Port()));
  ASSERT_TRUE(player.Connect("x"));
  ASSERT_TRUE(player.Play(*player.CreateStream(), "s"));
  // Sending for several idle periods keeps the publisher; a player that
  // only reads is never idle.
  Message a;
  a.csid = 4;
  a.type = kAudio;
  a.stream_id = *sid;
  a.payload = {0xAF, 1, 2};
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(pub.Send(a)) << i;
    std::this_thread::sleep_for(50ms);
  }
  Message ping;
  ping.csid = 2;
  ping.type = kUserControl;
  for (Client* c : {&pub, &player}) {
    ping.payload = UserControlPayload(kPingRequest, 7);
    ASSERT_TRUE(c->Send(ping));
    bool pong = false;
    while (!pong) {
      auto m = c->Read(3s);
      ASSERT_TRUE(m) << m.error().What();
      pong = m->type == kUserControl && m->payload == UserControlPayload(kPingResponse, 7);
    }
  }
  EXPECT_TRUE(pub.WaitClosed(5s));
}

// Writes up to `total` bytes in messages of `each` to a connection whose
// peer never reads; returns the bytes the connection took.
size_t Flood(Conn& c, size_t total, size_t each) {
  Bytes body(each, 0x42);
  size_t sent = 0;
  for (; sent < total; sent += each) {
    if (!c.Write(7, MessageHeader{kVideo, static_cast<uint32_t>(sent / each), 1}, {}, body, Conn::Limit::kUnbounded)) break;
  }
  return sent;
}

TEST(HostilePeer, QueueingForAPeerThatReadsNothingNeverCopiesWhatIsQueued) {
  ConnConfig config;
  config.max_queue_bytes = 64u << 20;
  config.stall_limit = 60s;
  Serving srv(config);
  Client peer;
  auto conn = srv.Connected(peer);
  ASSERT_TRUE(conn);
  constexpr size_t kTotal = 16u << 20;
  size_t allocated;
  {
    testing::AllocCount count;
    ASSERT_EQ(Flood(*conn, kTotal, 4096), kTotal);
    allocated = count.Total();
  }
  EXPECT_GT(conn->QueuedBytes(), 0u);
  EXPECT_LE(allocated, 3 * kTotal);
}

TEST(HostilePeer, PeerThatStopsReadingIsClosedEvenWhenNothingMoreIsWritten) {
  for (bool close_after_flush : {false, true}) {
    ConnConfig config;
    config.max_queue_bytes = 64u << 20;
    config.stall_limit = 300ms;
    Serving srv(config);
    Client peer;
    {
      auto conn = srv.Connected(peer);
      ASSERT_TRUE(conn);
      // Writes may be refused once the peer has been stuck for the limit.
      ASSERT_GT(Flood(*conn, 16u << 20, 64u << 10), 0u);
      if (close_after_flush) conn->CloseAfterFlush();
    }
    EXPECT_TRUE(Eventually([&] { return srv.server->ConnectionCount() == 0; }, 5s))
        << (close_after_flush ? "closing after flush" : "after the last write");
  }
}

// Whether the server answers an RTMP handshake on fd.
bool Handshakes(int fd) {
  auto c0c1 = ClientHandshakeStart();
  if (::send(fd, c0c1.data(), c0c1.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(c0c1.size())) return false;
  std::vector<uint8_t> s(1 + 2 * kHandshakeSize);
  size_t got = 0;
  while (got < s.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    ssize_t r = ::recv(fd, s.data() + got, s.size() - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

TEST(HostilePeer, ConnectionsBeyondTheCapsAreRefusedAtOnceAndLoggedOncePerBurst) {
  LogLines refusal_lines("refusing connection");
  ConnectionLimits limits;
  limits.max_connections = 16;
  limits.max_per_address = 4;
  Serving srv({}, limits);
  std::vector<int> kept;
  for (int i = 0; i < 4; ++i) {
    int fd = RawConnect("127.0.0.1", srv.Port());
    ASSERT_GE(fd, 0);
    kept.push_back(fd);
  }
  // 1,000 more from the same address, in bursts that fit our descriptors.
  int refused = 0;
  for (int burst = 0; burst < 5; ++burst) {
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
      int fd = RawConnect("127.0.0.1", srv.Port());
      if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) {
      refused += SeesClose(fd, 5s) ? 1 : 0;
      ::close(fd);
    }
    EXPECT_LE(srv.server->ConnectionCount(), 4u);
  }
  EXPECT_EQ(refused, 1000);
  // Another address is still served.
  int other = RawConnect("127.0.0.2", srv.Port());
  ASSERT_GE(other, 0);
  EXPECT_TRUE(Handshakes(other));
  ::close(other);
  for (int fd : kept) EXPECT_FALSE(SeesClose(fd, 0ms));
  EXPECT_GE(refusal_lines.Count(), 1);
  EXPECT_LE(refusal_lines.Count(), 10);
  for (int fd : kept) ::close(fd);
}

// The descriptor of the socket listening on port.
int ListenerFd(uint16_t port) {
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || !listening) continue;
    uint16_t p = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) : 0;
    if (p == port) found = fd;
  }
  ::closedir(d);
  return found;
}

TEST(HostilePeer, AnyAcceptErrorIsRetriedUntilTheListenerWorksAgain) {
  LogLines accept_errors("rtmp: accept");
  Serving srv;
  int fd = ListenerFd(srv.Port());
  ASSERT_GE(fd, 0);
  // A listener shut down fails every accept with EINVAL until it listens again.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  EXPECT_TRUE(Eventually([&] { return accept_errors.Count() > 0 || srv.done.wait_for(0s) == std::future_status::ready; }, 5s));
  EXPECT_NE(srv.done.wait_for(0s), std::future_status::ready) << "serving ended on an accept error";
  // Listening again may take another port (the shut-down socket gave its own up).
  ASSERT_EQ(::listen(fd, 16), 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Client c;
  auto dial = c.Dial("127.0.0.1", ntohs(a.sin_port));
  ASSERT_TRUE(dial) << dial.error().What();
  EXPECT_TRUE(c.Connect("x"));
}

}  // namespace
}  // namespace plomb::rtmp
