/*
 * Serves one accepted RTMP connection on the server side. It runs the handshake, splits incoming
 * bytes into messages, answers protocol control and the connect, createStream, publish and play
 * commands itself, and passes media, data and other commands to the configured Handler. Reads,
 * timers and closing run on one strand, while Write may be called from any thread under mu_. When
 * nothing is in flight, Write sends directly with a nonblocking sendmsg; otherwise it appends to
 * queue_, which DoWrite and OnWritten drain on the strand with one gathering write at a time.
 * Finish notifies the handler once, then closes the socket either at once or after queued output
 * drains.
 */
#include "platform/rtmp/conn.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/rtmp/handshake.h"

namespace plomb::rtmp {

namespace {

// Process-wide counter that gives each Conn a distinct id for log lines; it is atomic so
// connections constructed concurrently still get different ids.
std::atomic<uint64_t> g_next_id{1};
// Shorter messages are copied into the connection's own output: that costs
// less than a reference to shared chunks and keeps small messages together.
constexpr size_t kShareFrom = 1024;

// Builds the info object carried by onStatus, _result and _error replies, with its level, code and
// description properties in that order.
amf0::Value StatusObject(const std::string& level, const std::string& code, const std::string& description) {
  return amf0::Value::Object({{"level", amf0::Value::String(level)},
                              {"code", amf0::Value::String(code)},
                              {"description", amf0::Value::String(description)}});
}

// Returns the i-th decoded value as a string, or an empty string when it is absent or of another
// type, so a missing stream name reaches the handler as "".
std::string ArgString(const std::vector<amf0::Value>& v, size_t i) {
  return i < v.size() && v[i].IsString() ? v[i].string : std::string();
}
// Number counterpart of ArgString with a caller-chosen fallback; the transaction id falls back to
// 0 and the play start to -2.
double ArgNumber(const std::vector<amf0::Value>& v, size_t i, double def) {
  return i < v.size() && v[i].type == amf0::Type::kNumber ? v[i].number : def;
}

}  // namespace

std::string ToText(const ConnectCommand& c) {
  return fmt::format("ConnectCommand{{App:{} FlashVer:{} TCURL:{} Type:{} ObjectEncoding:{}}}", c.app,
                     c.flash_ver, c.tc_url, c.type, c.object_encoding);
}
std::string ToText(const PublishCommand& c) {
  return fmt::format("PublishCommand{{PublishingName:{} PublishingType:{}}}", c.publishing_name,
                     c.publishing_type);
}
std::string ToText(const PlayCommand& c) {
  return fmt::format("PlayCommand{{StreamName:{} Start:{}}}", c.stream_name, c.start);
}

// All three timers run on the strand, so their handlers never run concurrently with read handlers
// or Finish.
Conn::Conn(asio::ip::tcp::socket socket, ConnConfig config)
    : socket_(std::move(socket)),
      strand_(asio::make_strand(socket_.get_executor())),
      deadline_timer_(strand_),
      stall_timer_(strand_),
      quiet_timer_(strand_),
      config_(std::move(config)),
      id_(g_next_id++) {
  boost::system::error_code ec;
  // Taking the error_code form means a peer that has already disconnected leaves remote_
  // default-constructed instead of throwing from the constructor.
  remote_ = socket_.remote_endpoint(ec);
  // Peers of the dual-stack listener show as IPv4 where they are.
  if (remote_.address().is_v6() && remote_.address().to_v6().is_v4_mapped()) {
    remote_.address(asio::ip::make_address_v4(asio::ip::v4_mapped, remote_.address().to_v6()));
  }
  // Disabling Nagle lets small control and command replies leave at once; a failure is ignored.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // A default Handler is substituted so every later config_.handler dereference has an object.
  if (!config_.handler) config_.handler = std::make_shared<Handler>();
  // Raises any configured read buffer below 512 bytes to 512.
  if (config_.read_buffer_size < 512) config_.read_buffer_size = 512;
  reader_.SetLimits(config_.max_pending_bytes, config_.max_command_bytes);
  // All three clocks start at acceptance, so the start deadline and the first stall measurement
  // count from here.
  accepted_at_ = last_read_ = last_progress_ = std::chrono::steady_clock::now();
}

Conn::~Conn() {
  boost::system::error_code ec;
  // Closes the socket if CloseSocket has not already done so; the error is ignored.
  socket_.close(ec);
}

void Conn::Start() {
  // Start must be called once the Conn is owned by a shared_ptr, because shared_from_this keeps it
  // alive while the posted work runs. The deadline is armed before the first read, so a peer that
  // never completes the handshake is cut off at start_timeout.
  asio::dispatch(strand_, [self = shared_from_this()] {
    log::Debug("rtmp: connection {} from {}", self->id_, fmt::format("{}", self->remote_.address().to_string()));
    self->ArmDeadline();
    self->ReadHandshake();
  });
}

void Conn::ReadHandshake() {
  auto self = shared_from_this();
  // The first read takes the one version byte plus the peer's first handshake block; the reply is
  // built from these bytes and written back, and then the peer's final block of kHandshakeSize
  // bytes is read.
  read_buf_.assign(1 + kHandshakeSize, 0);
  asio::async_read(socket_, asio::buffer(read_buf_), asio::bind_executor(strand_, [self](const boost::system::error_code& ec, size_t) {
    if (ec) return self->Finish("handshake: " + ec.message(), false);
    auto reply = ServerHandshakeReply(self->read_buf_);
    if (!reply) {
      log::Error("rtmp: connection {} ended: {}", self->id_, reply.error());
      return self->Finish(reply.error().What(), false);
    }
    // The reply is moved into a shared_ptr captured by the write handler, so the buffer outlives
    // async_write.
    auto out = std::make_shared<std::vector<uint8_t>>(std::move(*reply));
    asio::async_write(self->socket_, asio::buffer(*out), asio::bind_executor(self->strand_, [self, out](const boost::system::error_code& ec2, size_t) {
      if (ec2) return self->Finish("handshake: " + ec2.message(), false);
      self->read_buf_.assign(kHandshakeSize, 0);
      asio::async_read(self->socket_, asio::buffer(self->read_buf_), asio::bind_executor(self->strand_, [self](const boost::system::error_code& ec3, size_t) {
        if (ec3) return self->Finish("handshake: " + ec3.message(), false);
        // A deadline or Close may have finished the connection while the last read waited, and
        // then OnServe must not run.
        if (self->finished_) return;
        // served_ lets the start deadline tell "handshake timed out" apart from "no publish or
        // play in time".
        self->served_ = true;
        self->config_.handler->OnServe(self);
        // From here on, the buffer is resized to read_buffer_size and reused by every read.
        self->read_buf_.assign(self->config_.read_buffer_size, 0);
        self->ReadLoop();
      }));
    }));
  }));
}

void Conn::ReadLoop() {
  if (finished_) return;
  auto self = shared_from_this();
  // Only one read is outstanding at a time; each completion re-arms the loop until finished_ is
  // set.
  socket_.async_read_some(asio::buffer(read_buf_), asio::bind_executor(strand_, [self](const boost::system::error_code& ec, size_t n) {
    if (self->finished_) return;
    if (ec) return self->Finish(ec == asio::error::eof ? "closed by peer" : ec.message(), false);
    self->last_read_ = std::chrono::steady_clock::now();
    auto s = self->OnBytes(std::span<const uint8_t>(self->read_buf_.data(), n));
    if (!s) {
      log::Error("rtmp: connection {} from {} ended: {}", self->id_, self->remote_.address().to_string(), s.error());
      // Protocol and handler errors finish with flush set, so a reply already queued, such as
      // _error or Publish.Failed, still reaches the peer before the close.
      return self->Finish(s.error().What(), true);
    }
    // The quiet watch starts on the first read after publishing begins; quiet_watched_ keeps reads
    // from stacking timers.
    if (self->phase_ == Phase::kPublishing && self->config_.quiet_after.count() > 0 && !self->quiet_watched_) {
      self->WatchQuiet();
    }
    self->ReadLoop();
  }));
}

Status Conn::OnBytes(std::span<const uint8_t> data) {
  // The callback runs once per complete message. After Finish, the remaining messages of the same
  // feed are skipped.
  auto s = reader_.Feed(data, [this](Message& m) -> Status {
    if (finished_) return Ok();
    return OnMessage(m);
  });
  if (!s) return s;
  const uint64_t read = reader_.BytesRead();
  // Acknowledges once the bytes read since the last acknowledgement reach the peer's window. For
  // example, with a window of 2,500,000 and last_ack_ at 0, reaching 2,600,000 sends 2,600,000,
  // and the next acknowledgement comes at 5,100,000. The value sent is truncated to 32 bits.
  if (peer_window_ > 0 && read - last_ack_ >= peer_window_) {
    last_ack_ = read;
    WriteControl(kAcknowledgement, U32Payload(static_cast<uint32_t>(read)));
  }
  return Ok();
}

Status Conn::OnMessage(Message& m) {
  Handler& h = *config_.handler;
  switch (m.type) {
    case kSetChunkSize:
    case kAbort:
    case kAcknowledgement:
    case kSetPeerBandwidth:
      return Ok();  // chunk size and abort were applied by the reader
    case kWindowAckSize:
      peer_window_ = ReadU32(m.payload);
      return Ok();
    case kUserControl:
      // The payload holds a two-byte big-endian event type and a four-byte value, hence at least 6
      // bytes. A ping request is answered by echoing that value.
      if (m.payload.size() >= 6 && ((m.payload[0] << 8) | m.payload[1]) == kPingRequest) {
        WriteControl(kUserControl, UserControlPayload(kPingResponse, ReadU32(std::span(m.payload).subspan(2))));
      }
      return Ok();
    case kAudio:
      // Media counts only on a stream this connection is publishing; anything else is reported to
      // the handler as unknown.
      if (!publishing_.contains(m.stream_id)) return h.OnUnknownMessage(m);
      return h.OnAudio(m.timestamp, m.payload);
    case kVideo:
      if (!publishing_.contains(m.stream_id)) return h.OnUnknownMessage(m);
      return h.OnVideo(m.timestamp, m.payload);
    case kDataAMF0:
      return OnData(m, m.payload);
    case kDataAMF3:
      // AMF3 data and command messages carry one leading byte that is skipped before AMF0
      // decoding. An empty data message goes to the handler, while an empty command ends the
      // connection.
      if (m.payload.empty()) return h.OnUnknownMessage(m);
      return OnData(m, std::span<const uint8_t>(m.payload).subspan(1));
    case kCommandAMF0:
      return OnCommand(m, m.payload);
    case kCommandAMF3:
      if (m.payload.empty()) return Fail("rtmp: empty AMF3 command");
      return OnCommand(m, std::span<const uint8_t>(m.payload).subspan(1));
    default:
      return h.OnUnknownMessage(m);
  }
}

Status Conn::OnData(const Message& m, std::span<const uint8_t> amf) {
  amf0::Decoder d(amf);
  auto name = d.Next();
  // A missing or non-string name reaches the handler with an empty name.
  if (!name || !name->IsString()) return config_.handler->OnUnknownDataMessage("", m);
  if (name->string == "@setDataFrame" && publishing_.contains(m.stream_id)) {
    // The rest of the payload after the name is passed undecoded.
    return config_.handler->OnSetDataFrame(m.timestamp, d.Rest());
  }
  return config_.handler->OnUnknownDataMessage(name->string, m);
}

Status Conn::OnCommand(const Message& m, std::span<const uint8_t> amf) {
  // Layout: v[0] is the name, v[1] the transaction id (0 when absent), v[2] the command object,
  // and arguments start at v[3]. Replies echo the transaction id, so the client can match a
  // _result to its request.
  auto decoded = amf0::DecodeAll(amf);
  if (!decoded) return FailWrap("rtmp: bad command: ", decoded.error());
  const std::vector<amf0::Value>& v = *decoded;
  if (v.empty() || !v[0].IsString()) return Fail("rtmp: command without a name");
  const std::string& name = v[0].string;
  const double tid = ArgNumber(v, 1, 0);
  const size_t a = 3;  // first argument after the command object
  Handler& h = *config_.handler;

  if (name == "connect") {
    if (connected_) return Fail("rtmp: second connect");
    ConnectCommand cmd;
    // The fields are filled only when v[2] is object-like; otherwise cmd keeps its defaults.
    if (v.size() > 2 && v[2].IsObjectLike()) {
      cmd.object = v[2];
      cmd.app = v[2].GetString("app");
      cmd.flash_ver = v[2].GetString("flashVer");
      cmd.tc_url = v[2].GetString("tcUrl");
      cmd.type = v[2].GetString("type");
      if (const auto* e = v[2].Get("objectEncoding"); e && e->type == amf0::Type::kNumber) cmd.object_encoding = e->number;
    }
    if (auto s = h.OnConnect(m.timestamp, cmd); !s) {
      // The _error reply is queued before the failure returns; since the failure reaches Finish
      // with flush set, the reply is sent before the socket closes.
      WriteCommand(0, {amf0::Value::String("_error"), amf0::Value::Number(tid), amf0::Value::Null(),
                       StatusObject("error", "NetConnection.Connect.Failed", "Connection failed.")});
      return FailWrap("rtmp: connect refused: ", s.error());
    }
    connected_ = true;
    WriteControl(kWindowAckSize, U32Payload(config_.window_ack_size));
    WriteControl(kSetPeerBandwidth, PeerBandwidthPayload(config_.peer_bandwidth, config_.peer_bandwidth_limit_type));
    WriteControl(kUserControl, UserControlPayload(kStreamBegin, 0));
    // The SetChunkSize message is chunked at the old size before the writer switches, because the
    // peer reads it at the old size. The lock spans both steps, so no other thread's message is
    // written in between.
    if (config_.chunk_size != kDefaultChunkSize) {
      std::lock_guard lock(mu_);
      auto p = U32Payload(config_.chunk_size);
      (void)WriteLocked(kControlChunkStream, MessageHeader{kSetChunkSize, 0, 0}, p, {}, Limit::kUnbounded, false);
      writer_.SetChunkSize(config_.chunk_size);
    }
    amf0::Value props = amf0::Value::Object({{"fmsVer", amf0::Value::String("FMS/3,0,1,123")},
                                             {"capabilities", amf0::Value::Number(31)}});
    amf0::Value info = StatusObject("status", "NetConnection.Connect.Success", "Connection succeeded.");
    // objectEncoding echoes the request's value, or ConnectCommand's default when the client sent
    // none.
    info.props.emplace_back("objectEncoding", amf0::Value::Number(cmd.object_encoding));
    WriteCommand(0, {amf0::Value::String("_result"), amf0::Value::Number(tid), props, info});
    return Ok();
  }
  // Every command other than connect requires a successful connect first.
  if (!connected_) return Failf("rtmp: command \"{}\" before connect", name);

  if (name == "createStream") {
    if (auto s = h.OnCreateStream(m.timestamp, CreateStreamCommand{}); !s) {
      WriteCommand(0, {amf0::Value::String("_error"), amf0::Value::Number(tid), amf0::Value::Null(),
                       StatusObject("error", "NetConnection.Call.Failed", "Create stream failed.")});
      return FailWrap("rtmp: createStream refused: ", s.error());
    }
    // At most 16 streams may be live on one connection. Ids are the previous id plus one and are
    // never reused, and deleteStream frees a slot.
    if (streams_.size() >= 16) return Fail("rtmp: too many streams on one connection");
    uint32_t id = ++next_stream_id_;
    streams_.insert(id);
    WriteCommand(0, {amf0::Value::String("_result"), amf0::Value::Number(tid), amf0::Value::Null(),
                     amf0::Value::Number(id)});
    return Ok();
  }
  if (name == "deleteStream") {
    // The id comes from the first argument, with 0 when missing. The handler is told first, then
    // the id is dropped from all three sets whatever the handler returns, and its status is passed
    // back.
    DeleteStreamCommand cmd{static_cast<uint32_t>(ArgNumber(v, a, 0))};
    auto s = h.OnDeleteStream(m.timestamp, cmd);
    streams_.erase(cmd.stream_id);
    publishing_.erase(cmd.stream_id);
    playing_.erase(cmd.stream_id);
    return s;
  }
  // These three pass the name to the handler and change no connection state.
  if (name == "releaseStream") return h.OnReleaseStream(m.timestamp, StreamNameCommand{ArgString(v, a)});
  if (name == "FCPublish") return h.OnFCPublish(m.timestamp, StreamNameCommand{ArgString(v, a)});
  if (name == "FCUnpublish") return h.OnFCUnpublish(m.timestamp, StreamNameCommand{ArgString(v, a)});

  if (name == "publish") {
    // publish acts on the message's own stream id, which must have been created and be neither
    // publishing nor playing.
    const uint32_t sid = m.stream_id;
    Status s = Ok();
    if (!streams_.contains(sid)) {
      s = Failf("rtmp: publish on stream {} that was not created", sid);
    } else if (publishing_.contains(sid) || playing_.contains(sid)) {
      s = Failf("rtmp: stream {} is already in use", sid);
    } else {
      s = h.OnPublish(sid, m.timestamp, PublishCommand{ArgString(v, a), ArgString(v, a + 1)});
    }
    if (!s) {
      (void)SendStatus(sid, "error", "NetStream.Publish.Failed", "Publish failed.");
      return FailWrap("rtmp: publish refused: ", s.error());
    }
    publishing_.insert(sid);
    // The deadline now measures idleness from last_read_; the start deadline's wait, when it
    // fires, judges by the new phase.
    phase_ = Phase::kPublishing;
    ArmDeadline();
    (void)SendStatus(sid, "status", "NetStream.Publish.Start", "Publish succeeded.");
    return Ok();
  }

  if (name == "play") {
    const uint32_t sid = m.stream_id;
    Status s = Ok();
    if (!streams_.contains(sid)) {
      s = Failf("rtmp: play on stream {} that was not created", sid);
    } else if (publishing_.contains(sid) || playing_.contains(sid)) {
      s = Failf("rtmp: stream {} is already in use", sid);
    } else {
      // Media that the handler's subscription produces before the answer
      // below is held back, so the peer sees Play.Start first.
      {
        std::lock_guard lock(mu_);
        // While holding_ is set, Write chunks media into held_ instead of the queue.
        holding_ = true;
      }
      // A missing start argument becomes -2.
      s = h.OnPlay(sid, m.timestamp, PlayCommand{ArgString(v, a), ArgNumber(v, a + 1, -2)});
    }
    if (!s) {
      {
        std::lock_guard lock(mu_);
        holding_ = false;
        // On refusal, any media held back so far is discarded.
        held_.clear();
      }
      (void)SendStatus(sid, "error", "NetStream.Play.Failed", "Play failed.");
      return FailWrap("rtmp: play refused: ", s.error());
    }
    playing_.insert(sid);
    // A connection that is already publishing keeps its idle deadline.
    if (phase_ == Phase::kStarting) {
      // A player only reads; the stall limit watches it from now on.
      phase_ = Phase::kPlaying;
      ArmDeadline();
    }
    // StreamBegin and Play.Start pass held=false through WriteLocked, so they enter the queue
    // ahead of the held media even while holding_ is still set.
    WriteControl(kUserControl, UserControlPayload(kStreamBegin, sid));
    (void)SendStatus(sid, "status", "NetStream.Play.Start", "Play succeeded.");
    std::lock_guard lock(mu_);
    holding_ = false;
    if (!held_.empty()) {
      const auto now = std::chrono::steady_clock::now();
      // The held bytes were already counted by the queue limit through held_.size(); they now move
      // into queued_bytes_ as one segment. When the queue was empty, stall time starts from now.
      if (queue_.empty()) last_progress_ = now;
      queued_bytes_ += held_.size();
      queue_.push_back(Segment{std::move(held_), now, {}});
      // Resets the moved-from vector to a known empty state.
      held_ = {};
      KickWriterLocked();
    }
    return Ok();
  }

  return h.OnUnknownCommandMessage(name, v);
}

// Control messages use the control chunk stream with message stream 0 and timestamp 0, are never
// held or lag-checked, and the write result is discarded.
void Conn::WriteControl(uint8_t type, std::vector<uint8_t> payload) {
  std::lock_guard lock(mu_);
  (void)WriteLocked(kControlChunkStream, MessageHeader{type, 0, 0}, payload, {}, Limit::kUnbounded, false);
}

// The values are AMF0-encoded back to back into one payload.
void Conn::WriteCommand(uint32_t stream_id, const std::vector<amf0::Value>& values) {
  std::vector<uint8_t> p;
  for (const auto& v : values) amf0::Encode(v, p);
  std::lock_guard lock(mu_);
  (void)WriteLocked(kCommandChunkStream, MessageHeader{kCommandAMF0, 0, stream_id}, p, {}, Limit::kUnbounded, false);
}

// onStatus always carries transaction id 0 and a null command object; unlike the helpers above,
// the write status is returned.
Status Conn::SendStatus(uint32_t stream_id, const std::string& level, const std::string& code,
                        const std::string& description) {
  std::vector<uint8_t> p;
  amf0::Encode(amf0::Value::String("onStatus"), p);
  amf0::Encode(amf0::Value::Number(0), p);
  amf0::Encode(amf0::Value::Null(), p);
  amf0::Encode(StatusObject(level, code, description), p);
  std::lock_guard lock(mu_);
  return WriteLocked(kCommandChunkStream, MessageHeader{kCommandAMF0, 0, stream_id}, p, {}, Limit::kUnbounded, false);
}

Status Conn::Write(uint32_t csid, const MessageHeader& h, std::span<const uint8_t> head,
                   std::span<const uint8_t> body, Limit limit, Urgency urgency, SharedChunks* shared) {
  std::lock_guard lock(mu_);
  // Public entry for any thread. Media written during play setup is diverted by passing the
  // current holding_.
  return WriteLocked(csid, h, head, body, limit, holding_, urgency, shared);
}

Status Conn::WriteLocked(uint32_t csid, const MessageHeader& h, std::span<const uint8_t> head,
                         std::span<const uint8_t> body, Limit limit, bool held, Urgency urgency,
                         SharedChunks* shared) {
  // Writes are rejected once Close or CloseSocket has run, or a flush-then-close has begun.
  if (closed_.load() || close_after_flush_) return Fail(kErrClosed);
  const auto now = std::chrono::steady_clock::now();
  // If a strand write is pending and no byte has moved for stall_limit, the connection is closed
  // from the writer's side. Finish is posted so it runs on the strand, outside this lock.
  if (write_in_progress_ && now - last_progress_ > config_.stall_limit) {
    log::Warning("rtmp: connection {} from {} accepts no data, closing it", id_, remote_.address().to_string());
    closed_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->Finish("peer stalled", false); });
    return Fail(kErrClosed);
  }
  const size_t queued = queued_bytes_ + held_.size();
  // Bounded writes fail when the oldest queued segment has waited longer than write_lag_limit.
  // Every write fails when the total would pass max_queue_bytes: with a 1 MiB limit and 900 KiB
  // queued, a 200 KiB message gets kErrBehind.
  if (limit == Limit::kBounded && !queue_.empty() && now - queue_.front().since > config_.write_lag_limit) {
    return Fail(kErrBehind);
  }
  if (queued + head.size() + body.size() > config_.max_queue_bytes) return Fail(kErrBehind);
  if (held) {
    // Held output is only chunked into held_; play's handling sends it later.
    writer_.Write(csid, h, head, body, held_);
    return Ok();
  }
  if (shared && head.size() + body.size() < kShareFrom) shared = nullptr;
  // A kLater write is batched while the queue is empty or its front is younger than batch_delay.
  // With a 20 ms delay, a front queued 5 ms ago batches, while one queued 25 ms ago does not. A
  // batched write does not wake the writer; a later write, Flush or Finish does.
  const bool batch = urgency == Urgency::kLater && config_.batch_delay.count() > 0 &&
                     (queue_.empty() || now - queue_.front().since < config_.batch_delay);
  // The queue and up to two buffers of this message go in one gathering call.
  if (write_in_progress_ || !socket_open_ || batch || queue_.size() >= kMaxGather - 1) {
    EnqueueLocked(csid, h, head, body, shared, now);
    if (!batch) KickWriterLocked();
    return Ok();
  }
  // Nothing is in flight: the kernel gets what waits and this message right
  // here, so a healthy peer costs no hop to the strand and keeps no output
  // buffer of its own. The mutex keeps the strand from closing the socket
  // meanwhile.
  thread_local std::vector<uint8_t> scratch;
  // The buffer is reused across calls on the same thread; it is released when its capacity passes
  // 1 MiB, so one large message does not pin memory.
  scratch.clear();
  SharedChunks::Bytes tail;
  if (shared) {
    // WriteShared may return tail bytes, which go out as their own buffer instead of being copied
    // into scratch.
    tail = writer_.WriteShared(csid, h, head, body, *shared, scratch);
  } else {
    writer_.Write(csid, h, head, body, scratch);
  }
  // SendNowLocked copies any unsent part of scratch into the queue, so scratch is free for reuse
  // afterward.
  SendNowLocked(scratch, tail, now);
  if (scratch.capacity() > (1u << 20)) scratch = {};
  return Ok();
}

