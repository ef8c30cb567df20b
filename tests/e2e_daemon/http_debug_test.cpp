// The same commands over the HTTP debug routes of the running daemon
// (debug: true), and the file trees it serves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_daemon/expect.h"

namespace plomb::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class HttpDebugTest : public SharedDaemonTest {
 protected:
  // Posts go to the loopback address, while the playlist GETs in the tests below go to
  // kHostAddress on the same port.
  HttpResponse Post(const std::string& route, const std::string& body) {
    return HttpPost("127.0.0.1", kHttpPort, route, body);
  }
  // The model record as the HTTP routes write it: every column in order,
  // local date-times.
  static bool IsLocalTime(const std::string& s) {  // 2025-08-01 18:18:04
    // In the pattern, 'd' stands for any ASCII digit and every other character must match exactly.
    // For example, "2025-08-01 18:18:04" passes, while "2025-8-01 18:18:04" is 18 characters
    // against 19 and fails on length first.
    const std::string form = "dddd-dd-dd dd:dd:dd";
    if (s.size() != form.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      bool digit = s[i] >= '0' && s[i] <= '9';
      // At a 'd' position only a non-digit fails; anywhere else any differing character fails.
      if (form[i] == 'd' ? !digit : s[i] != form[i]) return false;
    }
    return true;
  }
  static std::string ModelVideo(const json& d) {
    // Rebuilds the expected record from the reply's own values in a fixed key order, so comparing
    // the whole body checks both the column order and that no key is extra. Absent keys fall back
    // to 0 or "", and only the date-times are written as quoted text.
    return "{\"id\":" + std::to_string(d.value("id", int64_t{0})) + ",\"source_url\":" + Q(d.value("source_url", "")) +
           ",\"index_path\":" + Q(d.value("index_path", "")) + ",\"record_path\":" + Q(d.value("record_path", "")) +
           ",\"state\":" + std::to_string(d.value("state", 0)) + ",\"pid\":" + std::to_string(d.value("pid", 0)) +
           ",\"uid\":" + Q(d.value("uid", "")) + ",\"archived\":" + std::to_string(d.value("archived", 0)) +
           ",\"started_at\":" + std::to_string(d.value("started_at", int64_t{0})) +
           ",\"ended_at\":" + std::to_string(d.value("ended_at", int64_t{0})) +
           ",\"created_at\":" + Q(d.value("created_at", "")) + ",\"updated_at\":" + Q(d.value("updated_at", "")) +
           ",\"task_id\":" + std::to_string(d.value("task_id", 0)) + "}";
  }
};

