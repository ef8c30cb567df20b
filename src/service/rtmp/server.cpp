/*
 * Runs the RTMP side of the relay: RTMPServer owns a prtmp::Server that asks NewConnConfig for a
 * fresh Handler on each connection, with connection limits that exempt this host's own addresses.
 * A Handler turns a publish command into a relay Pub and feeds it the audio, video and
 * @setDataFrame tags it decodes. A play command, taken only from this host's addresses, attaches a
 * Sub whose write callback from OnEventCallback encodes each tag onto that player's connection.
 * OnQuiet flushes the publisher, and OnClose closes whichever Pub or Sub the connection held.
 */
#include "service/rtmp/server.h"

#include "platform/log/log.h"
#include "platform/rtmp/conn.h"
#include "platform/settings/settings.h"
#include "service/tools/net.h"

namespace plomb::service::rtmp {

namespace {
// Chunk stream ids used by OnEventCallback, one for each tag kind.
constexpr uint32_t kAudioChunkStream = 5;
constexpr uint32_t kVideoChunkStream = 6;
constexpr uint32_t kDataChunkStream = 8;
}  // namespace

bool IsOwnAddress(const boost::asio::ip::address& a) {
  boost::asio::ip::address addr = a;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_loopback()) return true;
  auto ips = tools::GetCurrentIP();
  // When the host's addresses cannot be read, only loopback counts as own.
  if (!ips) return false;
  const std::string text = addr.to_string();
  // Matched by text, so an address counts only when its printed form equals one of the listed
  // strings.
  for (const auto& ip : *ips) {
    if (ip == text) return true;
  }
  return false;
}

EventCallback OnEventCallback(std::weak_ptr<prtmp::Conn> conn, uint32_t stream_id) {
  struct State {
    bool wait_key_frame = false;  // video was dropped: skip to the next key frame
    bool behind = false;          // the last write was dropped (logged once)
  };
  // Shared by every copy of the returned callback, so both flags carry over from one tag to the
  // next for this one player.
  auto st = std::make_shared<State>();
  return [conn = std::move(conn), stream_id, st](const flv::Tag& tag) -> Status {
    auto c = conn.lock();
    if (!c) return Fail(prtmp::kErrClosed);
    // One buffer per thread, reused by every call; it still holds the previous tag's head, hence
    // the clear.
    thread_local std::vector<uint8_t> head;
    head.clear();
    uint32_t csid = 0;
    uint8_t type = 0;
    prtmp::Conn::Limit limit = prtmp::Conn::Limit::kBounded;
    // Each send wakes the player's reader, and that wake-up is most of what
    // a send costs: media waits for a batch (the next tag once the oldest
    // waiting one is a frame interval old, or the publisher falling quiet),
    // so a player costs about one send per two video frames with the audio
    // between them.
    prtmp::Conn::Urgency urgency = prtmp::Conn::Urgency::kLater;
    switch (tag.type) {
      case flv::TagType::kAudio:
        flv::EncodeTagHead(tag, head);
        csid = kAudioChunkStream;
        type = prtmp::kAudio;
        break;
      case flv::TagType::kVideo:
        // While waiting, inter frames are skipped because they cannot be decoded without their key
        // frame; sequence headers still go through.
        if (st->wait_key_frame && !tag.IsKeyFrame() && !tag.IsVideoSequenceHeader()) return Ok();
        flv::EncodeTagHead(tag, head);
        csid = kVideoChunkStream;
        type = prtmp::kVideo;
        break;
      case flv::TagType::kScriptData:
        // A script tag without decoded data sends nothing and reports success.
        if (!tag.script) return Ok();
        prtmp::amf0::EncodeString("@setDataFrame", head);
        flv::EncodeScriptData(*tag.script, head);
        csid = kDataChunkStream;
        type = prtmp::kDataAMF0;
        // Metadata is neither limited by the player's lag nor held for a batch.
        limit = prtmp::Conn::Limit::kUnbounded;
        urgency = prtmp::Conn::Urgency::kNow;
        break;
      default:
        return Ok();
    }
    // Audio and video payloads are the same bytes for every player (script
    // data is encoded per player).
    prtmp::SharedChunks* shared = tag.type == flv::TagType::kScriptData ? nullptr : tag.chunks.get();
    // The head built here and tag.Remaining() go out together as one message.
    auto s = c->Write(csid, prtmp::MessageHeader{type, tag.timestamp, stream_id}, head, tag.Remaining(), limit,
                      urgency, shared);
    if (!s) {
      // Any failed video write, lag or not, makes this player skip video until the next key frame.
      if (tag.type == flv::TagType::kVideo) st->wait_key_frame = true;
      // Within one run of lag, only the first kErrBehind is returned; later ones return Ok until a
      // write succeeds.
      if (s.error().Message() == prtmp::kErrBehind) {
        if (st->behind) return Ok();  // reported when the lag began
        st->behind = true;
      }
      return s;
    }
    // A write that succeeds ends the run, so the next kErrBehind is returned again.
    st->behind = false;
    // Cleared only once a key frame is written; a sequence header written while waiting leaves it
    // set.
    if (tag.IsKeyFrame()) st->wait_key_frame = false;
    return Ok();
  };
}