// Bytes the kernel takes are charged first to the queue, then to extra, then to tail. With a
// 300-byte queue, 200-byte extra and 1000-byte tail, a send of 450 empties the queue, queues the
// last 50 bytes of extra and queues the whole tail. A send of 800 queues the tail alone with
// front_sent_ set to 300.
void Conn::SendNowLocked(std::span<const uint8_t> extra, const SharedChunks::Bytes& tail,
                         std::chrono::steady_clock::time_point now) {
  std::array<iovec, kMaxGather> iov;
  const size_t count = queue_.size();  // the caller leaves room for the two extra buffers
  for (size_t i = 0; i < count; ++i) {
    const auto b = queue_[i].Data();
    const size_t skip = i == 0 ? front_sent_ : 0;
    iov[i] = iovec{const_cast<uint8_t*>(b.data()) + skip, b.size() - skip};
  }
  size_t used = count;
  iov[used++] = iovec{const_cast<uint8_t*>(extra.data()), extra.size()};
  if (tail) iov[used++] = iovec{const_cast<uint8_t*>(tail->data()), tail->size()};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = used;
  // MSG_NOSIGNAL turns a broken peer into an error instead of SIGPIPE, and MSG_DONTWAIT keeps the
  // caller's thread from blocking. A result of 0 or less counts as nothing sent.
  ssize_t r = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  size_t n = r > 0 ? static_cast<size_t>(r) : 0;
  if (n > 0) last_progress_ = now;
  // queued_bytes_ counts exactly the queue's unsent bytes, so this caps the share charged to the
  // queue.
  const size_t from_queue = std::min(n, queued_bytes_);
  PopSentLocked(from_queue);
  n -= from_queue;
  // The queue is empty whenever any of this message went out, so a partly
  // sent piece becomes its front.
  if (n < extra.size()) {
    if (queue_.empty()) last_progress_ = now;
    queue_.push_back(Segment{std::vector<uint8_t>(extra.begin() + static_cast<std::ptrdiff_t>(n), extra.end()), now, {}});
    queued_bytes_ += extra.size() - n;
    n = 0;
  } else {
    n -= extra.size();
  }
  if (tail && n < tail->size()) {
    if (queue_.empty()) {
      last_progress_ = now;
      front_sent_ = n;
    }
    queue_.push_back(Segment{{}, now, tail});
    queued_bytes_ += tail->size() - n;
  }
  // Whatever is left (or an error, which the strand's write then reports)
  // goes to the strand.
  KickWriterLocked();
}

