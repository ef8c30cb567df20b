// Clip cut and MP4 join with the real ffmpeg over segments made offline.

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../recorder_fixture.h"
#include "feeder.h"
#include "service/recorder/clip.h"
#include "service/recorder/hls_to_mp4.h"
#include "service/recorder/playlist.h"

namespace plomb::service::recorder {
namespace {

using namespace testing_support;

#define REQUIRE_FFMPEG() PLOMB_REQUIRE_SERVER(bool(process::LookPath("ffmpeg")), "ffmpeg")

// seconds of 1 s segments into tmp/<uid>/ as a recording would leave them.
Status MakeRecording(const std::string& tmp, const std::string& uid, int seconds) {
  const std::string dir = tmp + "/" + uid;
  std::filesystem::create_directories(dir);
  return process::Run({"ffmpeg",
                       {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                        "sine=sample_rate=22050", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset",
                        "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
                        "-hls_list_size", "0", "-hls_segment_filename", dir + "/index_%08d.ts",
                        dir + "/index.m3u8"}});
}

TEST(ClipFfmpegTest, ShortAndLongClipsCoverTheSecondsAsked) {
  REQUIRE_FFMPEG();
  Scratch s;
  ASSERT_TRUE(MakeRecording(s.tmp, "u1", 130));
  // 8 segments go inline, 120 through a list file in the clip's folder.
  for (int32_t seconds : {8, 120}) {
    ClipRequest req{s.rec, s.tmp, "u1", "rtsp://admin:secret@cam/1", seconds};
    auto clip = CutClip(req, kLiveClipMessages);
    ASSERT_TRUE(clip) << clip.error().What();
    const std::string dir = s.rec + "/" + clip->clip_id;
    EXPECT_EQ(clip->record_path, "/" + clip->clip_id + "/index.mp4");
    EXPECT_EQ(std::filesystem::exists(dir + "/file_list.txt"), seconds > 100) << seconds;
    EXPECT_TRUE(std::filesystem::exists(dir + "/record.log"));
    double probed = ProbeSeconds(dir + "/index.mp4");
    EXPECT_GE(probed, seconds - 0.5) << seconds;
    // One segment more at most; the list join adds a few ms per file.
    EXPECT_LE(probed, seconds * 1.02 + 1.5) << seconds;
  }
}

TEST(ClipFfmpegTest, FailedCutKeepsItsFolderAndLog) {
  REQUIRE_FFMPEG();
  Scratch s;
  std::filesystem::create_directories(s.tmp + "/bad");
  std::ofstream(s.tmp + "/bad/index.m3u8") << "#EXTM3U\n#EXTINF:2.0,\nindex_00000000.ts\n";
  std::ofstream(s.tmp + "/bad/index_00000000.ts") << "not a transport stream";
  const ClipMessages* kinds[] = {&kLiveClipMessages, &kArchiveClipMessages};
  const std::string want[] = {"视频录制失败：exit status 1,url=rtsp://a:***@cam/1",
                              "合并视频失败：url=rtsp://a:***@cam/1,exit status 1"};
  for (int i = 0; i < 2; ++i) {
    auto clip = CutClip({s.rec, s.tmp, "bad", "rtsp://a:b@cam/1", 10}, *kinds[i]);
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error().What(), want[i]);
  }
  int folders = 0;
  for (const auto& e : std::filesystem::directory_iterator(s.rec)) {
    ++folders;
    EXPECT_TRUE(std::filesystem::exists(e.path() / "record.log"));
  }
  EXPECT_EQ(folders, 2);
}

TEST(ClipFfmpegTest, HlsToMp4JoinsEverySegmentAndOverwrites) {
  REQUIRE_FFMPEG();
  Scratch s;
  ASSERT_TRUE(MakeRecording(s.tmp, "u2", 6));
  for (int run = 0; run < 2; ++run) {  // the second run finds index.mp4 already there
    auto st = HlsToMp4(s.rec, s.tmp, "u2");
    ASSERT_TRUE(st) << st.error().What();
    double probed = ProbeSeconds(s.rec + "/u2/index.mp4");
    EXPECT_NEAR(probed, 6.0, 0.6);
  }
  EXPECT_TRUE(std::filesystem::exists(s.rec + "/u2/file_list.txt"));
  EXPECT_TRUE(std::filesystem::exists(s.rec + "/u2/record.log"));
  // The segments stay where they are.
  EXPECT_TRUE(std::filesystem::exists(s.tmp + "/u2/index_00000000.ts"));

  std::filesystem::create_directories(s.tmp + "/tags");
  std::ofstream(s.tmp + "/tags/index.m3u8") << "#EXTM3U\n#EXT-X-ENDLIST\n";
  auto empty = HlsToMp4(s.rec, s.tmp, "tags");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "没有找到 TS 文件");
  auto missing = HlsToMp4(s.rec, s.tmp, "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What().rfind("打开 M3U8 文件失败：", 0), 0u);
}

TEST(ClipFfmpegTest, EmptiedOrLostPlaylistIsJoinedFromTheSegmentFilesInOrder) {
  REQUIRE_FFMPEG();
  Scratch s;
  ASSERT_TRUE(MakeRecording(s.tmp, "u3", 5));
  const std::string dir = s.tmp + "/u3";
  // ffmpeg on a full disk leaves an empty playlist beside good segments.
  std::ofstream(dir + "/index.m3u8", std::ios::trunc);
  auto st = HlsToMp4(s.rec, s.tmp, "u3");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_NEAR(ProbeSeconds(s.rec + "/u3/index.mp4"), 5.0, 0.6);
  std::ifstream list(s.rec + "/u3/file_list.txt");
  std::string first, second;
  std::getline(list, first);
  std::getline(list, second);
  EXPECT_NE(first.find("index_00000000.ts"), std::string::npos) << first;
  EXPECT_NE(second.find("index_00000001.ts"), std::string::npos) << second;

  std::filesystem::remove(dir + "/index.m3u8");
  st = HlsToMp4(s.rec, s.tmp, "u3");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_NEAR(ProbeSeconds(s.rec + "/u3/index.mp4"), 5.0, 0.6);
}

TEST(ClipFfmpegTest, AWindowEndJoinsTheSegmentsUpToItAndTheOneThatHoldsIt) {
  REQUIRE_FFMPEG();
  Scratch s;
  ASSERT_TRUE(MakeRecording(s.tmp, "u4", 6));
  // Segment i was finished at base + i + 0.5, as a child that kept running
  // long after the window would have left them.
  const int64_t base = static_cast<int64_t>(std::time(nullptr)) - 1000;
  for (int i = 0; i < 6; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/u4/index_%08d.ts", i);
    timespec t[2] = {{static_cast<time_t>(base + i), 500000000}, {static_cast<time_t>(base + i), 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (s.tmp + name).c_str(), t, 0), 0);
  }
  struct Case {
    int64_t end;
    double seconds;
  } cases[] = {{base + 2, 3.0}, {base + 100, 6.0}, {base - 100, 1.0}};
  for (const auto& c : cases) {
    auto st = HlsToMp4(s.rec, s.tmp, "u4", c.end);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_NEAR(ProbeSeconds(s.rec + "/u4/index.mp4"), c.seconds, 0.6) << "end at base" << c.end - base;
  }
}

}  // namespace
}  // namespace plomb::service::recorder
