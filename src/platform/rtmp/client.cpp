/*
 * Runs an RTMP client session over one blocking TCP socket. Dial resolves the host, connects and
 * performs the handshake. After that, Send and SendCommand chunk messages through writer_, while
 * RecvSome feeds received bytes to reader_ and queues every completed message in inbox_. Read
 * takes queued messages in arrival order, and ReadCommand pulls out the first AMF0 command while
 * leaving the rest queued. Connect, CreateStream, Publish and Play each send one command and wait
 * for its reply; CreateStream yields the stream id that Publish and Play take.
 */
#include "platform/rtmp/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/rtmp/handshake.h"

namespace plomb::rtmp {

namespace {
using Clock = std::chrono::steady_clock;

// The remaining time is recomputed on each pass, so EINTR retries do not extend the deadline. Any
// reported event, hangup and error included, counts as ready and leaves recv to find out.
// WaitClosed compares against the timeout text, so changing it changes that method.
Status WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("rtmp client: timed out");
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return Ok();
    if (r < 0 && errno != EINTR) return Failf("rtmp client: poll: {}", std::strerror(errno));
  }
}

// Loops until exactly n bytes arrive, with every wait sharing the one deadline; the peer closing
// first is an error.
Status ReadFull(int fd, uint8_t* p, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (auto s = WaitFd(fd, POLLIN, deadline); !s) return s;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r == 0) return Fail("rtmp client: connection closed");
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Failf("rtmp client: recv: {}", std::strerror(errno));
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return Ok();
}
}  // namespace

Client::~Client() { Close(); }

void Client::Close() {
  // Calling it again does nothing, since fd_ is reset to -1.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Client::Dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  Close();
  // Only the socket type is set, so the address family comes from the first result, the only one
  // tried.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  if (int e = ::getaddrinfo(host.c_str(), ps.c_str(), &hints, &res); e != 0) return Failf("rtmp client: resolve {}: {}", host, gai_strerror(e));
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return Failf("rtmp client: socket: {}", std::strerror(errno));
  }
  // connect blocks without the timeout; the handshake deadline is taken only after it returns.
  int r = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (r != 0) {
    int e = errno;
    ::close(fd);
    return Failf("rtmp client: connect: {}", std::strerror(e));
  }
  // fd_ is set before the handshake so SendRaw can use it; a failed handshake leaves the socket
  // open until Close or destruction.
  fd_ = fd;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto deadline = Clock::now() + timeout;
  auto c0c1 = ClientHandshakeStart();
  if (auto s = SendRaw(c0c1); !s) return s;
  // S0, S1 and S2 are read as one block of 1 + 2 * kHandshakeSize bytes and checked by
  // ClientHandshakeFinish, which yields C2.
  std::vector<uint8_t> s012(1 + 2 * kHandshakeSize);
  if (auto s = ReadFull(fd_, s012.data(), s012.size(), deadline); !s) return s;
  auto c2 = ClientHandshakeFinish(s012);
  if (!c2) return tl::unexpected(c2.error());
  return SendRaw(*c2);
}

Status Client::SendRaw(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return Fail("rtmp client: not connected");
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE; a
    // partial send resumes from off.
    ssize_t r = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Failf("rtmp client: send: {}", std::strerror(errno));
    }
    off += static_cast<size_t>(r);
  }
  return Ok();
}

Status Client::Send(const Message& m) {
  std::vector<uint8_t> out;
  // The writer compresses each header against the last message on the same chunk stream, so its
  // state stays right only if every send goes through writer_.
  writer_.Write(m, out);
  return SendRaw(out);
}

Status Client::SendCommand(uint32_t csid, uint32_t stream_id, const std::vector<amf0::Value>& values) {
  Message m;
  m.csid = csid;
  m.type = kCommandAMF0;
  m.stream_id = stream_id;
  // Values are encoded back to back into one payload; the timestamp stays 0.
  for (const auto& v : values) amf0::Encode(v, m.payload);
  return Send(m);
}

Status Client::SetChunkSize(uint32_t size) {
  Message m;
  m.csid = 2;
  m.type = kSetChunkSize;
  m.payload = U32Payload(size);
  // If sending fails, the writer keeps its old size.
  if (auto s = Send(m); !s) return s;
  writer_.SetChunkSize(size);
  return Ok();
}

Status Client::RecvSome(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return Fail("rtmp client: not connected");
  if (auto s = WaitFd(fd_, POLLIN, Clock::now() + timeout); !s) return s;
  // Each call does one recv of up to 64 KiB, which may complete no message, one or several, all
  // appended to inbox_ in order. A reader error is permanent for this connection.
  uint8_t buf[65536];
  ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
  if (r == 0) return Fail("rtmp client: connection closed");
  if (r < 0) {
    // EINTR and EAGAIN count as success with nothing read, so callers keep looping on their own
    // deadline.
    if (errno == EINTR || errno == EAGAIN) return Ok();
    return Failf("rtmp client: recv: {}", std::strerror(errno));
  }
  return reader_.Feed(std::span<const uint8_t>(buf, static_cast<size_t>(r)), [this](Message& m) -> Status {
    inbox_.push_back(std::move(m));
    return Ok();
  });
}

