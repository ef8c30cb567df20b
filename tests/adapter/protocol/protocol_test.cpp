/*
 * Checks the request and reply types of the app protocol: byte-exact JSON for replies, decoding of
 * request bodies, the signed head on device commands and the topics that the send helpers queue
 * on. Every test installs a log hook that copies lines into g_lines, resets settings and drains
 * the shared outbound queue both before and after. Because of this, Queued() sees only what the
 * test itself published, and a setting such as the salt does not leak into the next test.
 */
#include "adapter/protocol/protocol.h"

#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapter/mqtt/queue.h"
#include "adapter/protocol/send.h"
#include "adapter/sign/sign.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"

namespace plomb::adapter::protocol {
namespace {

using ::testing::HasSubstr;

// Capture and Lines() both take this mutex before they touch g_lines.
std::mutex g_log_mu;
std::vector<std::string> g_lines;

void Capture(log::Level, std::string_view line) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_lines.emplace_back(line);
}

class ProtocolTest : public ::testing::Test {
 protected:
  // Settings are reset and old lines cleared before the hook is installed; the drain then removes
  // messages left in the shared queue by earlier code.
  void SetUp() override {
    settings::ResetForTest();
    {
      std::lock_guard<std::mutex> lock(g_log_mu);
      g_lines.clear();
    }
    log::SetTestHook(&Capture);
    Drain();
  }
  // The hook is removed first so that Capture no longer runs after the test. Draining again keeps
  // this test's messages away from the next one.
  void TearDown() override {
    log::SetTestHook(nullptr);
    settings::ResetForTest();
    Drain();
  }
  static void Drain() {
    while (mqtt::SharedQueue().PopFor(std::chrono::milliseconds(0))) {
    }
  }
  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(g_log_mu);
    return g_lines;
  }
  // Pops without waiting and gives nullopt when nothing was queued.
  static std::optional<mqtt::Message> Queued() { return mqtt::SharedQueue().PopFor(std::chrono::milliseconds(0)); }
};

// The JSON members of a default Video without the braces. They are reused for the empty get and
// record replies and inside a list. Zero times are written as year 1 in UTC, and an unset urls as
// null.
constexpr std::string_view kEmptyVideo =
    R"("id":0,"source_url":"","index_path":"","record_path":"","state":0,"pid":0,"uid":"","archived":0,)"
    R"("started_at":0,"ended_at":0,"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
    R"("urls":null,"url":"")";

