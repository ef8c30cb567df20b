#pragma once
// The message catalogue: the records of every primitive the service
// exchanges over MQTT, their JSON bodies and topics.
//
// Application requests and replies embed an APPMsgHead: the primitive (kept
// in memory only, stored by PackMQTTMsg) and the reply base "res" (written
// only when not empty). Device and presence messages embed a MsgHead
// ("primative", "ts", "ver", "token", written flat).
//
// Every application record has
//   static constexpr std::string_view kPrimitive;    // its primitive
//   const std::string& GetPrimitive() const;         // "" until packed
//   Result<std::string> PackMQTTMsg();               // stores it, encodes
// and the device/presence records have
//   Result<std::string> PackMQTTMsg(std::string_view param, mqtt::Message& msg);
// which also sets the message's topic. Requests are read with
// plomb::json::Decode(body, record).

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "adapter/mqtt/mqtt.h"
#include "adapter/protocol/video.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace plomb::adapter::protocol {

// ---------------------------------------------------------------------------
// Heads.

struct PrimitiveInfo {
  std::string primitive;  // "primative" (the protocol spells it so)
};

struct Auth {
  int64_t sign_time = 0;     // "ts", Unix seconds
  int64_t protocol_ver = 0;  // "ver"
  std::string token;         // "token", 32 lower-case hex digits when signed
};

struct MsgHead {
  PrimitiveInfo info;
  Auth auth;

  // Signs the head for the topic it will be published on (ver 3). An empty
  // topic leaves the head unsigned.
  void PackAuthInfo(std::string_view topic);
  // Reads "primative", "ts", "ver" and "token" of a body into the head.
  Status Unpack(std::string_view body);
};

struct APPMsgHead {
  std::string primitive;  // never written, never read
  std::string res;        // the requester's reply base
};

// ---------------------------------------------------------------------------
// Presence report and device command.

inline constexpr std::string_view kStateOnline = "online";
inline constexpr std::string_view kStateOffline = "offline";
inline constexpr std::string_view kAppStatePrimitive = "AppStateReport";
inline constexpr std::string_view kAppStateTopicBase = "/app/vantrel/state/";
inline constexpr std::string_view kRemoteControlPrimitive = "remoteDesktopControl";
inline constexpr std::string_view kRemoteControlTopicBase = "/vantrel/pc/control/";
inline constexpr int64_t kSignedProtocolVersion = 3;

struct APPStateInfo {
  MsgHead head;
  std::string state;     // "online" or "offline"
  std::string app_name;  // "app_name"

  // Topic "/app/vantrel/state/AppStateReport"; the head is not signed. The
  // parameter is not used.
  Result<std::string> PackMQTTMsg(std::string_view param, mqtt::Message& msg);
  Status Unpack(std::string_view body) { return head.Unpack(body); }
};

struct SendControlRemoteReq {
  MsgHead head;
  std::string action;    // "start" or "stop"
  std::string rtmp_url;  // "rtmpUrl"

  // Topic "/vantrel/pc/control/<device id>", signed for that topic.
  Result<std::string> PackMQTTMsg(std::string_view device_id, mqtt::Message& msg);
  Status Unpack(std::string_view body) { return head.Unpack(body); }
};

// ---------------------------------------------------------------------------
// Application requests and replies.

namespace detail {
// Stores the record's primitive in its head and encodes the record.
template <typename T>
Result<std::string> PackApp(T& rec) {
  rec.head.primitive = std::string(T::kPrimitive);
  try {
    return plomb::json::Encode(rec);
  } catch (const std::exception& e) {
    return Failf("encode {} failed: {}", T::kPrimitive, e.what());
  }
}
}  // namespace detail

#define PLOMB_PROTOCOL_APP_MSG(text)                                   \
  static constexpr std::string_view kPrimitive = text;                 \
  const std::string& GetPrimitive() const { return head.primitive; }  \
  Result<std::string> PackMQTTMsg() { return detail::PackApp(*this); }

struct PullVideoReq {
  APPMsgHead head;
  std::string source_url;
  PLOMB_PROTOCOL_APP_MSG("PullVideoReq")
};

