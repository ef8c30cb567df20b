#pragma once
// One recording: one row of table videos. Its JSON form is one object with
// every column as a key, in column order, zero values included; date-times
// are written as local "YYYY-mm-dd HH:MM:SS", or "" when unset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "adapter/protocol/video.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace plomb::service::model {

// A point in time at whole seconds, or unset.
class DateTime {
 public:
  DateTime() = default;
  static DateTime FromUnix(int64_t seconds) { DateTime d; d.s_ = seconds; return d; }
  // The current time rounded to the nearest second.
  static DateTime Now();
  // "" and MariaDB's zero date are unset; otherwise local
  // "YYYY-mm-dd HH:MM:SS" (fractions dropped).
  static Result<DateTime> Parse(std::string_view text);

  bool IsSet() const { return s_.has_value(); }
  int64_t Unix() const { return s_.value_or(0); }
  // Local "YYYY-mm-dd HH:MM:SS", or "" when unset.
  std::string Format() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  std::optional<int64_t> s_;
};

inline constexpr int8_t kStateStarting = 0;   // live: starting; archive: scheduled
inline constexpr int8_t kStateRecording = 1;
inline constexpr int8_t kStateStopped = 2;
inline constexpr int8_t kStateFailed = 3;     // held in memory only
inline constexpr int8_t kArchivedTemp = 0;    // live view or clip
inline constexpr int8_t kArchivedArchive = 1; // scheduled window

struct Video {
  int64_t ID = 0;
  std::string SourceURL;
  std::string IndexPath;   // "/<id>/index.m3u8" below tmp_path
  std::string RecordPath;  // "/<id>/index.mp4" below record_path
  int8_t State = 0;
  int32_t Pid = 0;
  std::string Uid;
  int8_t Archived = 0;
  int64_t StartedAt = 0;   // Unix seconds
  int64_t EndedAt = 0;     // Unix seconds
  DateTime CreatedAt;
  DateTime UpdatedAt;
  int32_t TaskID = 0;

  static std::string_view TableName() { return "videos"; }
  // One entry per non-loopback IPv4 address of the host, each the record path
  // itself; nullopt (logged) when the addresses cannot be read.
  std::optional<std::vector<std::string>> RecordUrls() const;
  // "/records" followed by the record path.
  std::string CurrentRecordUrl() const;
  // The reply form: no task id, creation and update times left at the zero time.
  adapter::protocol::Video ToProtocol() const;

  friend bool operator==(const Video&, const Video&) = default;
};

}  // namespace plomb::service::model

template <>
struct plomb::json::Codec<plomb::service::model::DateTime> {
  static void Write(plomb::json::Writer& w, const plomb::service::model::DateTime& d);
  static plomb::Status Read(const nlohmann::json& j, plomb::service::model::DateTime& d);
};

template <>
struct plomb::json::Fields<plomb::service::model::Video> {
  using V = plomb::service::model::Video;
  static constexpr auto list = std::make_tuple(
      plomb::json::Field("id", &V::ID),
      plomb::json::Field("source_url", &V::SourceURL),
      plomb::json::Field("index_path", &V::IndexPath),
      plomb::json::Field("record_path", &V::RecordPath),
      plomb::json::Field("state", &V::State),
      plomb::json::Field("pid", &V::Pid),
      plomb::json::Field("uid", &V::Uid),
      plomb::json::Field("archived", &V::Archived),
      plomb::json::Field("started_at", &V::StartedAt),
      plomb::json::Field("ended_at", &V::EndedAt),
      plomb::json::Field("created_at", &V::CreatedAt),
      plomb::json::Field("updated_at", &V::UpdatedAt),
      plomb::json::Field("task_id", &V::TaskID));
};
