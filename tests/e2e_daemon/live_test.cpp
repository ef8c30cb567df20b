// Live viewing end to end: a pull over MQTT records a real UDP stream, the
// viewer plays its playlist over HTTP, heartbeats keep it, silence ends it;
// a clip of a live recording is a playable MP4.

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_daemon/expect.h"

namespace plomb::e2e {
namespace {

using ::testing::StartsWith;

// The segment names a playlist lists.
std::vector<std::string> Segments(const std::string& playlist) {
  std::vector<std::string> out;
  std::istringstream in(playlist);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

std::string Dir(const std::string& path) { return path.substr(0, path.rfind('/')); }

class LiveTest : public SharedDaemonTest {
 protected:
  // Pulls the source; checks the reply byte for byte and returns it parsed.
  json Pull(const std::string& source) {
    auto r = req_->Call("PullVideoReq", "\"source_url\":" + Q(source), 45s);
    EXPECT_TRUE(r) << "no PullVideoRsp for " << source;
    if (!r) return json();
    json j = Parse(r);
    std::string cid = j.value("client_id", ""), url = j.value("url", "");
    EXPECT_TRUE(IsHex32(cid)) << *r;
    EXPECT_TRUE(url.size() == 7 + 47 + 11 && IsStreamId(url.substr(7, 47))) << *r;
    EXPECT_EQ(url, "/files/" + url.substr(7, 47) + "/index.m3u8") << *r;
    EXPECT_EQ(*r, "{\"client_id\":" + Q(cid) + ",\"url\":" + Q(url) + ",\"urls\":[" +
                      Q(std::string("http://") + kHostAddress + ":19090" + url) + "]}");
    return j;
  }
  HttpResponse Get(const std::string& path) { return HttpGet(kHostAddress, kHttpPort, path); }
};

TEST_F(LiveTest, PulledStreamPlaysOverHttpWhileHeartbeatsComeAndStopsAfterSilence) {
  Feeder feed;
  // Beside it, a desktop recording that its two viewers do not keep alive:
  // when it closes its device is told to stop.
  DesktopDevice dev(World::Get().Unique("idle"), /*push=*/true);
  ASSERT_TRUE(dev.ready());
  std::string desk_id = req_->Send("PullVideoReq", "\"source_url\":\"remote://" + dev.id() + "\"");
  std::string desk_id2 = req_->Send("PullVideoReq", "\"source_url\":\"remote://" + dev.id() + "\"");
  json first = Pull(feed.url());
  ASSERT_TRUE(first.is_object());
  auto pulled = Clock::now();
  std::string url = first["url"], a = first["client_id"];
  std::string uid = url.substr(7, 47);

  auto playlist = Get(url);
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_THAT(playlist.body, StartsWith("#EXTM3U"));
  auto names = Segments(playlist.body);
  ASSERT_FALSE(names.empty()) << playlist.body;
  auto segment = Get(Dir(url) + "/" + names.front());
  EXPECT_EQ(segment.status, 200);
  EXPECT_GT(segment.body.size(), 1000u);

  // A second viewer shares the recording and gets a client id of its own.
  json second = Pull(feed.url());
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second["url"], url);
  std::string b = second["client_id"];
  EXPECT_NE(a, b);

  // Heartbeats of both viewers 8 s and 16 s after the pull; then silence.
  Clock::time_point last_beat;
  std::vector<std::string> beats;
  for (int k = 1; k <= 2; ++k) {
    std::this_thread::sleep_until(pulled + k * 8s);
    beats.push_back(req_->Send("HealthCheckReq", "\"client_ids\":[" + Q(a) + "," + Q(b) + "]"));
    last_beat = Clock::now();
    EXPECT_EQ(Get(url).status, 200) << "the recording ended while its viewers beat";
  }

  Clock::time_point stopped;
  ASSERT_TRUE(Eventually(
      [&] {
        stopped = Clock::now();
        return Get(url).status != 200;
      },
      60s, 250ms))
      << "the recording outlived its silent viewers";
  auto since_pull = std::chrono::duration_cast<std::chrono::seconds>(stopped - pulled).count();
  auto since_beat = std::chrono::duration_cast<std::chrono::seconds>(stopped - last_beat).count();
  // Without the heartbeats it would have ended 30-35 s after the pull.
  EXPECT_GE(since_pull, 38) << "ended " << since_pull << " s after the pull";
  EXPECT_GE(since_beat, 27) << "ended " << since_beat << " s after the last heartbeat";
  EXPECT_LE(since_beat, 45) << "ended " << since_beat << " s after the last heartbeat";
  for (const auto& id : {desk_id, desk_id2}) {
    auto desk = req_->Reply(id, "PullVideoRsp", 1s);
    ASSERT_TRUE(desk) << "no PullVideoRsp for the desktop";
    EXPECT_TRUE(IsHex32(Parse(desk).value("client_id", ""))) << *desk;
  }
  auto start = dev.WaitForCommand("start", 1s);
  auto stop = dev.WaitForCommand("stop", 1s);
  ASSERT_TRUE(start && stop) << "the idle desktop was not told to stop";
  EXPECT_TRUE(stop->exact) << stop->problem;
  EXPECT_EQ(stop->rtmp_url, start->rtmp_url);
  EXPECT_GE(stop->at - start->at, 25s);
  EXPECT_TRUE(Eventually([&] { return !dev.Pushing(); }, 5s));
  // With its recording closed the device may no longer publish: a push is
  // refused for want of permission.
  auto pushed = dev.TryPush(stop->rtmp_url, 15s);
  EXPECT_TRUE(pushed.has_value()) << "a push after the recording closed was accepted";
  EXPECT_TRUE(daemon_->WaitForLog("Publish not requested: " + dev.id(), 5s)) << daemon_->Log();
  // Not kept (save_tmp is off).
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(daemon_->tmp_path() + "/" + uid); }, 5s));
  for (const auto& id : beats) EXPECT_TRUE(req_->RepliesOf(id).empty()) << "a heartbeat was answered";
}