struct PullVideoResp {
  APPMsgHead head;
  std::string client_id;
  std::string url;
  std::optional<std::vector<std::string>> urls;
  PLOMB_PROTOCOL_APP_MSG("PullVideoRsp")
};

struct HealthCheckReq {
  APPMsgHead head;
  std::optional<std::vector<std::string>> client_ids;
  PLOMB_PROTOCOL_APP_MSG("HealthCheckReq")
};

struct RecordVideoReq {
  APPMsgHead head;
  std::string source_url;
  int32_t seconds = 0;  // an absent "seconds" stays 0
  PLOMB_PROTOCOL_APP_MSG("RecordVideoReq")
};

struct RecordVideoResp {
  APPMsgHead head;
  Video video;  // its keys at the top level
  PLOMB_PROTOCOL_APP_MSG("RecordVideoRsp")
};

struct ArchiveVideoReq {
  APPMsgHead head;
  std::string source_url;
  int64_t started_at = 0;
  int64_t ended_at = 0;
  PLOMB_PROTOCOL_APP_MSG("ArchiveVideoReq")
};

struct ArchiveVideoResp {
  APPMsgHead head;
  int64_t id = 0;
  PLOMB_PROTOCOL_APP_MSG("ArchiveVideoRsp")
};

struct GetVideoReq {
  APPMsgHead head;
  int64_t id = 0;
  PLOMB_PROTOCOL_APP_MSG("GetVideoReq")
};

struct GetVideoResp {
  APPMsgHead head;
  Video video;  // its keys at the top level
  PLOMB_PROTOCOL_APP_MSG("GetVideoRsp")
};

struct GetVideosReq {
  APPMsgHead head;
  std::optional<std::vector<int64_t>> ids;
  PLOMB_PROTOCOL_APP_MSG("GetVideosReq")
};

struct GetVideosResp {
  APPMsgHead head;
  std::optional<std::vector<Video>> videos;
  PLOMB_PROTOCOL_APP_MSG("GetVideosRsp")
};

struct DeleteVideoReq {
  APPMsgHead head;
  int64_t id = 0;
  PLOMB_PROTOCOL_APP_MSG("DeleteVideoReq")
};

struct UpdateArchiveVideoReq {
  APPMsgHead head;
  std::optional<std::vector<int64_t>> ids;
  int64_t started_at = 0;
  int64_t ended_at = 0;
  PLOMB_PROTOCOL_APP_MSG("UpdateArchiveVideoReq")
};

#undef PLOMB_PROTOCOL_APP_MSG

// Constructors: every member empty or zero, the primitive included.
inline PullVideoReq NewPullVideoReq() { return {}; }
inline PullVideoResp NewPullVideoResp() { return {}; }
inline HealthCheckReq NewHealthCheckReq() { return {}; }
inline RecordVideoReq NewRecordVideoReq() { return {}; }
inline RecordVideoResp NewRecordVideoResp() { return {}; }
inline ArchiveVideoReq NewArchiveVideoReq() { return {}; }
inline ArchiveVideoResp NewArchiveVideoResp() { return {}; }
inline GetVideoReq NewGetVideoReq() { return {}; }
inline GetVideoResp NewGetVideoResp() { return {}; }
inline GetVideosReq NewGetVideosReq() { return {}; }
inline GetVideosResp NewGetVideosResp() { return {}; }
inline DeleteVideoReq NewDeleteVideoReq() { return {}; }
inline UpdateArchiveVideoReq NewUpdateArchiveVideoReq() { return {}; }
inline SendControlRemoteReq NewSendControlRemoteReq() { return {}; }

// What the send operations accept.
template <typename T>
concept AppMsg = requires(T& t, const T& ct) {
  { t.PackMQTTMsg() } -> std::same_as<Result<std::string>>;
  { ct.GetPrimitive() } -> std::convertible_to<std::string_view>;
};
template <typename T>
concept DeviceMsg = requires(T& t, std::string_view param, mqtt::Message& m) {
  { t.PackMQTTMsg(param, m) } -> std::same_as<Result<std::string>>;
};

}  // namespace plomb::adapter::protocol

