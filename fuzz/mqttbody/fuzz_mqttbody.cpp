// Arbitrary bytes as an MQTT message body: every record of the catalogue
// that reads it writes a body that reads back to the same record (compared
// by writing it again). The bytes also serve as topics: a publishable topic
// matches itself, and a well-formed filter (text before the first newline)
// matches a topic (the rest) exactly when the levels agree.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/mqtt/mqtt.h"
#include "adapter/protocol/protocol.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace {

namespace protocol = plomb::adapter::protocol;
namespace mqtt = plomb::adapter::mqtt;

// Prints both texts with explicit lengths, as the fuzzed bytes carry no terminator, then aborts so
// libFuzzer reports the input as a crash.
void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%s:\n\"%.*s\"\n\"%.*s\"\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

template <typename T>
void RoundTrip(std::string_view body) {
  T rec;
  // Only bodies that T accepts go further. The written body, not the input, is read back and
  // written again, and the two written bodies must be equal.
  if (!plomb::json::Decode(body, rec)) return;
  std::string once = plomb::json::Encode(rec);
  T again;
  auto st = plomb::json::Decode(once, again);
  if (!st) Fail("written body does not read back", once, st.error().What());
  std::string twice = plomb::json::Encode(again);
  if (once != twice) Fail("round trip differs", once, twice);
}

// Splits on every '/' and keeps empty levels: "a//b" gives "a", "", "b", and "" gives a single
// empty level.
std::vector<std::string_view> Levels(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t end = s.find('/', pos);
    out.push_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return out;
    pos = end + 1;
  }
}

// '+' only as a whole level, '#' only as the whole last level.
bool WellFormedFilter(const std::vector<std::string_view>& levels) {
  for (size_t i = 0; i < levels.size(); ++i) {
    std::string_view l = levels[i];
    if (l == "+" || (l == "#" && i + 1 == levels.size())) continue;
    if (l.find_first_of("+#") != std::string_view::npos) return false;
  }
  return true;
}

// This is a reference matcher. Wildcard-led filters never match '$' topics. "#" matches the rest,
// including nothing, so "a/#" matches "a" because the loop returns at "#" before comparing level
// counts. "+" matches any one level, even an empty one.
bool Matches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  auto f = Levels(filter);
  auto t = Levels(topic);
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return f.size() == t.size();
}

void CheckTopics(std::string_view text) {
  if (mqtt::ValidPublishTopic(text)) {
    // The NUL is included by giving the length, since a plain literal would end at it.
    if (text.empty() || text.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos)
      Fail("unpublishable topic accepted", text);
    if (!mqtt::TopicMatches(text, text)) Fail("topic does not match itself", text);
    // Topics starting with '$' are left out, in line with the rule in Matches.
    if (text[0] != '$' && !mqtt::TopicMatches("#", text)) Fail("\"#\" misses a topic", text);
  }
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return;
  std::string_view filter = text.substr(0, nl);
  std::string_view topic = text.substr(nl + 1);
  bool got = mqtt::TopicMatches(filter, topic);
  // The library is checked against Matches only for well-formed filters and wildcard-free topics;
  // other pairs are matched only to catch crashes.
  if (WellFormedFilter(Levels(filter)) && topic.find_first_of("+#") == std::string_view::npos &&
      got != Matches(filter, topic))
    Fail(got ? "filter matches a foreign topic" : "filter misses its topic", filter, topic);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Only fatal messages are logged, so logging does not fill the fuzzer's output on every run.
  plomb::log::SetLevel(plomb::log::Level::Fatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)plomb::json::ReadTopString(body, "primative");
  // Each record type reads the same bytes on its own.
  RoundTrip<protocol::PullVideoReq>(body);
  RoundTrip<protocol::PullVideoResp>(body);
  RoundTrip<protocol::HealthCheckReq>(body);
  RoundTrip<protocol::RecordVideoReq>(body);
  RoundTrip<protocol::RecordVideoResp>(body);
  RoundTrip<protocol::ArchiveVideoReq>(body);
  RoundTrip<protocol::ArchiveVideoResp>(body);
  RoundTrip<protocol::GetVideoReq>(body);
  RoundTrip<protocol::GetVideoResp>(body);
  RoundTrip<protocol::GetVideosReq>(body);
  RoundTrip<protocol::GetVideosResp>(body);
  RoundTrip<protocol::DeleteVideoReq>(body);
  RoundTrip<protocol::UpdateArchiveVideoReq>(body);
  RoundTrip<protocol::APPStateInfo>(body);
  RoundTrip<protocol::SendControlRemoteReq>(body);
  protocol::MsgHead head;
  (void)head.Unpack(body);
  CheckTopics(body);
  return 0;
}