// Requires n to be at most queued_bytes_; front_sent_ is the offset already sent in the front
// segment. For example, with a 100-byte front at offset 40 followed by a 50-byte segment, n = 80
// pops the front and leaves offset 20 in the next segment.
void Conn::PopSentLocked(size_t n) {
  queued_bytes_ -= n;
  while (n > 0) {
    const size_t left = queue_.front().Data().size() - front_sent_;
    if (n < left) {
      front_sent_ += n;
      return;
    }
    n -= left;
    queue_.pop_front();
    front_sent_ = 0;
  }
}

void Conn::EnqueueLocked(uint32_t csid, const MessageHeader& h, std::span<const uint8_t> head,
                         std::span<const uint8_t> body, SharedChunks* shared,
                         std::chrono::steady_clock::time_point now) {
  // Small messages share a segment; a segment a socket write is reading is
  // left alone, and one that is already large or shared is closed to new
  // messages.
  constexpr size_t kSegmentBytes = 64u << 10;
  if (queue_.empty()) last_progress_ = now;
  // When every segment is already in write_bufs_, appending to the back one could reallocate bytes
  // the pending write is reading, so a fresh segment is started instead.
  if (queue_.size() <= in_flight_ || queue_.back().shared || queue_.back().bytes.size() >= kSegmentBytes) {
    queue_.push_back(Segment{{}, now, {}});
  }
  std::vector<uint8_t>& seg = queue_.back().bytes;
  const size_t before = seg.size();
  SharedChunks::Bytes tail;
  if (shared) {
    tail = writer_.WriteShared(csid, h, head, body, *shared, seg);
  } else {
    writer_.Write(csid, h, head, body, seg);
  }
  // Only the growth of the segment is counted, since it may already hold earlier messages.
  queued_bytes_ += seg.size() - before;
  if (tail) {
    queued_bytes_ += tail->size();
    queue_.push_back(Segment{{}, now, std::move(tail)});
  }
}

