/*
 * Implements DateTime's conversions between Unix seconds and local text through the sql helpers,
 * the Video's reply form with its record addresses, and the JSON codec for DateTime. An unset
 * DateTime formats as "" and "" parses back to unset, so the JSON form of an unset time reads back
 * unchanged.
 */
#include "service/model/video.h"

#include <nlohmann/json.hpp>

#include "platform/log/log.h"
#include "platform/sql/sql.h"
#include "service/tools/net.h"

namespace plomb::service::model {

DateTime DateTime::Now() {
  return FromUnix(sql::RoundToSecond(std::chrono::system_clock::now()).unix_seconds);
}

Result<DateTime> DateTime::Parse(std::string_view text) {
  if (text.empty()) return DateTime{};
  // MariaDB's zero date (stored under its default sql_mode for a value it
  // could not take) means "no time": read it as unset rather than fail the row.
  if (text.starts_with("0000-00-00")) return DateTime{};
  auto s = sql::ParseLocal(text);
  if (!s) return tl::unexpected(s.error());
  return FromUnix(*s);
}

// Unset always writes "", never the text of second zero.
std::string DateTime::Format() const { return s_ ? sql::FormatLocal(*s_) : std::string(); }

std::optional<std::vector<std::string>> Video::RecordUrls() const {
  auto ips = tools::GetCurrentIP();
  if (!ips) {
    log::Error("get ip failed, err:{}", ips.error().What());
    return std::nullopt;
  }
  // The address list only sets the count: two addresses and RecordPath "/x/index.mp4" give two
  // entries, both "/x/index.mp4".
  return std::vector<std::string>(ips->size(), RecordPath);
}

std::string Video::CurrentRecordUrl() const { return "/records" + RecordPath; }

adapter::protocol::Video Video::ToProtocol() const {
  adapter::protocol::Video p;
  p.id = ID;
  p.source_url = SourceURL;
  p.index_path = IndexPath;
  p.record_path = RecordPath;
  p.state = State;
  p.pid = Pid;
  p.uid = Uid;
  p.archived = Archived;
  p.started_at = StartedAt;
  p.ended_at = EndedAt;
  // When the addresses cannot be read, urls stays absent in the reply.
  p.urls = RecordUrls();
  p.url = CurrentRecordUrl();
  return p;
}

}  // namespace plomb::service::model

void plomb::json::Codec<plomb::service::model::DateTime>::Write(plomb::json::Writer& w,
                                                                 const plomb::service::model::DateTime& d) {
  w.String(d.Format());
}

plomb::Status plomb::json::Codec<plomb::service::model::DateTime>::Read(const nlohmann::json& j,
                                                                         plomb::service::model::DateTime& d) {
  // A JSON null leaves d as it was, without resetting it to unset.
  if (j.is_null()) return plomb::Ok();
  if (!j.is_string()) return plomb::Fail("date-time must be a string");
  auto r = plomb::service::model::DateTime::Parse(j.get_ref<const std::string&>());
  // The parse error is returned as is, and d is left unchanged on any failure.
  if (!r) return tl::unexpected(r.error());
  d = *r;
  return plomb::Ok();
}
