// The MQTT front of the running daemon: presence, every primitive and its
// exact reply, replies on failure, and the requests that never get one.

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_daemon/expect.h"

namespace plomb::e2e {
namespace {

using ::testing::HasSubstr;

// Tests use the fixture's req_ requester, and one reads daemon_'s log.
class MqttFrontTest : public SharedDaemonTest {};

TEST_F(MqttFrontTest, OnlinePresenceIsRetainedAfterConnect) {
  // A client connecting after the daemon can only see its presence through the broker's retained
  // copy, checked below by the retained flag.
  Client late("e2e-late-");
  ASSERT_TRUE(late.Subscribe(kPresenceTopic));
  auto m = late.WaitFor(kPresenceTopic, 5s);
  ASSERT_TRUE(m) << "no retained presence report";
  EXPECT_TRUE(m->retained);
  EXPECT_EQ(m->body, PresenceBody("online"));
}

// An archive far ahead touches only the store: its row is created, read one
// and many at a time, moved and deleted, each reply byte for byte.
TEST_F(MqttFrontTest, ArchiveRowIsReadListedMovedAndDeleted) {
  // An hour ahead, so the archive never starts recording while the test runs.
  int64_t s = Now() + 3600, e = s + 600;
  std::string src = "udp://127.0.0.1:9";
  auto created = req_->Call("ArchiveVideoReq", "\"source_url\":" + Q(src) + ",\"started_at\":" + std::to_string(s) +
                                                   ",\"ended_at\":" + std::to_string(e));
  ASSERT_TRUE(created) << "no ArchiveVideoRsp";
  int64_t id = Parse(created).value("id", int64_t{0});
  ASSERT_GT(id, 0) << *created;
  EXPECT_EQ(*created, "{\"id\":" + std::to_string(id) + "}");

  auto got = GetVideo(id);
  ASSERT_TRUE(got) << "no GetVideoRsp";
  json row = Parse(got);
  ProtoVideo want = ProtoVideo::FromRow(row);
  // Three different stream ids: uid, playlist directory, MP4 directory.
  std::string uid = want.uid;
  std::string idx = want.index_path, rec = want.record_path;
  ASSERT_TRUE(IsStreamId(uid)) << *got;
  // A slash, a 47-character stream id, then "/index.m3u8" (11 characters); the recording path ends
  // in "/index.mp4" (10).
  ASSERT_EQ(idx.size(), 1 + 47 + 11u) << *got;
  ASSERT_EQ(rec.size(), 1 + 47 + 10u) << *got;
  std::string idx_id = idx.substr(1, 47), rec_id = rec.substr(1, 47);
  EXPECT_TRUE(IsStreamId(idx_id) && IsStreamId(rec_id)) << *got;
  EXPECT_NE(uid, idx_id);
  EXPECT_NE(uid, rec_id);
  EXPECT_NE(idx_id, rec_id);
  EXPECT_EQ(idx, "/" + idx_id + "/index.m3u8");
  EXPECT_EQ(rec, "/" + rec_id + "/index.mp4");
  // The fields the request fixed are set by hand; FromRow supplied the rest, so Text() must equal
  // the reply byte for byte.
  want.id = id;
  want.source_url = src;
  want.state = 0;
  want.pid = 0;
  want.archived = 1;
  want.started_at = s;
  want.ended_at = e;
  EXPECT_EQ(*got, want.Text());

  // One existing and one absent id: the absent one is left out of the list.
  auto listed = req_->Call("GetVideosReq", "\"ids\":[" + std::to_string(id) + ",987654321]");
  ASSERT_TRUE(listed) << "no GetVideosRsp";
  EXPECT_EQ(*listed, "{\"videos\":[" + want.Text() + "]}");

  auto none = req_->Call("GetVideosReq", "\"ids\":[987654321]");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "{\"videos\":[]}");

  // The window moves; no reply.
  int64_t s2 = s + 60, e2 = e + 60;
  // Send returns the request id, kept to show later that no reply ever came.
  std::string upd = req_->Send("UpdateArchiveVideoReq", "\"ids\":[" + std::to_string(id) +
                                                            "],\"started_at\":" + std::to_string(s2) +
                                                            ",\"ended_at\":" + std::to_string(e2));
  want.started_at = s2;
  want.ended_at = e2;
  std::string moved;
  // Polled, since no reply tells when the update has been applied.
  EXPECT_TRUE(Eventually(
      [&] {
        moved = GetVideo(id).value_or("");
        return moved == want.Text();
      },
      10s, 250ms))
      << moved;

  // Deleted; no reply; the row is gone.
  std::string del = req_->Send("DeleteVideoReq", "\"id\":" + std::to_string(id));
  std::string after;
  EXPECT_TRUE(Eventually(
      [&] {
        after = GetVideo(id).value_or("");
        return after == EmptyVideo();
      },
      10s, 250ms))
      << after;