size_t Conn::QueuedBytes() {
  std::lock_guard lock(mu_);
  // Includes held bytes, matching the total the queue limit checks.
  return queued_bytes_ + held_.size();
}

void Conn::KickWriterLocked() {
  // write_in_progress_ ensures at most one DoWrite is pending or running.
  if (write_in_progress_ || queue_.empty()) return;
  write_in_progress_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->DoWrite(); });
}

void Conn::DoWrite() {
  // One gathering write of the front segments; the kernel takes what it can.
  size_t count = 0;
  {
    std::lock_guard lock(mu_);
    // Clearing the flag here lets a later kick start a new write.
    if (!socket_open_ || queue_.empty()) {
      write_in_progress_ = false;
      return;
    }
    count = std::min(queue_.size(), kMaxGather);
    for (size_t i = 0; i < count; ++i) {
      const auto b = queue_[i].Data();
      const size_t skip = i == 0 ? front_sent_ : 0;
      write_bufs_[i] = asio::const_buffer(b.data() + skip, b.size() - skip);
    }
    // in_flight_ tells EnqueueLocked which segments must not grow.
    in_flight_ = count;
  }
  WatchStall();
  // The operation keeps only a view of the buffer list, which must outlive
  // it: a write that waits for the peer reads the list again when it retries.
  socket_.async_write_some(std::span(write_bufs_.data(), count),
                           asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                             // Runs on the strand, so it never overlaps DoWrite or another
                             // completion.
                             self->OnWritten(ec, n);
                           }));
}

