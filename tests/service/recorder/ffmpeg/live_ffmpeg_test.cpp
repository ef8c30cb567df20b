// The live recorder with the real ffmpeg against a real-time local source.

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "../recorder_fixture.h"
#include "feeder.h"
#include "service/recorder/paths.h"
#include "service/recorder/playlist.h"
#include "service/recorder/recording_dir.h"
#include "service/recorder/temp_recorder.h"

namespace plomb::service::recorder {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

#define REQUIRE_FFMPEG() PLOMB_REQUIRE_SERVER(bool(process::LookPath("ffmpeg")), "ffmpeg")

struct Closes {
  std::atomic<int> n{0};
  OnClose hook() {
    return [this](const VideoRef& v) {
      auto st = RemoveTempDir(*v);
      ++n;
      return st;
    };
  }
};

std::vector<Segment> Segments(const std::string& tmp, const Video& v) {
  auto s = ReadPlaylist(JoinPath(tmp, v.Uid, kPlaylistName), JoinPath(tmp, v.Uid));
  return s ? *s : std::vector<Segment>{};
}

TEST(LiveFfmpegTest, RecordsClipsAndRestartsIntoTheSamePlaylist) {
  REQUIRE_FFMPEG();
  Scratch s;
  const std::string sample = s.root.path() + "/sample.ts";
  ASSERT_TRUE(MakeSample(sample));
  Feeder feeder(sample, FreeUdpPort());
  ASSERT_TRUE(feeder.Running());

  Closes closes;
  auto video = std::make_shared<Video>();
  video->SourceURL = feeder.url();
  TempRecorderOptions opt;
  opt.echo_fd = -1;
  auto rec = TempRecorder::New(video, nullptr, closes.hook(), opt);
  rec->StartAsync();
  auto a = std::async(std::launch::async, [&] { return rec->GetVideo(); });
  auto b = rec->GetVideo();
  ASSERT_TRUE(b) << b.error().What();
  ASSERT_TRUE(a.get());
  rec->AddHeart("viewer");
  EXPECT_EQ(rec->State(), kStateRecording);

  // About 16 s of segments.
  ASSERT_TRUE(WaitUntil([&] {
    rec->AddHeart("viewer");
    double total = 0;
    for (const auto& seg : Segments(s.tmp, *video)) total += seg.seconds;
    return total >= 16;
  }, 40s));

  for (int32_t seconds : {5, 10, 0, 1200, 3600}) {
    rec->AddHeart("viewer");
    auto before = Segments(s.tmp, *video);
    auto clip = rec->RecordVideo(seconds);
    ASSERT_TRUE(clip) << seconds << ": " << clip.error().What();
    EXPECT_EQ(clip->record_path, "/" + clip->clip_id + "/index.mp4");
    double probed = ProbeSeconds(s.rec + clip->record_path);
    double max_seg = 0, total = 0;
    for (const auto& seg : before) {
      max_seg = std::max(max_seg, seg.seconds);
      total += seg.seconds;
    }
    double want = std::min<double>(TempRecorder::NormalizeRecordDuration(seconds), total);
    // At least the seconds asked (or all there is), at most one segment more.
    EXPECT_GE(probed, want - 0.5) << seconds;
    EXPECT_LE(probed, want + max_seg + 0.5) << seconds;
  }

  // A child killed from outside is started again and the playlist goes on.
  const pid_t first = rec->ChildPid();
  ASSERT_GT(first, 0);
  const size_t listed = Segments(s.tmp, *video).size();
  const std::string last = Segments(s.tmp, *video).back().path;
  ::kill(first, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] {
    rec->AddHeart("viewer");
    return rec->Restarts() == 1 && Segments(s.tmp, *video).size() >= listed + 2;
  }, 30s));
  auto after = Segments(s.tmp, *video);
  EXPECT_NE(rec->ChildPid(), first);
  EXPECT_GT(after.back().path, last);  // numbering goes on in the same playlist

  const pid_t second = rec->ChildPid();
  ASSERT_TRUE(rec->Stop());
  EXPECT_TRUE(ProcessGone(second));
  EXPECT_EQ(closes.n, 1);
  EXPECT_FALSE(std::filesystem::exists(JoinPath(s.tmp, video->Uid)));
}

TEST(LiveFfmpegTest, SourceWithoutPlaylistFailsAfterTwentySeconds) {
  REQUIRE_FFMPEG();
  Scratch s;
  Closes closes;
  auto video = std::make_shared<Video>();
  video->SourceURL = "udp://127.0.0.1:" + std::to_string(FreeUdpPort());  // nobody sends
  TempRecorderOptions opt;
  opt.echo_fd = -1;
  auto rec = TempRecorder::New(video, nullptr, closes.hook(), opt);
  auto began = std::chrono::steady_clock::now();
  rec->StartAsync();
  auto got = rec->GetVideo();
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "M3U8文件生成超时: /" + video->Uid + "/index.m3u8");
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 23s);
  EXPECT_TRUE(ProcessGone(video->Pid));
  EXPECT_EQ(closes.n, 1);
}

TEST(LiveFfmpegTest, SilenceStopsTheRecordingWithinThirtyToFortySeconds) {
  REQUIRE_FFMPEG();
  Scratch s;
  const std::string sample = s.root.path() + "/sample.ts";
  ASSERT_TRUE(MakeSample(sample));
  Feeder feeder(sample, FreeUdpPort());
  Closes closes;
  auto video = std::make_shared<Video>();
  video->SourceURL = feeder.url();
  TempRecorderOptions opt;
  opt.echo_fd = -1;
  auto rec = TempRecorder::New(video, nullptr, closes.hook(), opt);
  rec->StartAsync();
  ASSERT_TRUE(rec->GetVideo());
  rec->AddHeart("viewer");
  auto last = std::chrono::steady_clock::now();
  const std::string dir = JoinPath(s.tmp, video->Uid);
  ASSERT_TRUE(std::filesystem::exists(dir));
  ASSERT_TRUE(WaitUntil([&] { return closes.n.load() == 1; }, 50s));
  auto after = std::chrono::steady_clock::now() - last;
  EXPECT_GE(after, 30s);
  EXPECT_LE(after, 41s);
  EXPECT_EQ(rec->State(), kStateStopped);
  EXPECT_TRUE(ProcessGone(video->Pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace plomb::service::recorder
