// The relay's registry, late-join and timestamp rules, with synthetic tags
// and a recording write function.

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "service/rtmp/relay.h"

namespace plomb::service::rtmp {
namespace {

// One tag as the write callback saw it: its type, its timestamp after the relay's rebasing, and
// its body text or "meta". The defaulted == lets a whole expected sequence compare in one
// EXPECT_EQ.
struct Written {
  flv::TagType type;
  uint32_t timestamp;
  std::string what;
  bool operator==(const Written&) const = default;
};

// Lets gtest print each side of a failed comparison of Written lists.
std::ostream& operator<<(std::ostream& os, const Written& w) {
  return os << "{" << static_cast<int>(w.type) << "," << w.timestamp << "," << w.what << "}";
}

// An AAC tag: config gives packet type 0 (the AAC sequence header) and body "C"; otherwise packet
// type 1 and body "a".
flv::Tag Audio(uint32_t ts, bool config = false) {
  flv::Tag t;
  t.type = flv::TagType::kAudio;
  t.timestamp = ts;
  t.audio.sound_format = flv::kSoundFormatAAC;
  t.audio.aac_packet_type = config ? 0 : 1;
  t.body = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{config ? uint8_t{'C'} : uint8_t{'a'}});
  return t;
}

// In FLV, frame_type 1 is a key frame and 2 an inter frame; packet_type 0 is an AVC sequence
// header and 1 a NALU. The body is the text `what`, so tags can be told apart in Written.
flv::Tag Video(uint32_t ts, uint8_t frame_type, uint8_t packet_type, std::string what, uint8_t codec = flv::kCodecAVC) {
  flv::Tag t;
  t.type = flv::TagType::kVideo;
  t.timestamp = ts;
  t.video.frame_type = frame_type;
  t.video.codec_id = codec;
  t.video.avc_packet_type = packet_type;
  t.body = std::make_shared<std::vector<uint8_t>>(what.begin(), what.end());
  return t;
}

// A script tag holding onMetaData with an empty ECMA array; What names it "meta", since it has no
// body.
flv::Tag Meta(uint32_t ts) {
  flv::Tag t;
  t.type = flv::TagType::kScriptData;
  t.timestamp = ts;
  t.script = std::make_shared<flv::ScriptData>(flv::ScriptData{{"onMetaData", ::plomb::rtmp::amf0::Value::EcmaArray()}});
  return t;
}

// Bodies are compared as text: the bytes Remaining() yields are copied into a string.
std::string What(const flv::Tag& t) {
  if (t.type == flv::TagType::kScriptData) return "meta";
  auto r = t.Remaining();
  return std::string(r.begin(), r.end());
}

// The callback captures this, so a Recorder must outlive every subscription given its callback.
struct Recorder {
  std::vector<Written> got;
  bool fail = false;
  EventCallback Callback() {
    return [this](const flv::Tag& t) -> Status {
      // A failing write records nothing, so got holds only the tags that were written.
      if (fail) return Fail("stuck");
      got.push_back({t.type, t.timestamp, What(t)});
      return Ok();
    };
  }
};

TEST(RelayService, RegistryNamesItsErrorsAndFreesANameOnDeregister) {
  auto rs = NewRelayService();
  auto a = rs->NewPubsub("DEV1");
  ASSERT_TRUE(a);
  auto b = rs->NewPubsub("DEV1");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().What(), "Already published: DEV1");
  EXPECT_EQ(rs->GetPubsub("DEV2").error().What(), "Not published: DEV2");
  EXPECT_EQ(rs->RemovePubsub("DEV2").error().What(), "Not published: DEV2");
  EXPECT_TRUE(rs->ExistsPubsub("DEV1"));
  // Closing the publisher handle deregisters its name, as ExistsPubsub turning false shows.
  auto pub = (*a)->Pub();
  EXPECT_TRUE(pub->Close());
  EXPECT_FALSE(rs->ExistsPubsub("DEV1"));
  // A second close must not remove a newer stream of the same name.
  ASSERT_TRUE(rs->NewPubsub("DEV1"));
  EXPECT_FALSE(pub->Close());
  EXPECT_TRUE(rs->ExistsPubsub("DEV1"));
}