TEST_F(ProtocolTest, RepliesEncodeByteExact) {
  std::string empty_video = "{" + std::string(kEmptyVideo) + "}";

  PullVideoResp pull = NewPullVideoResp();
  // A fresh reply has an empty head, so "res" is left out, and an unset urls is written as null.
  EXPECT_EQ(*pull.PackMQTTMsg(), R"({"client_id":"","url":"","urls":null})");
  pull.client_id = "0123456789abcdef0123456789abcdef";
  pull.url = "/files/20260101120000-ab/index.m3u8";
  pull.urls = std::vector<std::string>{"http://10.0.0.5:19090/files/20260101120000-ab/index.m3u8"};
  EXPECT_EQ(*pull.PackMQTTMsg(),
            R"({"client_id":"0123456789abcdef0123456789abcdef","url":"/files/20260101120000-ab/index.m3u8",)"
            R"("urls":["http://10.0.0.5:19090/files/20260101120000-ab/index.m3u8"]})");
  // Once head.res is set, it is written first, before the body's own fields.
  pull.head.res = "/app/res/";
  EXPECT_THAT(*pull.PackMQTTMsg(), ::testing::StartsWith(R"({"res":"/app/res/","client_id":)"));

  RecordVideoResp rec = NewRecordVideoResp();
  EXPECT_EQ(*rec.PackMQTTMsg(), empty_video);
  GetVideoResp get = NewGetVideoResp();
  EXPECT_EQ(*get.PackMQTTMsg(), empty_video);

  Video v;
  v.id = 7;
  v.source_url = "rtsp://cam/a?x=1&y=<2>";
  v.index_path = "/u/index.m3u8";
  v.record_path = "/u/index.mp4";
  v.state = 2;
  v.pid = 4242;
  v.uid = "u";
  v.archived = 1;
  v.started_at = 1700000000;
  v.ended_at = 1700000600;
  // created_at is written as RFC 3339 text in UTC; updated_at stays at the zero time.
  v.created_at = json::Time::FromUnixUTC(1700000000);
  v.urls = std::vector<std::string>{"/u/index.mp4"};
  v.url = "/records/u/index.mp4";
  get.video = v;
  EXPECT_EQ(*get.PackMQTTMsg(),
            R"({"id":7,"source_url":"rtsp://cam/a?x=1\u0026y=\u003c2\u003e","index_path":"/u/index.m3u8",)"
            R"("record_path":"/u/index.mp4","state":2,"pid":4242,"uid":"u","archived":1,"started_at":1700000000,)"
            R"("ended_at":1700000600,"created_at":"2023-11-14T22:13:20Z","updated_at":"0001-01-01T00:00:00Z",)"
            R"("urls":["/u/index.mp4"],"url":"/records/u/index.mp4"})");

  ArchiveVideoResp arch = NewArchiveVideoResp();
  arch.id = 99;
  EXPECT_EQ(*arch.PackMQTTMsg(), R"({"id":99})");

  // videos is optional: unset gives null, an empty vector gives [], and one default Video gives
  // the empty video object.
  GetVideosResp list = NewGetVideosResp();
  EXPECT_EQ(*list.PackMQTTMsg(), R"({"videos":null})");
  list.videos.emplace();
  EXPECT_EQ(*list.PackMQTTMsg(), R"({"videos":[]})");
  list.videos->push_back(Video{});
  EXPECT_EQ(*list.PackMQTTMsg(), R"({"videos":[)" + empty_video + "]}");
}

TEST_F(ProtocolTest, RequestsDecodeFromBodies) {
  {
    PullVideoReq r = NewPullVideoReq();
    // Decoding fills head.res from the body, but the body's "primative" field is not read into the
    // head, so GetPrimitive stays empty.
    ASSERT_TRUE(json::Decode(R"({"res":"/app/res/","primative":"Other","source_url":"rtsp://cam/1"})", r));
    EXPECT_EQ(r.head.res, "/app/res/");
    EXPECT_EQ(r.source_url, "rtsp://cam/1");
    EXPECT_EQ(r.GetPrimitive(), "");  // a body's "primative" is not read into the head
  }
  {
    HealthCheckReq r = NewHealthCheckReq();
    ASSERT_TRUE(json::Decode(R"({"client_ids":["a","b"]})", r));
    EXPECT_EQ(r.client_ids, (std::vector<std::string>{"a", "b"}));
    HealthCheckReq n = NewHealthCheckReq();
    // An explicit null leaves the optional unset.
    ASSERT_TRUE(json::Decode(R"({"client_ids":null})", n));
    EXPECT_FALSE(n.client_ids.has_value());
  }
  {
    RecordVideoReq r = NewRecordVideoReq();
    // Keys match without regard to case. seconds stays 0 because the constructor sets no default.
    ASSERT_TRUE(json::Decode(R"({"SOURCE_URL":"rtsp://cam/2"})", r));  // case-insensitive match
    EXPECT_EQ(r.source_url, "rtsp://cam/2");
    EXPECT_EQ(r.seconds, 0);  // no default applied
    ASSERT_TRUE(json::Decode(R"({"seconds":45})", r));
    EXPECT_EQ(r.seconds, 45);
  }
  {
    ArchiveVideoReq r = NewArchiveVideoReq();
    // An unknown key such as "x" is ignored and is not an error.
    ASSERT_TRUE(json::Decode(R"({"source_url":"s","started_at":1700000000,"ended_at":1700003600,"x":1})", r));
    EXPECT_EQ(r.started_at, 1700000000);
    EXPECT_EQ(r.ended_at, 1700003600);
  }
  {
    GetVideoReq g = NewGetVideoReq();
    ASSERT_TRUE(json::Decode(R"({"id":12})", g));
    EXPECT_EQ(g.id, 12);
    DeleteVideoReq d = NewDeleteVideoReq();
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. Getting it back exactly shows ids
    // are read as 64-bit integers.
    ASSERT_TRUE(json::Decode(R"({"id":9007199254740993})", d));
    EXPECT_EQ(d.id, 9007199254740993);
  }
  {
    GetVideosReq g = NewGetVideosReq();
    ASSERT_TRUE(json::Decode(R"({"ids":[1,2,3]})", g));
    EXPECT_EQ(g.ids, (std::vector<int64_t>{1, 2, 3}));
    UpdateArchiveVideoReq u = NewUpdateArchiveVideoReq();
    ASSERT_TRUE(json::Decode(R"({"ids":[4],"started_at":10,"ended_at":20,"res":"r/"})", u));
    EXPECT_EQ(u.ids, (std::vector<int64_t>{4}));
    EXPECT_EQ(u.started_at, 10);
    EXPECT_EQ(u.ended_at, 20);
    EXPECT_EQ(u.head.res, "r/");
  }
}

TEST_F(ProtocolTest, RequestBodiesWithWrongTypesAreRejected) {
  struct Case {
    const char* body;
  } cases[] = {{R"({"id":"12"})"}, {R"({"id":1.5})"}, {"not json"}, {R"({"id":12)"}};
  for (const auto& c : cases) {
    GetVideoReq g = NewGetVideoReq();
    EXPECT_FALSE(json::Decode(c.body, g)) << c.body;
  }
  RecordVideoReq r = NewRecordVideoReq();
  // 4294967296 is 2^32, which does not fit seconds' type, so Decode fails instead of wrapping.
  EXPECT_FALSE(json::Decode(R"({"seconds":4294967296})", r));
}

// A state report goes to a fixed state topic with ts 0, ver 0 and an empty token, that is,
// unsigned.
TEST_F(ProtocolTest, PresenceReportIsUnsignedOnItsTopic) {
  APPStateInfo info;
  info.state = std::string(kStateOnline);
  info.app_name = "plomb";
  mqtt::Message m;
  m.retained = true;
  auto body = info.PackMQTTMsg("", m);
  ASSERT_TRUE(body);
  EXPECT_EQ(m.topic, "/app/vantrel/state/AppStateReport");
  EXPECT_EQ(*body, R"({"primative":"AppStateReport","ts":0,"ver":0,"token":"","state":"online","app_name":"plomb"})");
}

// The topic is the control base plus the device id. The head gets version 3 and the primitive, and
// the token is the salted digest of the sign time and that exact topic. The salt itself must not
// appear in the body. fmt::format needs doubled braces to write literal JSON braces.
TEST_F(ProtocolTest, DeviceCommandIsSignedForItsTopic) {
  SendControlRemoteReq a = NewSendControlRemoteReq();
  a.action = "start";
  a.rtmp_url = "rtmp://10.0.0.5:1935/desktop/dev-1";
  mqtt::Message m;
  auto body = a.PackMQTTMsg("dev-1", m);
  ASSERT_TRUE(body);
  EXPECT_EQ(m.topic, "/vantrel/pc/control/dev-1");
  EXPECT_EQ(a.head.info.primitive, "remoteDesktopControl");
  EXPECT_EQ(a.head.auth.protocol_ver, 3);
  EXPECT_EQ(a.head.auth.token, sign::Token(sign::kDefaultSalt, a.head.auth.sign_time, m.topic));
  EXPECT_EQ(*body, fmt::format(R"({{"primative":"remoteDesktopControl","ts":{},"ver":3,"token":"{}",)"
                               R"("action":"start","rtmpUrl":"rtmp://10.0.0.5:1935/desktop/dev-1"}})",
                               a.head.auth.sign_time, a.head.auth.token));
  EXPECT_THAT(*body, ::testing::Not(HasSubstr(std::string(sign::kDefaultSalt))));

  // An empty device id still gives a signed command on the bare base.
  SendControlRemoteReq e = NewSendControlRemoteReq();
  mqtt::Message me;
  ASSERT_TRUE(e.PackMQTTMsg("", me));
  EXPECT_EQ(me.topic, "/vantrel/pc/control/");
  EXPECT_EQ(e.head.auth.protocol_ver, 3);
  // 32 characters, the length of an MD5 digest in hex.
  EXPECT_EQ(e.head.auth.token.size(), 32u);
}

// The token depends only on salt, second and topic, so two packs for one device in the same second
// must match. A pair that crosses a second boundary is retried, up to five times.
TEST_F(ProtocolTest, TwoCommandsInOneSecondCarryTheSameToken) {
  // Retry until both packs fall in the same second (at most a couple of tries).
  for (int i = 0; i < 5; ++i) {
    SendControlRemoteReq a = NewSendControlRemoteReq(), b = NewSendControlRemoteReq();
    mqtt::Message ma, mb;
    ASSERT_TRUE(a.PackMQTTMsg("dev", ma));
    ASSERT_TRUE(b.PackMQTTMsg("dev", mb));
    if (a.head.auth.sign_time != b.head.auth.sign_time) continue;
    EXPECT_EQ(a.head.auth.token, b.head.auth.token);
    return;
  }
  FAIL() << "never packed twice within one second";
}

TEST_F(ProtocolTest, UnpackFillsTheHeadAndWarnsOnBadBodies) {
  MsgHead h;
  // Unpack reads the signing fields of the head from a full body; other fields, such as action,
  // are not part of the head.
  ASSERT_TRUE(h.Unpack(R"({"primative":"remoteDesktopControl","ts":5,"ver":3,"token":"t","action":"x"})"));
  EXPECT_EQ(h.info.primitive, "remoteDesktopControl");
  EXPECT_EQ(h.auth.sign_time, 5);
  EXPECT_EQ(h.auth.protocol_ver, 3);
  EXPECT_EQ(h.auth.token, "t");

  SendControlRemoteReq r;
  // A string where ts expects a number fails, and the failure is logged. The log text is matched
  // with its spelling as it stands.
  EXPECT_FALSE(r.Unpack(R"({"ts":"soon"})"));
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("umpakc msg failed, err:"));
}

// The topic is res + id + "/" + primitive, with nothing put between res and id.
// SendResponseAppMessage also sets the reply's primitive and queues the reply unretained.
TEST_F(ProtocolTest, ReplyGoesToBasePlusIdPlusPrimitive) {
  struct Case {
    std::string res, id, topic;
  } cases[] = {
      {"/app/res/", "req-1", "/app/res/req-1/PullVideoRsp"},
      {"", "req-2", "req-2/PullVideoRsp"},  // no base: no leading "/"
      {"/app/res", "req-3", "/app/resreq-3/PullVideoRsp"},  // nothing is put between base and id
  };
  for (const auto& c : cases) {
    PullVideoResp r = NewPullVideoResp();
    EXPECT_EQ(r.GetPrimitive(), "");
    EXPECT_EQ(SendResponseAppMessage(c.res, c.id, r), kRetSuccess);
    EXPECT_EQ(r.GetPrimitive(), "PullVideoRsp");
    auto m = Queued();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, c.topic);
    EXPECT_EQ(m->body, R"({"client_id":"","url":"","urls":null})");
    EXPECT_FALSE(m->retained);
  }
}

// A wildcard in either the base or the id makes the reply topic unpublishable, so nothing is
// queued.
TEST_F(ProtocolTest, ReplyToAWildcardBaseIsRefused) {
  GetVideoResp r = NewGetVideoResp();
  EXPECT_EQ(SendResponseAppMessage("/app/+/", "id", r), kRetBadInput);
  EXPECT_EQ(SendResponseAppMessage("/app/res/", "a#", r), kRetBadInput);
  EXPECT_FALSE(Queued());
}

TEST_F(ProtocolTest, DeviceMessagesAreQueuedUnretained) {
  SendControlRemoteReq r = NewSendControlRemoteReq();
  r.action = "stop";
  EXPECT_EQ(SendDeviceMessage("dev-9", &r), kRetSuccess);
  auto m = Queued();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "/vantrel/pc/control/dev-9");
  EXPECT_FALSE(m->retained);
  EXPECT_THAT(m->body, HasSubstr(R"("action":"stop")"));

  // A null pointer, whether a literal nullptr or a typed null, is refused and logs "data is nil"
  // each time, two lines in all.
  EXPECT_EQ(SendDeviceMessage("dev-9", nullptr), kRetBadInput);
  SendControlRemoteReq* none = nullptr;
  EXPECT_EQ(SendDeviceMessage("dev-9", none), kRetBadInput);
  EXPECT_FALSE(Queued());
  auto lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "data is nil"), 2);

  // A device id that would put a wildcard into the topic is refused.
  EXPECT_EQ(SendDeviceMessage("dev/#", &r), kRetBadInput);
  EXPECT_FALSE(Queued());
}

// With the salt set in settings, the token uses it over the full device topic. Neither the queued
// body nor any captured log line may contain the salt.
TEST_F(ProtocolTest, ConfiguredSaltSignsAndNeverShows) {
  settings::Set("mqtt.sign_salt", "abcdefghijklm");
  SendControlRemoteReq r = NewSendControlRemoteReq();
  ASSERT_EQ(SendDeviceMessage("dev-42", &r), kRetSuccess);
  auto m = Queued();
  ASSERT_TRUE(m);
  EXPECT_EQ(r.head.auth.token, sign::Token("abcdefghijklm", r.head.auth.sign_time, "/vantrel/pc/control/dev-42"));
  EXPECT_THAT(m->body, ::testing::Not(HasSubstr("abcdefghijklm")));
  for (const auto& l : Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("abcdefghijklm")));
}

}  // namespace
}  // namespace plomb::adapter::protocol
