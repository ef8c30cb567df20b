// Black-box tests of the RTMP service with real ffmpeg publishers and players
// on 127.0.0.1, plus our own client for what ffmpeg cannot do.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/rtmp/client.h"
#include "platform/rtmp/flv.h"
#include "platform/settings/settings.h"
#include "process.h"
#include "service/rtmp/server.h"
#include "support/servers.h"

namespace plomb::service::rtmp {
namespace {

using namespace std::chrono_literals;
using plomb::testing::ReadFile;
using plomb::testing::RunChild;
using plomb::testing::Spawn;
using plomb::testing::TempDir;
using plomb::testing::Wait;

// Polls cond every 10 ms until it holds or the timeout passes, then checks once more. A condition
// that turns true right at the deadline still counts, and a zero timeout makes a single check.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A running service on a system-chosen port.
class Running {
 public:
  // Treats every address as the host's own unless a test passes a stricter check, as
  // PlayFromAnAddressOfAnotherHostIsRefused does.
  explicit Running(OwnAddressCheck own = [](const boost::asio::ip::address&) { return true; })
      : Running(RTMPServerOptions{std::move(own), 2}) {}
  // Port 0 lets the system choose a port. Init binds before Start runs on its own thread, and
  // Start's Status ends up in done.
  explicit Running(RTMPServerOptions options) : relay(NewRelayService()), server(relay, 0, std::move(options)) {
    EXPECT_TRUE(server.Init());
    done = std::async(std::launch::async, [this] { return server.Start(); });
  }
  // Stop first so Start returns. done.valid() is checked because a test may already have consumed
  // it with get(). The wait is capped at 5 s so a hung Start cannot block the destructor forever.
  ~Running() {
    (void)server.Stop();
    if (done.valid()) done.wait_for(5s);
  }
  // BoundPort is the port the system picked at Init, so URLs are valid only after construction.
  std::string Url(const std::string& app, const std::string& name) const {
    return "rtmp://127.0.0.1:" + std::to_string(server.BoundPort()) + "/" + app + "/" + name;
  }
  uint16_t Port() const { return static_cast<uint16_t>(server.BoundPort()); }