  std::this_thread::sleep_for(1s);  // room for a reply that must not come
  EXPECT_TRUE(req_->RepliesOf(upd).empty());
  EXPECT_TRUE(req_->RepliesOf(del).empty());
}

TEST_F(MqttFrontTest, FailedCommandsAreAnsweredWithEmptyReplies) {
  // The reply a failed pull gets.
  const std::string empty_pull = "{\"client_id\":\"\",\"url\":\"\",\"urls\":null}";
  int64_t now = Now();
  struct Case {
    std::string what, primitive, fields, reply;
  } cases[] = {
      {"pull without a device id", "PullVideoReq", "\"source_url\":\"remote://\"", empty_pull},
      {"pull of a device id with a wildcard", "PullVideoReq", "\"source_url\":\"remote://a+b\"", empty_pull},
      {"clip of a source nobody records", "RecordVideoReq", "\"source_url\":\"udp://127.0.0.1:9\",\"seconds\":10",
       EmptyVideo()},
      {"clip without a device id", "RecordVideoReq", "\"source_url\":\"remote://\",\"seconds\":10", EmptyVideo()},
      {"archive ending before it starts", "ArchiveVideoReq",
       "\"source_url\":\"udp://127.0.0.1:9\",\"started_at\":" + std::to_string(now + 100) +
           ",\"ended_at\":" + std::to_string(now + 50),
       "{\"id\":0}"},
      {"archive already over", "ArchiveVideoReq",
       "\"source_url\":\"udp://127.0.0.1:9\",\"started_at\":" + std::to_string(now - 100) +
           ",\"ended_at\":" + std::to_string(now - 50),
       "{\"id\":0}"},
      {"get of an id without a row", "GetVideoReq", "\"id\":987654321", EmptyVideo()},
  };
  std::vector<std::string> ids;
  // Every request goes out before any reply is read; each reply is matched by its own request id,
  // so their order does not matter.
  for (const auto& c : cases) ids.push_back(req_->Send(c.primitive, c.fields));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // "PullVideoReq" becomes "PullVideoRsp".
    std::string rsp = c.primitive.substr(0, c.primitive.size() - 3) + "Rsp";
    auto got = req_->Reply(ids[i], rsp);
    ASSERT_TRUE(got) << c.what << ": no " << rsp;
    EXPECT_EQ(*got, c.reply) << c.what;
  }
}

TEST_F(MqttFrontTest, SomeRequestsNeverGetAReply) {
  struct Case {
    std::string what, primitive, fields;
  } cases[] = {
      {"health check of an unknown client", "HealthCheckReq", "\"client_ids\":[\"0123456789abcdef0123456789abcdef\"]"},
      {"delete of an id without a row", "DeleteVideoReq", "\"id\":987654320"},
      {"update of an id without a row", "UpdateArchiveVideoReq", "\"ids\":[987654320],\"started_at\":1,\"ended_at\":2"},
      {"seconds beyond 32 bits", "RecordVideoReq", "\"source_url\":\"udp://127.0.0.1:9\",\"seconds\":3000000000"},
      {"a list where a number belongs", "GetVideoReq", "\"id\":[1]"},
      {"a text where a list belongs", "GetVideosReq", "\"ids\":\"1\""},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(req_->Send(c.primitive, c.fields));
  // Bodies that are no JSON at all, for every primitive.
  for (const char* p : {"PullVideoReq", "HealthCheckReq", "RecordVideoReq", "ArchiveVideoReq", "GetVideoReq",
                        "GetVideosReq", "DeleteVideoReq", "UpdateArchiveVideoReq"}) {
    // Published directly, bypassing Send's JSON body, each with its own unique id.
    std::string id = World::Get().Unique("raw");
    req_->client().Publish(std::string("/plomb/input/") + id + "/" + p, "not json {");
    ids.push_back(id);
  }
  // A later request is answered, so the daemon has read the earlier ones.
  ASSERT_TRUE(GetVideo(987654321));
  std::this_thread::sleep_for(2s);
  for (size_t i = 0; i < ids.size(); ++i) {
    // Indices past the cases belong to the non-JSON bodies.
    EXPECT_TRUE(req_->RepliesOf(ids[i]).empty()) << (i < std::size(cases) ? cases[i].what : "not json, #" + std::to_string(i));
  }
  EXPECT_TRUE(daemon_->LogContains("unmarshal msg failed, err:"));
}

TEST_F(MqttFrontTest, PrimitiveMayStandInTheBodyInsteadOfTheTopic) {
  int64_t s = Now() + 7200, e = s + 60;
  // With the primitive in the body, the topic ends at the request id and the body carries
  // "primative".
  auto created = req_->Call("ArchiveVideoReq",
                            "\"source_url\":\"udp://127.0.0.1:7\",\"started_at\":" + std::to_string(s) +
                                ",\"ended_at\":" + std::to_string(e),
                            15s, /*primitive_in_body=*/true);
  ASSERT_TRUE(created) << "no ArchiveVideoRsp to a request naming its primitive in the body";
  int64_t id = Parse(created).value("id", int64_t{0});
  ASSERT_GT(id, 0) << *created;
  auto got = req_->Call("GetVideoReq", "\"id\":" + std::to_string(id), 15s, /*primitive_in_body=*/true);
  ASSERT_TRUE(got);
  EXPECT_EQ(Parse(got).value("id", int64_t{0}), id) << *got;
  EXPECT_EQ(Parse(got).value("started_at", int64_t{0}), s) << *got;
  req_->Send("DeleteVideoReq", "\"id\":" + std::to_string(id), true);
  EXPECT_TRUE(Eventually([&] { return GetVideo(id).value_or("") == EmptyVideo(); }, 10s, 250ms));
}

TEST_F(MqttFrontTest, ReplyWithoutBaseGoesToTheRequesterIdAlone) {
  // The request below carries no "res" field, so its reply is expected on "<id>/GetVideoRsp".
  std::string id = World::Get().Unique("nobase");
  Client listener("e2e-nobase-");
  ASSERT_TRUE(listener.Subscribe(id + "/#"));
  ASSERT_TRUE(listener.Publish("/plomb/input/" + id + "/GetVideoReq", "{\"id\":987654321}"));
  auto m = listener.WaitFor(id + "/GetVideoRsp", 15s);
  ASSERT_TRUE(m) << "no reply on " << id << "/GetVideoRsp";
  EXPECT_EQ(m->body, EmptyVideo());
}

}  // namespace
}  // namespace plomb::e2e