Handler::Handler(std::shared_ptr<RelayService> rs, OwnAddressCheck is_own)
    : relay_service_(std::move(rs)), is_own_(std::move(is_own)) {
  // With no check given, IsOwnAddress is used, so OnPlay can always call is_own_.
  if (!is_own_) is_own_ = IsOwnAddress;
}

void Handler::OnServe(const std::shared_ptr<prtmp::Conn>& conn) {
  conn_ = conn;
  // Read once at serve time and kept for OnPlay's address check.
  remote_ = conn->RemoteEndpoint().address();
}

Status Handler::OnConnect(uint32_t, const prtmp::ConnectCommand& cmd) {
  log::Debug("OnConnect: {}", prtmp::ToText(cmd));
  // Any app name other than kApp fails the connect.
  if (cmd.app != kApp) return Fail("Forbidden!");
  return Ok();
}

Status Handler::OnCreateStream(uint32_t, const prtmp::CreateStreamCommand&) {
  log::Debug("OnCreateStream: CreateStreamCommand{{}}");
  return Ok();
}

Status Handler::OnPublish(uint32_t, uint32_t, const prtmp::PublishCommand& cmd) {
  log::Debug("OnPublish: {}", prtmp::ToText(cmd));
  // A connection that already plays cannot publish.
  if (sub_) return Fail("Cannot publish to this stream");
  if (cmd.publishing_name.empty()) return Fail("PublishingName is empty");
  // One name per connection, so that the name is freed when it ends.
  if (pub_) return Fail("Already publishing on this connection");
  // The relay decides which names may be published; a refused name fails before any pubsub is
  // made.
  if (!relay_service_->PublishAllowed(cmd.publishing_name)) {
    return Failf("Publish not requested: {}", cmd.publishing_name);
  }
  auto pb = relay_service_->NewPubsub(cmd.publishing_name);
  if (!pb) return FailWrap("Failed to create pubsub", pb.error());
  pub_ = (*pb)->Pub();
  return Ok();
}

Status Handler::OnPlay(uint32_t stream_id, uint32_t, const prtmp::PlayCommand& cmd) {
  // sub_ is set only by a successful play, so a second play on this connection is refused.
  if (sub_) return Fail("Cannot play on this stream");
  if (!is_own_(remote_)) return Failf("Play refused: {} is not an address of this host", remote_.to_string());
  auto pb = relay_service_->GetPubsub(cmd.stream_name);
  if (!pb) return FailWrap("Failed to get pubsub", pb.error());
  std::weak_ptr<prtmp::Conn> weak = conn_;
  // Both callbacks hold the connection weakly and do nothing once it is gone.
  auto on_unpublish = [weak, stream_id] {
    // The recorder must see the end of the stream rather than wait for ever.
    if (auto c = weak.lock()) {
      (void)c->SendStatus(stream_id, "status", "NetStream.Play.UnpublishNotify", "Stream is now unpublished.");
      c->CloseAfterFlush();
    }
  };
  auto flush = [weak] {
    if (auto c = weak.lock()) c->Flush();
  };
  // The Sub gets three callbacks: the per-tag writer, the unpublish notice and the flush.
  auto sub = (*pb)->Sub(OnEventCallback(conn_, stream_id), on_unpublish, flush);
  if (!sub) return FailWrap("Failed to get pubsub", sub.error());
  sub_ = *sub;
  return Ok();
}

Status Handler::OnSetDataFrame(uint32_t timestamp, std::span<const uint8_t> payload) {
  auto script = flv::DecodeScriptData(payload);
  // Script data that does not decode is only logged; the connection carries on.
  if (!script) {
    log::Debug("Failed to decode script data: Err = {}", script.error());
    return Ok();
  }
  // The text is built only when debug logging is on.
  if (log::Enabled(log::Level::Debug)) {
    std::string text;
    for (const auto& [name, value] : *script) text += name + ": " + prtmp::amf0::ToText(value) + " ";
    log::Debug("SetDataFrame: Script = {}", text);
  }
  // Script data is decoded and logged even when this connection does not publish; only a publisher
  // forwards it.
  if (!pub_) return Ok();
  flv::Tag tag;
  tag.type = flv::TagType::kScriptData;
  tag.timestamp = timestamp;
  // Held as shared const, so every player's callback reads the same decoded data and encodes it
  // for itself.
  tag.script = std::make_shared<const flv::ScriptData>(std::move(*script));
  pub_->Publish(tag);
  return Ok();
}