TEST_F(HttpDebugTest, CommandsRunOverTheJsonRoutes) {
  Feeder feed;
  auto pull = Post("/videos/pull", "{\"source_url\":" + Q(feed.url()) + "}");
  ASSERT_EQ(pull.status, 200) << pull.body;
  // Passing false for exceptions makes bad JSON yield a discarded value instead of throwing.
  json pj = json::parse(pull.body, nullptr, false);
  std::string cid = pj["data"].value("client_id", ""), url = pj["data"].value("url", "");
  ASSERT_TRUE(IsHex32(cid)) << pull.body;
  // The length 65 is "/files/" (7), a 47-character stream id and "/index.m3u8" (11).
  ASSERT_TRUE(url.size() == 7 + 47 + 11 && IsStreamId(url.substr(7, 47))) << pull.body;
  // The HTTP record lists "urls" before "url".
  EXPECT_EQ(pull.body, "{\"data\":{\"client_id\":" + Q(cid) + ",\"urls\":[" +
                           Q(std::string("http://") + kHostAddress + ":19090" + url) + "],\"url\":" + Q(url) +
                           "},\"message\":\"success\",\"status\":0}");
  EXPECT_EQ(HttpGet(kHostAddress, kHttpPort, url).status, 200);

  auto health = Post("/videos/health", "{\"client_ids\":[" + Q(cid) + "]}");
  // A successful heartbeat answer carries no data member.
  EXPECT_EQ(health.body, "{\"message\":\"success\",\"status\":0}");

  // A clip once a few segments exist.
  ASSERT_TRUE(Eventually(
      [&] {
        auto b = HttpGet(kHostAddress, kHttpPort, url).body;
        size_t n = 0;
        // Counts each ".ts" occurrence in the playlist. At least three are needed before a
        // 10-second clip is asked for, polled every 250 ms for up to 30 s.
        for (size_t p = b.find(".ts"); p != std::string::npos; p = b.find(".ts", p + 1)) ++n;
        return n >= 3;
      },
      30s, 250ms));
  auto clip = Post("/videos/record", "{\"source_url\":" + Q(feed.url()) + ",\"seconds\":10}");
  json cj = json::parse(clip.body, nullptr, false);
  ASSERT_TRUE(cj.is_object() && cj["data"].is_object()) << clip.body;
  json cd = cj["data"];
  EXPECT_TRUE(IsLocalTime(cd.value("created_at", ""))) << clip.body;
  EXPECT_TRUE(IsLocalTime(cd.value("updated_at", ""))) << clip.body;
  EXPECT_GT(cd.value("id", int64_t{0}), 0) << clip.body;
  EXPECT_EQ(cd.value("state", -1), 2) << clip.body;
  // The stored window must span exactly the requested 10 seconds.
  EXPECT_EQ(cd.value("ended_at", int64_t{0}) - cd.value("started_at", int64_t{0}), 10) << clip.body;
  EXPECT_EQ(clip.body, "{\"data\":" + ModelVideo(cd) + ",\"message\":\"success\",\"status\":0}");
  // The row's record_path is appended directly to the daemon's record folder.
  Probe p = FfProbe(daemon_->record_path() + cd.value("record_path", ""));
  EXPECT_TRUE(p.ok) << p.error;

  // The window starts an hour ahead, so it is not already over, unlike the failing archive case
  // with started_at 100.
  int64_t s = Now() + 3600;
  auto archive = Post("/videos/archive", "{\"source_url\":" + Q(feed.url()) + ",\"started_at\":" +
                                             std::to_string(s) + ",\"ended_at\":" + std::to_string(s + 60) + "}");
  json aj = json::parse(archive.body, nullptr, false);
  int64_t id = aj.is_object() && aj["data"].is_object() ? aj["data"].value("id", int64_t{0}) : 0;
  ASSERT_GT(id, 0) << archive.body;
  EXPECT_EQ(archive.body, "{\"data\":{\"id\":" + std::to_string(id) + "},\"message\":\"success\",\"status\":0}");

  auto got = Post("/videos/get", "{\"id\":" + std::to_string(id) + "}");
  json gj = json::parse(got.body, nullptr, false);
  ASSERT_TRUE(gj.is_object() && gj["data"].is_object()) << got.body;
  EXPECT_EQ(gj["data"].value("archived", -1), 1);
  EXPECT_EQ(gj["data"].value("started_at", int64_t{0}), s);
  EXPECT_EQ(got.body, "{\"data\":" + ModelVideo(gj["data"]) + ",\"message\":\"success\",\"status\":0}");
  // The delete goes over the request channel with no reply awaited, so the row is polled until it
  // reads as the empty video.
  req_->Send("DeleteVideoReq", "\"id\":" + std::to_string(id));
  EXPECT_TRUE(Eventually([&] { return GetVideo(id).value_or("") == EmptyVideo(); }, 10s, 250ms));
}

TEST_F(HttpDebugTest, BadRequestsGetCodedAnswers) {
  struct Case {
    std::string what, route, body, prefix;
  } cases[] = {
      {"get without an id", "/videos/get", "{}", "{\"message\":\"缺少必要参数\",\"status\":3}"},
      {"get of an id without a row", "/videos/get", "{\"id\":987654321}",
       "{\"data\":null,\"message\":\"success\",\"status\":0}"},
      {"body that is no JSON", "/videos/pull", "{not json", "{\"message\":\"参数无效: "},
      {"a text where a list belongs", "/videos/health", "{\"client_ids\":\"x\"}", "{\"message\":\"参数无效: "},
      {"pull of a desktop without id", "/videos/pull", "{\"source_url\":\"remote://\"}",
       "{\"message\":\"服务器内部错误: get desktop stream failed"},
      {"archive already over", "/videos/archive",
       "{\"source_url\":\"udp://127.0.0.1:9\",\"started_at\":100,\"ended_at\":200}", "{\"message\":\"服务器内部错误: "},
  };
  // Every answer is HTTP 200 with the outcome in the status member. Only a prefix is compared,
  // since the text after the colon comes from the failing parse or call.
  for (const auto& c : cases) {
    auto r = Post(c.route, c.body);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_THAT(r.body, StartsWith(c.prefix)) << c.what;
  }
}

TEST_F(HttpDebugTest, FileTreesServeNothingOutsideThem) {
  // The same escape is tried with plain and percent-encoded dots and slash on both trees.
  for (const char* path : {"/files/../etc/config.yaml", "/files/%2e%2e/etc/config.yaml",
                           "/records/../etc/config.yaml", "/records/..%2fetc/config.yaml"}) {
    auto r = HttpGet("127.0.0.1", kHttpPort, path);
    // Any non-200 status passes.
    EXPECT_NE(r.status, 200) << path;
    // The body must never contain the broker password, so a leak is caught even inside an error
    // page.
    EXPECT_THAT(r.body, Not(HasSubstr(World::Get().broker_password()))) << path;
  }
}

}  // namespace
}  // namespace plomb::e2e