  std::shared_ptr<RelayService> relay;
  RTMPServer server;
  std::future<Status> done;
};

// A tiny H.264 + AAC (48 kHz mono) FLV, made once per test binary.
const std::string& Sample() {
  // The directory is never deleted, so the sample stays on disk for every test in the binary.
  static TempDir* dir = new TempDir();
  // Built on first call: 4 s of a 320x240, 25 fps test pattern with a 25-frame GOP, one key frame
  // per second, plus a 440 Hz mono sine in AAC.
  static std::string path = [] {
    std::string p = dir->path() + "/sample.flv";
    int rc = RunChild({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v", "libx264",
                  "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", "-f", "flv", p},
                 dir->path() + "/sample.log", 60s);
    // On failure the log is shown, but the path is still returned, so later steps fail on a
    // missing file.
    EXPECT_EQ(rc, 0) << ReadFile(dir->path() + "/sample.log");
    return p;
  }();
  return path;
}

std::vector<std::string> PublishArgs(const std::string& url) {
  // -re reads the input at its native rate, so a publish lasts about the sample's 4 s; -c copy
  // keeps H.264 and AAC untouched.
  return {"ffmpeg", "-hide_banner", "-nostdin", "-re", "-i", Sample(), "-c", "copy", "-f", "flv", url};
}

// A real ffmpeg publishes for about 4 s; a second ffmpeg joins late and copies to a file. Both
// must exit 0, the stream must leave the registry, and the copy must start on a key frame and
// probe as H.264 320x240 plus AAC 48 kHz mono.
TEST(RTMPServerBlackBox, PublishedStreamReachesALatePlayerDecodableAndEndsItWhenThePublisherLeaves) {
  Running srv;
  TempDir tmp;
  srv.relay->AllowPublish("DEV1");
  auto pub = Spawn(PublishArgs(srv.Url("desktop", "DEV1")), tmp.path() + "/pub.log");
  ASSERT_TRUE(Eventually([&] { return srv.relay->ExistsPubsub("DEV1"); }, 10s)) << ReadFile(tmp.path() + "/pub.log");
  std::this_thread::sleep_for(700ms);  // join late, after the first key frame
  std::string out = tmp.path() + "/out.flv";
  auto play = Spawn({"ffmpeg", "-hide_banner", "-nostdin", "-i", srv.Url("desktop", "DEV1"), "-c", "copy", "-f", "flv", out},
                    tmp.path() + "/play.log");
  EXPECT_EQ(Wait(pub, 30s), 0) << ReadFile(tmp.path() + "/pub.log");
  // The publisher's exit deregisters DEV1, which should end the player with status 0.
  EXPECT_TRUE(Eventually([&] { return !srv.relay->ExistsPubsub("DEV1"); }, 5s));
  ASSERT_EQ(Wait(play, 15s), 0) << ReadFile(tmp.path() + "/play.log");

  std::string bytes = ReadFile(out);
  auto file = ::plomb::rtmp::flv::ParseFile(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(file) << file.error().What();
  bool saw_video = false;
  // Only the first video tag that is not a sequence header is checked; its frame type, the high
  // nibble of byte 0, must be 1.
  for (const auto& t : file->tags) {
    // FLV tag type 9 is video; byte 1 of its data is the AVC packet type.
    if (t.header.type != 9 || t.data.size() < 2) continue;
    if (t.data[1] == 0) continue;  // sequence header
    EXPECT_EQ(t.data[0] >> 4, 1) << "first video frame is not a key frame";
    saw_video = true;
    break;
  }
  EXPECT_TRUE(saw_video);

  std::string probe = tmp.path() + "/probe.txt";
  ASSERT_EQ(RunChild({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,sample_rate,channels", "-of",
                 "compact=p=0", out},
                probe, 30s),
            0);
  std::string p = ReadFile(probe);
  EXPECT_NE(p.find("codec_name=h264|width=320|height=240"), std::string::npos) << p;
  EXPECT_NE(p.find("codec_name=aac|sample_rate=48000|channels=1"), std::string::npos) << p;
}

// One refusal row: a label, the application and stream in the URL, whether ffmpeg plays or
// publishes, and the text expected in its log.
struct Refusal {
  std::string name;
  std::string app;
  std::string stream;
  bool play;
  std::string expect;
};

TEST(RTMPServerBlackBox, RefusalsReachFfmpegWithTheirDescriptions) {
  // The holder below publishes and then sends nothing: the idle limit must
  // outlast every ffmpeg run of the table, however slowly they start.
  RTMPServerOptions options{[](const boost::asio::ip::address&) { return true; }, 2};
  // The default idle limit could end the holder's silent publish mid-table, which would free DEV1
  // and change the "name in use" row.
  options.idle_timeout = 1h;
  Running srv(std::move(options));
  TempDir tmp;
  // DEV1 is held by our own client; DEV9 was never requested from its device.
  srv.relay->AllowPublish("DEV1");
  ::plomb::rtmp::Client holder;
  ASSERT_TRUE(holder.Dial("127.0.0.1", srv.Port()));
  ASSERT_TRUE(holder.Connect("desktop"));
  auto sid = holder.CreateStream();
  ASSERT_TRUE(sid);
  ASSERT_TRUE(holder.Publish(*sid, "DEV1"));

  // The rows check that only the exact application name "desktop" is accepted, that a held name or
  // one never allowed cannot be published, and that an unknown name cannot be played.
  const std::vector<Refusal> cases = {
      {"wrong application", "Desktop", "DEV1", false, "Server error: Connection failed."},
      {"application longer", "desktop2", "DEV1", true, "Server error: Connection failed."},
      {"name in use", "desktop", "DEV1", false, "Publish failed."},
      {"publish not requested", "desktop", "DEV9", false, "Publish failed."},
      {"unknown name", "desktop", "NOPE", true, "Play failed."},
  };
  for (const auto& c : cases) {
    // Each row logs to a file named by its index, 0.log to 4.log.
    std::string log = tmp.path() + "/" + std::to_string(&c - cases.data()) + ".log";
    std::vector<std::string> args =
        c.play ? std::vector<std::string>{"ffmpeg", "-hide_banner", "-nostdin", "-i", srv.Url(c.app, c.stream), "-c", "copy",
                                          "-f", "flv", "-y", tmp.path() + "/x.flv"}
               : PublishArgs(srv.Url(c.app, c.stream));
    // A run cut off at 20 s answers -1, which also passes EXPECT_NE, so the log text is what shows
    // the refusal.
    int rc = RunChild(args, log, 20s);
    EXPECT_NE(rc, 0) << c.name;
    EXPECT_NE(ReadFile(log).find(c.expect), std::string::npos) << c.name << ": " << ReadFile(log);
  }
  // A refused publish of DEV9 must not create a stream for it.
  EXPECT_TRUE(srv.relay->ExistsPubsub("DEV1")) << "the first publisher must go on";
  EXPECT_FALSE(srv.relay->ExistsPubsub("DEV9"));
}

// Stop must make Start return ok within 2 s. New dials are then refused, while an already
// connected client can still create a stream.
TEST(RTMPServerBlackBox, StopEndsStartAndRefusesNewConnectionsWhileOpenOnesRunOn) {
  Running srv;
  ::plomb::rtmp::Client open;
  ASSERT_TRUE(open.Dial("127.0.0.1", srv.Port()));
  ASSERT_TRUE(open.Connect("desktop"));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(srv.server.Stop());
  ASSERT_EQ(srv.done.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(srv.done.get());
  ::plomb::rtmp::Client late;
  // Dial's third argument caps the wait at 2 s, so a refused connection fails quickly.
  EXPECT_FALSE(late.Dial("127.0.0.1", srv.Port(), 2s));
  EXPECT_TRUE(open.CreateStream()) << "an open connection keeps working";
}

// The two-argument constructor with port 0 binds a system-chosen port, seen as non-zero after
// Init.
TEST(RTMPServerBlackBox, AbsentPortBindsOneChosenByTheSystem) {
  auto relay = NewRelayService();
  RTMPServer server(relay, 0);
  ASSERT_TRUE(server.Init());
  EXPECT_GT(server.BoundPort(), 0);
}

// What ffmpeg cannot do, through our own client.
// One AVC sequence header then a tiny key frame, at 40 ms.
void SendSequenceHeaderAndKeyFrame(::plomb::rtmp::Client& pub, uint32_t stream_id) {
  // Packet type 0 goes first, so a player sees the header before the frame.
  for (uint8_t packet_type : {0, 1}) {
    ::plomb::rtmp::Message v;
    v.csid = 6;
    v.type = ::plomb::rtmp::kVideo;
    v.stream_id = stream_id;
    v.timestamp = 40;
    // 0x17 is frame type 1 (key) with codec 7 (AVC), then the packet type, a three-byte
    // composition time of 0, and one data byte.
    v.payload = {0x17, packet_type, 0, 0, 0, 0xAA};
    ASSERT_TRUE(pub.Send(v));
  }
}

// Each test gets its own Running server with DEV1 allowed. StartPublisher keeps the stream id in
// pub_sid for later Sends. ASSERTs inside a helper return only from the helper, so callers wrap
// the helper in ASSERT_NO_FATAL_FAILURE.
class ClientCases : public ::testing::Test {
 protected:
  void SetUp() override { srv.relay->AllowPublish("DEV1"); }
  void Connected(::plomb::rtmp::Client& c) {
    ASSERT_TRUE(c.Dial("127.0.0.1", srv.Port()));
    ASSERT_TRUE(c.Connect("desktop"));
  }
  void StartPublisher(::plomb::rtmp::Client& c, const std::string& name) {
    ASSERT_TRUE(c.Dial("127.0.0.1", srv.Port()));
    ASSERT_TRUE(c.Connect("desktop"));
    auto sid = c.CreateStream();
    ASSERT_TRUE(sid);
    ASSERT_TRUE(c.Publish(*sid, name));
    pub_sid = *sid;
  }
  void StartPlayer(::plomb::rtmp::Client& c, const std::string& name, uint32_t& sid) {
    ASSERT_TRUE(c.Dial("127.0.0.1", srv.Port()));
    ASSERT_TRUE(c.Connect("desktop"));
    auto s = c.CreateStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(c.Play(*s, name));
    sid = *s;
  }
  Running srv;
  uint32_t pub_sid = 0;
};

// A second Play on one connection must fail, and the server then closes that connection.
TEST_F(ClientCases, SecondPlayOnOneConnectionIsRefused) {
  ::plomb::rtmp::Client pub, play;
  StartPublisher(pub, "DEV1");
  ASSERT_TRUE(play.Dial("127.0.0.1", srv.Port()));
  ASSERT_TRUE(play.Connect("desktop"));
  auto s1 = play.CreateStream();
  auto s2 = play.CreateStream();
  ASSERT_TRUE(s1 && s2);
  ASSERT_TRUE(play.Play(*s1, "DEV1"));
  auto again = play.Play(*s2, "DEV1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "rtmp client: NetStream.Play.Failed");
  EXPECT_TRUE(play.WaitClosed(3s));
}

// Once a connection plays, a publish on it is refused even for an allowed name, and DEV2 is never
// registered.
TEST_F(ClientCases, PublishOnAPlayingConnectionIsRefused) {
  ::plomb::rtmp::Client pub, play;
  StartPublisher(pub, "DEV1");
  srv.relay->AllowPublish("DEV2");
  ASSERT_TRUE(play.Dial("127.0.0.1", srv.Port()));
  ASSERT_TRUE(play.Connect("desktop"));
  auto s1 = play.CreateStream();
  auto s2 = play.CreateStream();
  ASSERT_TRUE(play.Play(*s1, "DEV1"));
  auto p = play.Publish(*s2, "DEV2");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(), "rtmp client: NetStream.Publish.Failed");
  EXPECT_FALSE(srv.relay->ExistsPubsub("DEV2"));
}

TEST_F(ClientCases, EmptyPublishingNameIsRefused) {
  ::plomb::rtmp::Client c;
  Connected(c);
  auto sid = c.CreateStream();
  // The name is empty, so the publish is refused before any stream is registered.
  auto p = c.Publish(*sid, "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(), "rtmp client: NetStream.Publish.Failed");
}

// Undecodable chunks must close only the sending connection; a fresh client afterwards proves the
// server still accepts and serves.
TEST_F(ClientCases, GarbageAfterTheHandshakeEndsOnlyThatConnection) {
  ::plomb::rtmp::Client bad;
  ASSERT_TRUE(bad.Dial("127.0.0.1", srv.Port()));
  // A type-3 chunk on a chunk stream that never had a header.
  std::vector<uint8_t> garbage = {0xC5, 0xFF, 0x00, 0x13, 0x37, 0xC7, 0x01, 0x02};
  ASSERT_TRUE(bad.SendRaw(garbage));
  EXPECT_TRUE(bad.WaitClosed(3s));
  ::plomb::rtmp::Client ok;
  Connected(ok);
  EXPECT_TRUE(ok.CreateStream());
}

TEST_F(ClientCases, PlayFromAnAddressOfAnotherHostIsRefused) {
  Running strict([](const boost::asio::ip::address&) { return false; });
  strict.relay->AllowPublish("DEV1");
  ::plomb::rtmp::Client pub, play;
  ASSERT_TRUE(pub.Dial("127.0.0.1", strict.Port()));
  ASSERT_TRUE(pub.Connect("desktop"));
  ASSERT_TRUE(pub.Publish(*pub.CreateStream(), "DEV1"));
  ASSERT_TRUE(play.Dial("127.0.0.1", strict.Port()));
  ASSERT_TRUE(play.Connect("desktop"));
  auto p = play.Play(*play.CreateStream(), "DEV1");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(), "rtmp client: NetStream.Play.Failed");
}

// A message with no payload is sent, so the audio tag has no header byte to parse; the server must
// end the publisher and deregister DEV1.
TEST_F(ClientCases, EmptyAudioPayloadEndsThePublisherAndFreesItsName) {
  ::plomb::rtmp::Client pub;
  StartPublisher(pub, "DEV1");
  ::plomb::rtmp::Message m;
  m.csid = 6;
  m.type = ::plomb::rtmp::kAudio;
  m.stream_id = pub_sid;
  ASSERT_TRUE(pub.Send(m));
  EXPECT_TRUE(pub.WaitClosed(3s));
  EXPECT_TRUE(Eventually([&] { return !srv.relay->ExistsPubsub("DEV1"); }, 3s));
}

TEST_F(ClientCases, PlayerGetsStartBeforeMediaAndUnpublishNotifyWhenThePublisherLeaves) {
  ::plomb::rtmp::Client pub, play;
  StartPublisher(pub, "DEV1");
  uint32_t sid = 0;
  ASSERT_NO_FATAL_FAILURE(StartPlayer(play, "DEV1", sid));
  SendSequenceHeaderAndKeyFrame(pub, pub_sid);
  bool got_video = false;
  // Up to 20 reads of at most 3 s each skip the non-video messages sent before media. The first
  // video must come on chunk stream 6 and on the player's own stream id.
  for (int i = 0; i < 20 && !got_video; ++i) {
    auto m = play.Read(3s);
    ASSERT_TRUE(m) << m.error().What();
    if (m->type == ::plomb::rtmp::kVideo) {
      got_video = true;
      EXPECT_EQ(m->csid, 6u);
      EXPECT_EQ(m->stream_id, sid);
    }
  }
  EXPECT_TRUE(got_video);
  pub.Close();
  bool notified = false;
  for (int i = 0; i < 20 && !notified; ++i) {
    auto v = play.ReadCommand(3s);
    if (!v) break;
    // In an onStatus command, element 0 is the name and element 3 the info object whose code is
    // checked.
    if (v->size() > 3 && v->at(0).string == "onStatus" && v->at(3).GetString("code") == "NetStream.Play.UnpublishNotify")
      notified = true;
  }
  EXPECT_TRUE(notified);
  EXPECT_TRUE(play.WaitClosed(3s));
}

TEST_F(ClientCases, PublisherThatPausesHasItsPlayersSendEveryTagItSentLongBeforeItsIdleDeadline) {
  ::plomb::rtmp::Client pub, play;
  StartPublisher(pub, "DEV1");
  uint32_t sid = 0;
  ASSERT_NO_FATAL_FAILURE(StartPlayer(play, "DEV1", sid));
  // Waiting for one subscriber ensures every tag below is sent after the player has joined.
  ASSERT_TRUE(Eventually([&] { return (*srv.relay->GetPubsub("DEV1"))->SubCount() == 1; }, 5s));
  // A key frame, then audio; then the publisher sends nothing more but stays.
  SendSequenceHeaderAndKeyFrame(pub, pub_sid);
  for (uint32_t ts : {50, 73, 96}) {
    ::plomb::rtmp::Message a;
    a.csid = 4;
    a.type = ::plomb::rtmp::kAudio;
    a.stream_id = pub_sid;
    a.timestamp = ts;
    // 0xAF is AAC with the rate, size and channel bits set, and 1 marks raw AAC data; the third
    // byte repeats the timestamp's low byte so arrival order can be checked.
    a.payload = {0xAF, 1, static_cast<uint8_t>(ts)};
    ASSERT_TRUE(pub.Send(a));
  }
  // The idle deadline is 30 s; everything must arrive well before it.
  std::vector<uint8_t> audio;
  // Each Read waits at most 5 s, far under the 30 s idle deadline, so tags held back until the
  // publisher goes idle make this fail.
  while (audio.size() < 3) {
    auto m = play.Read(5s);
    ASSERT_TRUE(m) << "held back: " << m.error().What();
    if (m->type == ::plomb::rtmp::kAudio && m->payload.size() == 3) audio.push_back(m->payload[2]);
  }
  EXPECT_EQ(audio, (std::vector<uint8_t>{50, 73, 96}));
}

// An AVC key frame of `size` bytes on the publisher's stream.
::plomb::rtmp::Message KeyFrame(uint32_t stream_id, uint32_t timestamp, size_t size) {
  ::plomb::rtmp::Message v;
  v.csid = 6;
  v.type = ::plomb::rtmp::kVideo;
  v.stream_id = stream_id;
  v.timestamp = timestamp;
  // Filled with 0x55, then bytes 0 and 1 make it an AVC key-frame NALU; size must be at least 2.
  v.payload.assign(size, 0x55);
  v.payload[0] = 0x17;
  v.payload[1] = 1;
  return v;
}

TEST(RTMPServerSlowPlayer, OneStuckPlayerNeitherStallsTheOthersNorStaysForever) {
  // Static so the captureless hook can set it, and reset because it keeps its value across runs in
  // one binary.
  static std::atomic<bool> dropped{false};
  dropped = false;
  log::SetTestHook([](log::Level, std::string_view l) {
    if (l.find("accepts no data, closing it") != std::string_view::npos) dropped = true;
  });
  RTMPServerOptions opts;
  opts.is_own_address = [](const boost::asio::ip::address&) { return true; };
  opts.threads = 2;
  // Two limits on writes to a player are tightened, 200 ms and 1 s, so the stuck player is dealt
  // with well within the test.
  opts.write_lag_limit = 200ms;
  opts.stall_limit = 1s;
  Running srv(opts);
  srv.relay->AllowPublish("DEV1");
  ::plomb::rtmp::Client pub, fast, stuck;
  ASSERT_TRUE(pub.Dial("127.0.0.1", srv.Port()));
  ASSERT_TRUE(pub.Connect("desktop"));
  auto psid = pub.CreateStream();
  ASSERT_TRUE(pub.Publish(*psid, "DEV1"));
  // With 64 KiB chunks, each 512 KiB frame goes in 8 chunks.
  ASSERT_TRUE(pub.SetChunkSize(65536));
  for (auto* c : {&fast, &stuck}) {
    ASSERT_TRUE(c->Dial("127.0.0.1", srv.Port()));
    ASSERT_TRUE(c->Connect("desktop"));
    ASSERT_TRUE(c->Play(*c->CreateStream(), "DEV1"));
  }
  constexpr int kFrames = 80;
  std::atomic<int> fast_frames{0};
  // The fast player's reader counts large video messages and stops at 80 or on a read failing
  // within 5 s.
  std::thread reader([&] {
    while (fast_frames < kFrames) {
      auto m = fast.Read(5s);
      if (!m) return;
      if (m->type == ::plomb::rtmp::kVideo && m->payload.size() > 1000) ++fast_frames;
    }
  });
  // Key frames of 512 KiB every 20 ms: far more than the stuck player's
  // socket buffers hold.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    // Timestamps run 40, 80, …, 3200 ms: 80 frames, about 40 MiB, sent over roughly 1.6 s plus
    // send time.
    ASSERT_TRUE(pub.Send(KeyFrame(*psid, 40 * static_cast<uint32_t>(i + 1), 512 * 1024)));
    std::this_thread::sleep_for(20ms);
  }
  reader.join();
  log::SetTestHook(nullptr);
  EXPECT_GE(fast_frames.load(), kFrames - 1);  // the first one may be replayed as the stored key frame
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(dropped.load());
}

// A player stops reading while 10 MiB (40 × 256 KiB) is queued for it; after the publisher leaves,
// the server must still close every connection within 10 s.
TEST(RTMPServerSlowPlayer, PlayerThatStopsReadingJustBeforeThePublisherLeavesIsClosed) {
  RTMPServerOptions opts;
  opts.is_own_address = [](const boost::asio::ip::address&) { return true; };
  opts.threads = 2;
  opts.stall_limit = 1s;
  Running srv(opts);
  srv.relay->AllowPublish("DEV1");
  ::plomb::rtmp::Client pub, stuck;
  ASSERT_TRUE(pub.Dial("127.0.0.1", srv.Port()));
  ASSERT_TRUE(pub.Connect("desktop"));
  auto psid = pub.CreateStream();
  ASSERT_TRUE(pub.Publish(*psid, "DEV1"));
  ASSERT_TRUE(pub.SetChunkSize(65536));
  ASSERT_TRUE(stuck.Dial("127.0.0.1", srv.Port()));
  ASSERT_TRUE(stuck.Connect("desktop"));
  ASSERT_TRUE(stuck.Play(*stuck.CreateStream(), "DEV1"));
  // Far more than the player's socket buffers hold, at once, and then the
  // publisher goes: nothing more is written to the player.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(pub.Send(KeyFrame(*psid, 40 * static_cast<uint32_t>(i + 1), 256 * 1024)));
  // After this close no more data flows, so only the stall limit can end the stuck player's
  // connection.
  pub.Close();
  EXPECT_TRUE(Eventually([&] { return srv.server.ConnectionCount() == 0; }, 10s))
      << srv.server.ConnectionCount() << " connections left";
}

// Settings give a 2 s start deadline and a cap of 3 connections. NewRTMPServer must read both: a
// fourth dial is refused, and the three silent ones close by the deadline.
TEST(RTMPServerSettings, DeadlineAndConnectionCapComeFromTheSettings) {
  settings::ResetForTest();
  settings::Set("rtmp.start_timeout", "2");
  settings::Set("rtmp.max_connections", "3");
  auto relay = NewRelayService();
  auto server = NewRTMPServer(relay);
  ASSERT_TRUE(server->Init());
  auto done = std::async(std::launch::async, [&] { return server->Start(); });
  const uint16_t port = static_cast<uint16_t>(server->BoundPort());
  std::vector<std::unique_ptr<::plomb::rtmp::Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<::plomb::rtmp::Client>());
    ASSERT_TRUE(open.back()->Dial("127.0.0.1", port));
  }
  ::plomb::rtmp::Client over;
  EXPECT_FALSE(over.Dial("127.0.0.1", port, 3s)) << "a fourth connection is refused before its handshake";
  // The three connections never send connect, so the 2 s start deadline closes them, well inside 7
  // s.
  for (auto& c : open) EXPECT_TRUE(c->WaitClosed(7s)) << "closed at the start deadline, not the default 10 s";
  (void)server->Stop();
  done.wait();
  // Clears the settings so later tests see defaults.
  settings::ResetForTest();
}

}  // namespace
}  // namespace plomb::service::rtmp
