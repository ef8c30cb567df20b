// Playlist reading, segment choice, paths, list files and URL redaction.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "service/recorder/concat_list.h"
#include "service/recorder/paths.h"
#include "service/recorder/playlist.h"
#include "service/recorder/redact.h"
#include "support/servers.h"

namespace plomb::service::recorder {
namespace {

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string ReadFile(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  return ss.str();
}

// A playlist of n segments of 1.92 s (48 frames at 25 fps).
std::string Playlist(int n) {
  std::string s = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:2\r\n";
  for (int i = 0; i < n; ++i) s += fmt::format("#EXTINF:1.920000,\r\nindex_{:08d}.ts\r\n\r\n", i);
  return s;
}

TEST(PlaylistTest, ClipTakesNewestSegmentsCoveringTheSeconds) {
  testing::TempDir tmp;
  ASSERT_EQ(::mkdir((tmp.path() + "/u1").c_str(), 0777), 0);
  WriteFile(tmp.path() + "/u1/index.m3u8", Playlist(10));
  struct Case {
    int32_t seconds;
    int first, count;
  } cases[] = {{1, 9, 1}, {5, 7, 3}, {10, 4, 6}, {15, 2, 8}, {1200, 0, 10}, {3600, 0, 10}};
  for (const auto& c : cases) {
    auto got = GetTsFileList(tmp.path(), "u1", c.seconds);
    ASSERT_TRUE(got) << c.seconds;
    ASSERT_EQ(got->size(), static_cast<size_t>(c.count)) << c.seconds;
    EXPECT_EQ(got->front(), fmt::format("{}/u1/index_{:08d}.ts", tmp.path(), c.first));
    EXPECT_EQ(got->back(), tmp.path() + "/u1/index_00000009.ts");
  }
  for (int32_t bad : {0, -5}) {
    auto got = GetTsFileList(tmp.path(), "u1", bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), "没有可用的 TS 文件片段");
  }
}

TEST(PlaylistTest, TagOnlyAndMissingPlaylistsFail) {
  testing::TempDir tmp;
  ASSERT_EQ(::mkdir((tmp.path() + "/u1").c_str(), 0777), 0);
  WriteFile(tmp.path() + "/u1/index.m3u8", "#EXTM3U\n#EXT-X-ENDLIST\n");
  auto empty = GetTsFileList(tmp.path(), "u1", 10);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "没有可用的 TS 文件片段");
  auto missing = GetTsFileList(tmp.path(), "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What().rfind("打开 M3U8 文件失败：", 0), 0u) << missing.error().What();
}

TEST(PathsTest, JoinCleansAndStoredPathsAreRelative) {
  EXPECT_EQ(JoinPath("/tmp//x/", "u1", "index.m3u8"), "/tmp/x/u1/index.m3u8");
  EXPECT_EQ(JoinPath("tmp", "../r", "a"), "r/a");
  EXPECT_EQ(JoinPath("/r/", "c1/"), "/r/c1");
  EXPECT_EQ(IndexPathOf("u1"), "/u1/index.m3u8");
  EXPECT_EQ(RecordPathOf("c1"), "/c1/index.mp4");
}

TEST(ConcatListTest, QuotesAreEscapedAndPathsAbsolute) {
  testing::TempDir tmp;
  std::string list = tmp.path() + "/file_list.txt";
  ASSERT_TRUE(WriteConcatList(list, {"/a/it's.ts", "/a/b.ts"}));
  EXPECT_EQ(ReadFile(list), "file '/a/it'\\''s.ts'\nfile '/a/b.ts'\n");
  ASSERT_TRUE(WriteConcatList(list, {"rel/x.ts"}));
  EXPECT_EQ(ReadFile(list).substr(0, 7), "file '/");
}

TEST(RedactTest, PasswordsInUrlsAreHidden) {
  const std::pair<const char*, const char*> table[] = {
      {"rtsp://admin:s3cret@10.0.0.2:554/live", "rtsp://admin:***@10.0.0.2:554/live"},
      {"ffmpeg -i rtsp://a:b@h/x -f hls out", "ffmpeg -i rtsp://a:***@h/x -f hls out"},
      {"rtsp://admin@h/x", "rtsp://admin@h/x"},
      {"udp://127.0.0.1:5000", "udp://127.0.0.1:5000"},
      {"rtsp://u:p@w:d@h:1/x?y=a@b", "rtsp://u:***@h:1/x?y=a@b"},
      {"no url here", "no url here"},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(RedactUrls(in), want);
}

TEST(RedactTest, UrlGluedToAnotherIsStillHidden) {
  const std::pair<const char*, const char*> table[] = {
      {"http://cam1,rtsp://u:pw@cam2/x", "http://cam1,rtsp://u:***@cam2/x"},
      {R"({"a":"http://x","b":"rtsp://u:pw@h"})", R"({"a":"http://x","b":"rtsp://u:***@h"})"},
      {"a://b://c:pw@h", "a://b://c:***@h"},
      {"a://u:p@h,rtsp://v:q@k", "a://u:***@h,rtsp://v:***@k"},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(RedactUrls(in), want);
}

}  // namespace
}  // namespace plomb::service::recorder