void Conn::OnWritten(const boost::system::error_code& ec, size_t n) {
  bool close_now = false;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    in_flight_ = 0;
    if (n > 0) last_progress_ = std::chrono::steady_clock::now();
    PopSentLocked(n);
    if (ec || queue_.empty()) {
      write_in_progress_ = false;
      // A flush-then-close completes here once the queue has drained without an error.
      close_now = !ec && close_after_flush_;
    } else {
      more = true;
    }
  }
  if (ec) return Finish("write: " + ec.message(), false);
  if (close_now) return CloseSocket();
  if (more) DoWrite();
}

// Only one stall timer runs at a time. When it fires, it closes the connection if output is
// waiting and nothing has moved for stall_limit; otherwise it re-arms from the latest progress.
// With a 10 s limit, progress at t=0 and again at t=4, the wait at t=10 sees only 6 s and re-arms
// for t=14.
void Conn::WatchStall() {
  if (stall_watched_) return;
  stall_watched_ = true;
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mu_);
    at = last_progress_ + config_.stall_limit;
  }
  stall_timer_.expires_at(at);
  stall_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->stall_watched_ = false;
    if (ec) return;
    bool waiting, stalled;
    {
      std::lock_guard lock(self->mu_);
      waiting = self->socket_open_ && !self->queue_.empty();
      stalled = waiting && std::chrono::steady_clock::now() - self->last_progress_ >= self->config_.stall_limit;
    }
    if (stalled) {
      log::Warning("rtmp: connection {} from {} accepts no data, closing it", self->id_,
                   self->remote_.address().to_string());
      self->closed_ = true;
      return self->Finish("peer stalled", false);
    }
    if (waiting) self->WatchStall();
  }));
}

