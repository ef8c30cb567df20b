#pragma once
// The command records of the service layer, which both fronts use: the HTTP
// front reads and writes them as JSON bodies, the MQTT front copies its own
// protocol records into and out of them. Every key is optional in a request:
// a missing key leaves the field as it was.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.h"

namespace plomb::service::protocol {

struct PullVideoReq {
  std::string SourceURL;
};

struct HealthCheckReq {
  std::optional<std::vector<std::string>> ClientIds;
};

struct RecordVideoReq {
  std::string SourceURL;
  int32_t Seconds = 0;
  // The declared default of "seconds", applied by the HTTP front before it
  // reads a body (a body that gives "seconds" overrides it, 0 included).
  static constexpr int32_t kDefaultSeconds = 300;
  static RecordVideoReq WithDefaults() { return RecordVideoReq{{}, kDefaultSeconds}; }
};

struct ArchiveVideoReq {
  std::string SourceURL;
  int64_t StartedAt = 0;  // Unix seconds
  int64_t EndedAt = 0;
};

struct GetVideoReq {
  int64_t Id = 0;
};

struct PullVideoResp {
  std::string ClientId;
  std::optional<std::vector<std::string>> Urls;
  std::string Url;
};

struct ArchiveVideoResp {
  int64_t ID = 0;
};

}  // namespace plomb::service::protocol

template <>
struct plomb::json::Fields<plomb::service::protocol::PullVideoReq> {
  using T = plomb::service::protocol::PullVideoReq;
  static constexpr auto list = std::make_tuple(plomb::json::Field("source_url", &T::SourceURL));
};
template <>
struct plomb::json::Fields<plomb::service::protocol::HealthCheckReq> {
  using T = plomb::service::protocol::HealthCheckReq;
  static constexpr auto list = std::make_tuple(plomb::json::Field("client_ids", &T::ClientIds));
};
template <>
struct plomb::json::Fields<plomb::service::protocol::RecordVideoReq> {
  using T = plomb::service::protocol::RecordVideoReq;
  static constexpr auto list =
      std::make_tuple(plomb::json::Field("source_url", &T::SourceURL), plomb::json::Field("seconds", &T::Seconds));
};
template <>
struct plomb::json::Fields<plomb::service::protocol::ArchiveVideoReq> {
  using T = plomb::service::protocol::ArchiveVideoReq;
  static constexpr auto list =
      std::make_tuple(plomb::json::Field("source_url", &T::SourceURL), plomb::json::Field("started_at", &T::StartedAt),
                      plomb::json::Field("ended_at", &T::EndedAt));
};
template <>
struct plomb::json::Fields<plomb::service::protocol::GetVideoReq> {
  using T = plomb::service::protocol::GetVideoReq;
  static constexpr auto list = std::make_tuple(plomb::json::Field("id", &T::Id));
};
template <>
struct plomb::json::Fields<plomb::service::protocol::PullVideoResp> {
  using T = plomb::service::protocol::PullVideoResp;
  static constexpr auto list =
      std::make_tuple(plomb::json::Field("client_id", &T::ClientId), plomb::json::Field("urls", &T::Urls),
                      plomb::json::Field("url", &T::Url));
};
template <>
struct plomb::json::Fields<plomb::service::protocol::ArchiveVideoResp> {
  using T = plomb::service::protocol::ArchiveVideoResp;
  static constexpr auto list = std::make_tuple(plomb::json::Field("id", &T::ID));
};
