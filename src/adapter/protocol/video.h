#pragma once
// The recording record that MQTT replies carry. It mirrors the stored row
// without the scheduler's task id and adds the addresses of the MP4 file;
// the store's conversion fills it. created_at and updated_at travel as
// RFC 3339 time values and stay at the zero time unless the caller sets them.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.h"

namespace plomb::adapter::protocol {

struct Video {
  int64_t id = 0;
  std::string source_url;
  std::string index_path;
  std::string record_path;
  int8_t state = 0;
  int32_t pid = 0;
  std::string uid;
  int8_t archived = 0;
  int64_t started_at = 0;  // Unix seconds
  int64_t ended_at = 0;    // Unix seconds
  plomb::json::Time created_at;
  plomb::json::Time updated_at;
  std::optional<std::vector<std::string>> urls;  // nullopt is written as null
  std::string url;
};

}  // namespace plomb::adapter::protocol

template <>
struct plomb::json::Fields<plomb::adapter::protocol::Video> {
  using V = plomb::adapter::protocol::Video;
  static constexpr auto list = std::make_tuple(
      plomb::json::Field("id", &V::id),
      plomb::json::Field("source_url", &V::source_url),
      plomb::json::Field("index_path", &V::index_path),
      plomb::json::Field("record_path", &V::record_path),
      plomb::json::Field("state", &V::state),
      plomb::json::Field("pid", &V::pid),
      plomb::json::Field("uid", &V::uid),
      plomb::json::Field("archived", &V::archived),
      plomb::json::Field("started_at", &V::started_at),
      plomb::json::Field("ended_at", &V::ended_at),
      plomb::json::Field("created_at", &V::created_at),
      plomb::json::Field("updated_at", &V::updated_at),
      plomb::json::Field("urls", &V::urls),
      plomb::json::Field("url", &V::url));
};