void Conn::WatchQuiet() {
  // One wait at a time, judged by the last read when it ends, so a
  // publisher that keeps sending costs a timer per quiet_after, not per read.
  quiet_watched_ = true;
  // Once OnQuiet fires, this watch is not renewed here; the next read in ReadLoop starts a new
  // one.
  quiet_timer_.expires_at(last_read_ + config_.quiet_after);
  quiet_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->quiet_watched_ = false;
    if (ec || self->finished_) return;
    if (std::chrono::steady_clock::now() - self->last_read_ < self->config_.quiet_after) return self->WatchQuiet();
    self->config_.handler->OnQuiet();
  }));
}

void Conn::Flush() {
  // Starts sending output that was held back for a batch.
  std::lock_guard lock(mu_);
  KickWriterLocked();
}

void Conn::ArmDeadline() {
  std::chrono::steady_clock::time_point at;
  // Each phase has its own deadline. Players are watched only by the stall limit, so their
  // deadline is cancelled.
  switch (phase_) {
    case Phase::kStarting:
      at = accepted_at_ + config_.start_timeout;
      break;
    case Phase::kPublishing:
      at = last_read_ + config_.idle_timeout;
      break;
    case Phase::kPlaying:
      deadline_timer_.cancel();
      return;
  }
  deadline_timer_.expires_at(at);
  deadline_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
    // A wait that was replaced may still run: it judges by the state now.
    if (ec || self->finished_) return;
    const auto now = std::chrono::steady_clock::now();
    switch (self->phase_) {
      case Phase::kStarting:
        // Re-arms instead of closing when the reference time has moved since the wait began.
        if (now - self->accepted_at_ < self->config_.start_timeout) return self->ArmDeadline();
        return self->Finish(self->served_ ? "no publish or play in time" : "handshake timed out", false);
      case Phase::kPublishing:
        if (now - self->last_read_ < self->config_.idle_timeout) return self->ArmDeadline();
        log::Info("rtmp: connection {} from {} publishes but sent nothing for {} ms, closing it", self->id_,
                  self->remote_.address().to_string(), self->config_.idle_timeout.count());
        return self->Finish("publisher idle", false);
      case Phase::kPlaying:
        return;
    }
  }));
}