Status Handler::OnAudio(uint32_t timestamp, std::span<const uint8_t> payload) {
  auto tag = flv::AudioTagFromPayload(timestamp, payload);
  // A payload that does not parse is returned as the callback's error.
  if (!tag) return tl::unexpected(tag.error());
  // Media on a connection that does not publish is parsed, then dropped.
  if (pub_) pub_->Publish(*tag);
  return Ok();
}

Status Handler::OnVideo(uint32_t timestamp, std::span<const uint8_t> payload) {
  auto tag = flv::VideoTagFromPayload(timestamp, payload);
  if (!tag) return tl::unexpected(tag.error());
  if (pub_) pub_->Publish(*tag);
  return Ok();
}

void Handler::OnQuiet() {
  if (pub_) pub_->Flush();
}

void Handler::OnClose() {
  log::Debug("OnClose");
  // Both are closed and reset, so a later OnClose finds nothing left to close.
  if (pub_) {
    (void)pub_->Close();
    pub_.reset();
  }
  if (sub_) {
    sub_->Close();
    sub_.reset();
  }
}

RTMPServer::RTMPServer(std::shared_ptr<RelayService> rs, int port, RTMPServerOptions options)
    : rs_(std::move(rs)),
      port_(port),
      options_(std::move(options)),
      server_([this](const boost::asio::ip::tcp::endpoint&) { return NewConnConfig(); }, options_.threads) {
  if (!options_.is_own_address) options_.is_own_address = IsOwnAddress;
  prtmp::ConnectionLimits limits;
  limits.max_connections = options_.max_connections;
  limits.max_per_address = options_.max_connections_per_ip;
  // Addresses that pass the own-address check are handed to the server as unlimited.
  limits.unlimited = options_.is_own_address;
  server_.SetLimits(std::move(limits));
}

RTMPServer::~RTMPServer() = default;

prtmp::ConnConfig RTMPServer::NewConnConfig() {
  prtmp::ConnConfig c;
  // A new Handler for each connection, sharing the relay service and the own-address check.
  c.handler = std::make_shared<Handler>(rs_, options_.is_own_address);
  c.peer_bandwidth = 786432;
  c.peer_bandwidth_limit_type = 0;
  c.write_lag_limit = options_.write_lag_limit;
  c.stall_limit = options_.stall_limit;
  c.start_timeout = options_.start_timeout;
  c.idle_timeout = options_.idle_timeout;
  c.max_pending_bytes = options_.max_message_bytes;
  c.batch_delay = options_.batch_delay;
  // A publisher that pauses has its players send what they hold.
  c.quiet_after = options_.quiet_after;
  return c;
}

Status RTMPServer::Init() {
  // A port outside 1..65535, such as 70000 or 0, is only warned about and becomes 0, letting the
  // system choose.
  if (port_ <= 0 || port_ > 65535) {
    log::Warning("rtmp.port is {}: the RTMP server listens on a port chosen by the system, and relay URLs given to "
                 "desktops carry port {}", port_, port_);
  }
  uint16_t port = port_ > 0 && port_ <= 65535 ? static_cast<uint16_t>(port_) : 0;
  // A failed listen ends the process, so Init returns only once the port is bound.
  if (auto s = server_.Listen("", port); !s) log::Panic("Failed: {}", s.error());
  return Ok();
}

Status RTMPServer::Start() {
  auto s = server_.Serve();
  // kErrServerClosed is how Serve ends after Stop, so only other errors end the process.
  if (!s && s.error().Message() != prtmp::kErrServerClosed) log::Panic("Failed: {}", s.error());
  return Ok();
}

Status RTMPServer::Stop() {
  if (auto s = server_.Close(); !s) log::Panic("Failed: {}", s.error());
  return Ok();
}

std::unique_ptr<RTMPServer> NewRTMPServer(std::shared_ptr<RelayService> rs) {
  RTMPServerOptions o;
  // Only a positive setting is stored, cast to the field's type; rtmp.max_connections set to 0
  // keeps 1024.
  auto positive = [](const char* key, auto& field) {
    if (int64_t v = settings::GetInt(key); v > 0) field = static_cast<std::remove_reference_t<decltype(field)>>(v);
  };
  // The timeouts are read as whole seconds and then converted: a setting of 15 becomes 15000 ms.
  int64_t start_s = 0, idle_s = 0;
  positive("rtmp.start_timeout", start_s);
  positive("rtmp.idle_timeout", idle_s);
  if (start_s > 0) o.start_timeout = std::chrono::seconds(start_s);
  if (idle_s > 0) o.idle_timeout = std::chrono::seconds(idle_s);
  positive("rtmp.max_message_bytes", o.max_message_bytes);
  positive("rtmp.max_connections", o.max_connections);
  positive("rtmp.max_connections_per_ip", o.max_connections_per_ip);
  // The port is passed unchecked; Init deals with a value outside the valid range.
  return std::make_unique<RTMPServer>(std::move(rs), static_cast<int>(settings::GetInt("rtmp.port")), std::move(o));
}

}  // namespace plomb::service::rtmp