TEST_F(LiveTest, ClipOfALiveRecordingIsAPlayableMp4) {
  Feeder feed;
  json pulled = Pull(feed.url());
  ASSERT_TRUE(pulled.is_object());
  std::string url = pulled["url"];
  // Some seconds of recording first.
  ASSERT_TRUE(Eventually([&] { return Segments(Get(url).body).size() >= 3; }, 30s, 250ms)) << Get(url).body;

  int64_t before = Now();
  auto r = req_->Call("RecordVideoReq", "\"source_url\":" + Q(feed.url()) + ",\"seconds\":10", 60s);
  int64_t after = Now();
  ASSERT_TRUE(r) << "no RecordVideoRsp";
  json j = Parse(r);
  ProtoVideo want;
  want.id = j.value("id", int64_t{0});
  want.uid = j.value("uid", "");
  want.record_path = j.value("record_path", "");
  ASSERT_GT(want.id, 0) << *r;
  ASSERT_FALSE(want.uid.empty()) << *r;
  ASSERT_THAT(want.record_path, StartsWith("/")) << *r;
  want.index_path = "/" + want.uid + "/index.m3u8";
  want.state = 2;
  want.ended_at = j.value("ended_at", int64_t{0});
  want.started_at = want.ended_at - 10;
  want.urls = std::vector<std::string>{want.record_path};
  want.url = "/records" + want.record_path;
  EXPECT_GE(want.ended_at, before);
  EXPECT_LE(want.ended_at, after);
  EXPECT_EQ(*r, want.Text());

  std::string file = daemon_->record_path() + want.record_path;
  Probe p = FfProbe(file);
  ASSERT_TRUE(p.ok) << file << ": " << p.error;
  EXPECT_THAT(p.streams, ::testing::Contains("video"));
  EXPECT_GE(p.duration, 3.0);
  EXPECT_LE(p.duration, 13.0);

  auto served = Get(want.url);
  EXPECT_EQ(served.status, 200);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(served.body.size(), static_cast<size_t>(st.st_size));

  auto row = GetVideo(want.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, want.Text());
}

}  // namespace
}  // namespace plomb::e2e