// ---------------------------------------------------------------------------
// JSON forms.

#define PLOMB_J_FIELD(T, key, member) plomb::json::Field(key, &T::member)
#define PLOMB_J_EMBED(T, member) plomb::json::Embed(&T::member)

template <>
struct plomb::json::Fields<plomb::adapter::protocol::PrimitiveInfo> {
  using T = plomb::adapter::protocol::PrimitiveInfo;
  static constexpr auto list = std::make_tuple(PLOMB_J_FIELD(T, "primative", primitive));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::Auth> {
  using T = plomb::adapter::protocol::Auth;
  static constexpr auto list = std::make_tuple(PLOMB_J_FIELD(T, "ts", sign_time), PLOMB_J_FIELD(T, "ver", protocol_ver),
                                               PLOMB_J_FIELD(T, "token", token));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::MsgHead> {
  using T = plomb::adapter::protocol::MsgHead;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, info), PLOMB_J_EMBED(T, auth));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::APPMsgHead> {
  using T = plomb::adapter::protocol::APPMsgHead;
  static constexpr auto list = std::make_tuple(plomb::json::Field("res", &T::res, plomb::json::OmitEmpty));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::APPStateInfo> {
  using T = plomb::adapter::protocol::APPStateInfo;
  static constexpr auto list =
      std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "state", state), PLOMB_J_FIELD(T, "app_name", app_name));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::SendControlRemoteReq> {
  using T = plomb::adapter::protocol::SendControlRemoteReq;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "action", action),
                                               PLOMB_J_FIELD(T, "rtmpUrl", rtmp_url));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::PullVideoReq> {
  using T = plomb::adapter::protocol::PullVideoReq;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "source_url", source_url));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::PullVideoResp> {
  using T = plomb::adapter::protocol::PullVideoResp;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "client_id", client_id),
                                               PLOMB_J_FIELD(T, "url", url), PLOMB_J_FIELD(T, "urls", urls));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::HealthCheckReq> {
  using T = plomb::adapter::protocol::HealthCheckReq;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "client_ids", client_ids));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::RecordVideoReq> {
  using T = plomb::adapter::protocol::RecordVideoReq;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "source_url", source_url),
                                               PLOMB_J_FIELD(T, "seconds", seconds));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::RecordVideoResp> {
  using T = plomb::adapter::protocol::RecordVideoResp;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_EMBED(T, video));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::ArchiveVideoReq> {
  using T = plomb::adapter::protocol::ArchiveVideoReq;
  static constexpr auto list =
      std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "source_url", source_url),
                      PLOMB_J_FIELD(T, "started_at", started_at), PLOMB_J_FIELD(T, "ended_at", ended_at));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::ArchiveVideoResp> {
  using T = plomb::adapter::protocol::ArchiveVideoResp;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "id", id));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::GetVideoReq> {
  using T = plomb::adapter::protocol::GetVideoReq;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "id", id));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::GetVideoResp> {
  using T = plomb::adapter::protocol::GetVideoResp;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_EMBED(T, video));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::GetVideosReq> {
  using T = plomb::adapter::protocol::GetVideosReq;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "ids", ids));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::GetVideosResp> {
  using T = plomb::adapter::protocol::GetVideosResp;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "videos", videos));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::DeleteVideoReq> {
  using T = plomb::adapter::protocol::DeleteVideoReq;
  static constexpr auto list = std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "id", id));
};
template <>
struct plomb::json::Fields<plomb::adapter::protocol::UpdateArchiveVideoReq> {
  using T = plomb::adapter::protocol::UpdateArchiveVideoReq;
  static constexpr auto list =
      std::make_tuple(PLOMB_J_EMBED(T, head), PLOMB_J_FIELD(T, "ids", ids), PLOMB_J_FIELD(T, "started_at", started_at),
                      PLOMB_J_FIELD(T, "ended_at", ended_at));
};

#undef PLOMB_J_FIELD
#undef PLOMB_J_EMBED