void Conn::Close() {
  // closed_ is set at once, so writes from other threads fail from now on, while the teardown runs
  // on the strand without a flush.
  closed_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->Finish("closed", false); });
}

void Conn::CloseAfterFlush() {
  // Finish with flush set marks close_after_flush_, which also stops new writes.
  asio::post(strand_, [self = shared_from_this()] { self->Finish("closed", true); });
}

void Conn::Finish(const std::string& why, bool flush) {
  // The handler's OnClose runs only on the first call; later calls still close or schedule the
  // close. The stall timer is left running, so a peer that stops reading during a flush is still
  // cut off.
  if (!finished_) {
    finished_ = true;
    deadline_timer_.cancel();
    quiet_timer_.cancel();
    log::Debug("rtmp: connection {} from {} ends: {}", id_, remote_.address().to_string(), why);
    config_.handler->OnClose();
  }
  if (!flush) return CloseSocket();
  bool now;
  {
    std::lock_guard lock(mu_);
    close_after_flush_ = true;
    // With nothing pending the socket closes now; otherwise OnWritten closes it when the queue
    // empties.
    now = !write_in_progress_ && queue_.empty();
    KickWriterLocked();  // output held back for a batch goes now
  }
  if (now) CloseSocket();
}

void Conn::CloseSocket() {
  closed_ = true;
  stall_timer_.cancel();
  deadline_timer_.cancel();
  std::lock_guard lock(mu_);
  // socket_open_ is cleared under mu_, so the direct sendmsg path and DoWrite never touch a closed
  // descriptor. Errors from shutdown and close are ignored.
  socket_open_ = false;
  boost::system::error_code ec;
  if (socket_.is_open()) {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
}

}  // namespace plomb::rtmp