// Walks a table of allow and withdraw steps for device D, checking after each step that D's
// permission is as expected and that E stays unaffected.
TEST(RelayService, PublishPermissionLastsWhileAnyHolderKeepsIt) {
  auto rs = NewRelayService();
  const PublishHolder a = NewPublishHolder(), b = NewPublishHolder();
  EXPECT_NE(a, b);
  EXPECT_NE(a, 0u);
  // Each step: an action, then whether the device may publish and whether
  // a withdrawal left it without holders.
  struct Step {
    const char* what;
    bool allow;
    PublishHolder holder;
    bool allowed_after;
  };
  const Step steps[] = {
      {"a allows", true, a, true},
      {"a allows again", true, a, true},
      {"b allows", true, b, true},
      {"a withdraws once for its two allowances", false, a, true},
      {"a withdraws again", false, a, true},
      {"b withdraws: none left", false, b, false},
      {"b withdraws again", false, b, false},
      {"a allows anew", true, a, true},
      {"a withdraws", false, a, false},
  };
  for (const auto& st : steps) {
    if (st.allow) {
      rs->AllowPublish("D", st.holder);
    } else {
      // WithdrawPublish answers whether D is left without holders afterwards, so a repeat
      // withdrawal after the last one also answers true.
      EXPECT_EQ(rs->WithdrawPublish("D", st.holder), !st.allowed_after) << st.what;
    }
    EXPECT_EQ(rs->PublishAllowed("D"), st.allowed_after) << st.what;
    EXPECT_FALSE(rs->PublishAllowed("E")) << st.what;
  }
}

// The player joins after P1, so it starts from the stored metadata, AAC config, sequence header
// and key frame; P1, a delta frame sent before it joined, never reaches it.
TEST(Relay, LatePlayerStartsWithMetadataAudioConfigSequenceHeaderAndKeyFrame) {
  auto rs = NewRelayService();
  auto pb = *rs->NewPubsub("DEV1");
  auto pub = pb->Pub();
  pub->Publish(Meta(0));
  pub->Publish(Audio(0, true));
  pub->Publish(Video(0, 1, 0, "SH"));
  pub->Publish(Video(1000, 1, 1, "K1"));
  pub->Publish(Video(1040, 2, 1, "P1"));
  Recorder rec;
  ASSERT_TRUE(pb->Sub(rec.Callback()));
  pub->Publish(Audio(1050));
  pub->Publish(Video(1080, 2, 1, "P2"));
  pub->Publish(Video(1120, 2, 1, "P3"));
  std::vector<Written> want = {
      {flv::TagType::kScriptData, 0, "meta"}, {flv::TagType::kAudio, 0, "C"},
      {flv::TagType::kAudio, 0, "a"},         // base 1050
      {flv::TagType::kVideo, 0, "SH"},        // older than the base: 0, not wrapped
      {flv::TagType::kVideo, 0, "K1"},        // likewise
      {flv::TagType::kVideo, 70, "P3"},       // P2 itself was never sent
  };
  EXPECT_EQ(rec.got, want);
}

// With no stored video and an audio tag at 0, which leaves the base unset, the first tag sent is
// P1 at 40. That is the first non-zero timestamp, so it becomes the base and goes out as 0.
TEST(Relay, PlayerBeforeAnyVideoIsInitializedByTheFirstVideoTag) {
  auto rs = NewRelayService();
  auto pb = *rs->NewPubsub("DEV1");
  auto pub = pb->Pub();
  Recorder rec;
  ASSERT_TRUE(pb->Sub(rec.Callback()));
  pub->Publish(Audio(0));
  pub->Publish(Video(20, 2, 1, "P0"));  // not stored, not sent
  pub->Publish(Video(40, 2, 1, "P1"));
  std::vector<Written> want = {{flv::TagType::kAudio, 0, "a"}, {flv::TagType::kVideo, 0, "P1"}};
  EXPECT_EQ(rec.got, want);
}

// A key frame with packet type 0 is kept both as sequence header and as key frame, so the
// subscribed player gets it twice.
TEST(Relay, KeyFrameThatIsAlsoASequenceHeaderIsReplayedTwice) {
  auto rs = NewRelayService();
  auto pb = *rs->NewPubsub("DEV1");
  auto pub = pb->Pub();
  Recorder rec;
  ASSERT_TRUE(pb->Sub(rec.Callback()));
  pub->Publish(Video(0, 1, 0, "KS"));
  ASSERT_EQ(rec.got.size(), 2u);
  EXPECT_EQ(rec.got[0].what, "KS");
  EXPECT_EQ(rec.got[1].what, "KS");
}

// Codec 2 is not AVC. V1 and V2 come before the player joins, yet the player receives exactly one
// tag, V3.
TEST(Relay, NonAvcVideoIsStoredAsSequenceHeader) {
  auto rs = NewRelayService();
  auto pb = *rs->NewPubsub("DEV1");
  auto pub = pb->Pub();
  pub->Publish(Video(0, 2, 0, "V1", 2));
  pub->Publish(Video(40, 2, 0, "V2", 2));
  Recorder rec;
  ASSERT_TRUE(pb->Sub(rec.Callback()));
  pub->Publish(Video(80, 2, 0, "V3", 2));
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_EQ(rec.got[0].what, "V3");  // the latest header is the current tag
}