Result<Message> Client::Read(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Messages of every type come out here in arrival order, including control messages and commands
  // that ReadCommand has not taken.
  while (inbox_.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail("rtmp client: timed out");
    if (auto s = RecvSome(left); !s) return tl::unexpected(s.error());
  }
  Message m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

Result<std::vector<amf0::Value>> Client::ReadCommand(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The first AMF0 command in the queue is removed even when it fails to decode; every other
    // message stays queued in place.
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (it->type != kCommandAMF0) continue;
      auto v = amf0::DecodeAll(it->payload);
      inbox_.erase(it);
      if (!v) return tl::unexpected(v.error());
      return v;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail("rtmp client: timed out");
    if (auto s = RecvSome(left); !s) return tl::unexpected(s.error());
  }
}

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto s = RecvSome(left);
    // Returns true on any failure but the timeout: the peer closing, a poll or recv error, or a
    // chunk error in bytes received meanwhile. Messages that arrive meanwhile are queued, not
    // dropped.
    if (!s) return s.error().Message() != "rtmp client: timed out";
  }
}

Status Client::Connect(const std::string& app) {
  // Transaction ids come from a per-client counter. Replies are not matched against them, so the
  // first command to arrive is taken as the answer.
  double tid = next_tid_++;
  auto obj = amf0::Value::Object({{"app", amf0::Value::String(app)},
                                  {"type", amf0::Value::String("nonprivate")},
                                  {"flashVer", amf0::Value::String("FMLE/3.0 (compatible; plomb)")},
                                  {"tcUrl", amf0::Value::String("rtmp://localhost/" + app)}});
  if (auto s = SendCommand(3, 0, {amf0::Value::String("connect"), amf0::Value::Number(tid), obj}); !s) return s;
  auto v = ReadCommand();
  if (!v) return tl::unexpected(v.error());
  // A reply whose first value is not the string _result is a refusal; its description comes from
  // the fourth value, the info object, when there is one.
  if (v->empty() || v->at(0).string != "_result") {
    std::string desc = v->size() > 3 ? v->at(3).GetString("description") : "";
    return Failf("rtmp client: connect refused: {}", desc);
  }
  return Ok();
}

Result<uint32_t> Client::CreateStream() {
  double tid = next_tid_++;
  if (auto s = SendCommand(3, 0, {amf0::Value::String("createStream"), amf0::Value::Number(tid), amf0::Value::Null()}); !s)
    return tl::unexpected(s.error());
  auto v = ReadCommand();
  if (!v) return tl::unexpected(v.error());
  // The new message stream id is the fourth value, a number, converted to an unsigned 32-bit id.
  if (v->size() < 4 || v->at(0).string != "_result" || v->at(3).type != amf0::Type::kNumber)
    return Fail("rtmp client: createStream refused");
  return static_cast<uint32_t>(v->at(3).number);
}

Result<std::vector<amf0::Value>> Client::AwaitStatus(uint32_t, const std::string& ok_code) {
  for (;;) {
    auto v = ReadCommand();
    if (!v) return v;
    // Commands other than onStatus, or with fewer than four values, are skipped. The first
    // onStatus decides: it succeeds only when its info code equals ok_code, and otherwise fails
    // with that code as the message.
    if (v->empty() || v->at(0).string != "onStatus" || v->size() < 4) continue;
    std::string code = v->at(3).GetString("code");
    if (code == ok_code) return v;
    return Failf("rtmp client: {}", code);
  }
}

Status Client::Publish(uint32_t stream_id, const std::string& name) {
  // Sent on chunk stream 4 of the given message stream with transaction id 0 and publishing type
  // live.
  if (auto s = SendCommand(4, stream_id, {amf0::Value::String("publish"), amf0::Value::Number(0), amf0::Value::Null(),
                                          amf0::Value::String(name), amf0::Value::String("live")}); !s)
    return s;
  auto v = AwaitStatus(stream_id, "NetStream.Publish.Start");
  if (!v) return tl::unexpected(v.error());
  return Ok();
}

Status Client::Play(uint32_t stream_id, const std::string& name) {
  if (auto s = SendCommand(4, stream_id, {amf0::Value::String("play"), amf0::Value::Number(0), amf0::Value::Null(),
                                          amf0::Value::String(name), amf0::Value::Number(-2)}); !s)
    return s;
  auto v = AwaitStatus(stream_id, "NetStream.Play.Start");
  if (!v) return tl::unexpected(v.error());
  return Ok();
}

}  // namespace plomb::rtmp