// Trace: 0 leaves the base unset and goes out as 0; 500 sets the base and becomes 0; 540 gives 40;
// 400, older than the base, gives 0 rather than wrapping; the final 0 stays 0.
TEST(Relay, TimestampsCountFromThePlayersFirstNonZeroTimestamp) {
  Recorder rec;
  Sub sub(rec.Callback(), {});
  for (uint32_t ts : {0u, 500u, 540u, 400u, 0u}) ASSERT_TRUE(sub.OnEvent(Audio(ts)));
  std::vector<uint32_t> got;
  for (auto& w : rec.got) got.push_back(w.timestamp);
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 0, 40, 0, 0}));
}

// lines is static so the captureless hook can reach it; it is cleared because it keeps its
// contents across runs in one binary.
TEST(Relay, FailedWriteIsLoggedAndTheNextTagIsTriedAgain) {
  static std::vector<std::string> lines;
  lines.clear();
  log::SetTestHook([](log::Level, std::string_view l) { lines.emplace_back(l); });
  auto rs = NewRelayService();
  auto pb = *rs->NewPubsub("DEV1");
  auto pub = pb->Pub();
  Recorder rec;
  ASSERT_TRUE(pb->Sub(rec.Callback()));
  rec.fail = true;
  pub->Publish(Audio(10));
  rec.fail = false;
  pub->Publish(Audio(20));
  // The hook is removed before asserting, so a failed assertion cannot leave it in place for later
  // tests.
  log::SetTestHook(nullptr);
  ASSERT_EQ(rec.got.size(), 1u);
  bool logged = false;
  // The test passes when the failure text appears in any captured line.
  for (auto& l : lines) logged |= l.find("failed to publish video data: stuck") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Checks that closing the publisher notifies each open player once and skips one that already
// closed itself. A Sub on a handle looked up before the close is then refused, and a later Publish
// reaches nobody.
TEST(Relay, DeregisterClosesPlayersOnceAndRefusesAPlayThatRacesIt) {
  auto rs = NewRelayService();
  auto pb = *rs->NewPubsub("DEV1");
  auto pub = pb->Pub();
  Recorder rec;
  int notified = 0;
  auto sub = pb->Sub(rec.Callback(), [&] { ++notified; });
  ASSERT_TRUE(sub);
  // A player that already closed itself is not told.
  int other = 0;
  auto gone = pb->Sub(rec.Callback(), [&] { ++other; });
  (*gone)->Close();

  // The player looked the stream up just before the publisher left.
  auto looked_up = rs->GetPubsub("DEV1");
  ASSERT_TRUE(looked_up);
  EXPECT_TRUE(pub->Close());
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(other, 0);
  EXPECT_TRUE((*sub)->Closed());
  // The handle from before the close still exists, but the stream behind it no longer accepts
  // players.
  auto late = (*looked_up)->Sub(rec.Callback(), [] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(), "Not published: DEV1");
  pub->Publish(Audio(10));
  EXPECT_TRUE(rec.got.empty());
}

// Two live subscriptions share one Recorder, so a single audio tag gives live.got two entries.
TEST(Relay, ClosedPlayersLeaveTheStreamsList) {
  auto rs = NewRelayService();
  auto pb = *rs->NewPubsub("DEV1");
  auto pub = pb->Pub();
  Recorder live;
  ASSERT_TRUE(pb->Sub(live.Callback()));
  // A recorder that restarts leaves a closed player behind each time.
  auto close_players = [&](int n) {
    // Each iteration subscribes and at once closes, leaving a closed player behind.
    for (int i = 0; i < n; ++i) (*pb->Sub([](const flv::Tag&) { return Ok(); }))->Close();
  };
  close_players(500);
  ASSERT_TRUE(pb->Sub(live.Callback()));
  // The bound allows a few entries, far fewer than the 500 closed ones.
  EXPECT_LE(pb->SubCount(), 3u) << "a new player does not join behind the closed ones";
  close_players(500);
  pub->Publish(Audio(10));
  // Publishing a tag prunes closed players, leaving only the two live ones.
  EXPECT_EQ(pb->SubCount(), 2u) << "a tag is not handed to closed players again";
  EXPECT_EQ(live.got.size(), 2u);
}

// Of three players, only the open one with a flush callback should see Flush; the closed one must
// not, and the one without a callback is skipped.
TEST(Relay, FlushReachesEveryOpenPlayerOnce) {
  auto rs = NewRelayService();
  auto pb = *rs->NewPubsub("DEV1");
  auto pub = pb->Pub();
  auto ok = [](const flv::Tag&) { return Ok(); };
  int open = 0, closed = 0;
  ASSERT_TRUE(pb->Sub(ok, {}, [&] { ++open; }));
  ASSERT_TRUE(pb->Sub(ok));  // a player without a flush
  (*pb->Sub(ok, {}, [&] { ++closed; }))->Close();
  pub->Flush();
  EXPECT_EQ(open, 1);
  EXPECT_EQ(closed, 0);
}

}  // namespace
}  // namespace plomb::service::rtmp
