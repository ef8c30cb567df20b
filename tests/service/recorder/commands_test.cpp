#include "service/recorder/commands.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace plomb::service::recorder {
namespace {

using Args = std::vector<std::string>;

const Args kHlsTail = {"-g", "48", "-keyint_min", "48", "-c:a", "aac", "-b:a", "128k", "-f", "hls",
                       "-hls_time", "2", "-hls_list_size"};

Args Concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CommandsTest, RecordingCommandLinesAreExact) {
  const Args input = {"-analyzeduration", "10000000", "-probesize", "10000000"};
  const Args hls_end = {"-hls_allow_cache", "0", "-hls_segment_type", "mpegts", "-http_persistent", "1",
                        "-http_multiple", "1", "-hls_segment_filename", "/tmp/t/u1/index_%08d.ts",
                        "/tmp/t/u1/index.m3u8"};
  const Args live_mid = {"-loglevel", "warning", "-c:v", "libx264", "-err_detect", "explode", "-strict",
                         "unofficial", "-tune", "zerolatency", "-preset", "veryfast"};
  const Args live_hls = {"600", "-hls_flags", "delete_segments+append_list+independent_segments"};
  const Args archive_mid = {"-loglevel", "warning", "-c:v", "libx264", "-tune", "zerolatency", "-preset",
                            "veryfast"};
  const Args archive_hls = {"0", "-hls_flags", "temp_file+append_list+independent_segments"};
  struct Case {
    const char* name;
    Args got;
    Args want;
  } cases[] = {
      {"live rtsp", LiveRecordArgs("rtsp://u:p@cam/1", "/tmp/t/", "u1", "warning"),
       Concat({input, {"-rtsp_transport", "tcp", "-i", "rtsp://u:p@cam/1"}, live_mid, kHlsTail, live_hls, hls_end})},
      {"live rtsps", LiveRecordArgs("RTSPS://cam/1", "/tmp/t", "u1", "warning"),
       Concat({input, {"-rtsp_transport", "tcp", "-i", "RTSPS://cam/1"}, live_mid, kHlsTail, live_hls, hls_end})},
      {"live udp", LiveRecordArgs("udp://127.0.0.1:5000", "/tmp//t", "u1", "warning"),
       Concat({input, {"-i", "udp://127.0.0.1:5000"}, live_mid, kHlsTail, live_hls, hls_end})},
      {"archive rtsp", ArchiveRecordArgs("rtsp://cam/1", "/tmp/t", "u1", "warning"),
       Concat({input, {"-rtsp_transport", "tcp", "-i", "rtsp://cam/1"}, archive_mid, kHlsTail, archive_hls, hls_end})},
      {"archive rtmp", ArchiveRecordArgs("rtmp://h/desktop/d1", "/tmp/t", "u1", "warning"),
       Concat({input, {"-i", "rtmp://h/desktop/d1"}, archive_mid, kHlsTail, archive_hls, hls_end})},
      {"clip", ClipArgs("/a/1.ts|/a/2.ts", "/r/c/index.mp4"),
       {"-i", "concat:/a/1.ts|/a/2.ts", "-c", "copy", "-bsf:a", "aac_adtstoasc", "/r/c/index.mp4"}},
      {"concat list", ConcatListArgs("/r/u/file_list.txt", "/r/u/index.mp4"),
       {"-y", "-f", "concat", "-safe", "0", "-i", "/r/u/file_list.txt", "-c", "copy", "-bsf:a", "aac_adtstoasc",
        "/r/u/index.mp4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(cases[0].got.size(), 47u);
  EXPECT_EQ(cases[3].got.size(), 43u);
}

TEST(CommandsTest, OnlyOurOwnRecordingCommandOfTheFolderIsRecognised) {
  const std::string tmp = "/srv/tmp", uid = "20261217051900-0123456789abcdef0123456789abcdef";
  const std::string dir = tmp + "/" + uid;
  auto with_program = [](std::string program, Args args) {
    args.insert(args.begin(), std::move(program));
    return args;
  };
  const Args live = with_program("ffmpeg", LiveRecordArgs("rtsp://cam/1", tmp, uid, "info"));
  const Args archive = with_program("/usr/bin/ffmpeg", ArchiveRecordArgs("udp://127.0.0.1:9", tmp, uid, "error"));
  Args tweaked = live;
  *std::find(tweaked.begin(), tweaked.end(), "600") = "5";  // the list size
  struct Case {
    const char* name;
    Args argv;
    bool ours;
  } cases[] = {
      {"live", live, true},
      {"archive, found by path", archive, true},
      {"another folder's", with_program("ffmpeg", LiveRecordArgs("rtsp://cam/1", tmp, uid + "0", "info")), false},
      {"another tree's", with_program("ffmpeg", LiveRecordArgs("rtsp://cam/1", "/srv/other", uid, "info")), false},
      {"one value changed", tweaked, false},
      {"another program", with_program("ffmpeg-wrapper", LiveRecordArgs("rtsp://cam/1", tmp, uid, "info")), false},
      {"reading the playlist", {"ffmpeg", "-i", dir + "/index.m3u8", "-c", "copy", "/root/copy.ts"}, false},
      {"writing the folder",
       {"ffmpeg", "-i", "rtsp://cam/1", "-f", "hls", "-hls_segment_filename", dir + "/index_%08d.ts",
        dir + "/index.m3u8"},
       false},
      {"no input", {"ffmpeg", "-loglevel", "info"}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRecordingCommand(c.argv, tmp, uid), c.ours) << c.name;
}

TEST(CommandsTest, OnlyOurOwnJoinOfTheListIntoTheOutputIsRecognised) {
  const std::string list = "/srv/rec/u1/file_list.txt", mp4 = "/srv/rec/u1/index.mp4";
  auto with_program = [](std::string program, Args args) {
    args.insert(args.begin(), std::move(program));
    return args;
  };
  const Args join = with_program("ffmpeg", ConcatListArgs(list, mp4));
  Args reordered = join;
  std::swap(reordered[1], reordered[2]);  // "-f" before "-y"
  struct Case {
    const char* name;
    Args argv;
    bool ours;
  } cases[] = {
      {"the join", join, true},
      {"the join, found by path", with_program("/usr/bin/ffmpeg", ConcatListArgs(list, mp4)), true},
      {"another archive's", with_program("ffmpeg", ConcatListArgs("/srv/rec/u2/file_list.txt", "/srv/rec/u2/index.mp4")),
       false},
      {"the list into another file", with_program("ffmpeg", ConcatListArgs(list, "/root/copy.mp4")), false},
      {"another list into the output", with_program("ffmpeg", ConcatListArgs("/root/list.txt", mp4)), false},
      {"the same arguments reordered", reordered, false},
      {"an input added", with_program("ffmpeg", Concat({{"-i", "/root/x.ts"}, ConcatListArgs(list, mp4)})), false},
      {"another program", with_program("ffmpeg-wrapper", ConcatListArgs(list, mp4)), false},
      {"the program alone", {"ffmpeg"}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJoinCommand(c.argv, list, mp4), c.ours) << c.name;
}

TEST(CommandsTest, LogLevelFollowsTheServiceLogger) {
  const auto saved = log::GetLevel();
  const std::pair<log::Level, const char*> table[] = {
      {log::Level::Panic, "panic"}, {log::Level::Fatal, "fatal"}, {log::Level::Error, "error"},
      {log::Level::Warning, "warning"}, {log::Level::Info, "info"}, {log::Level::Debug, "debug"},
      {log::Level::Trace, "trace"}};
  for (const auto& [level, name] : table) {
    log::SetLevel(level);
    EXPECT_EQ(FfmpegLogLevel(), name);
  }
  log::SetLevel(saved);
}

}  // namespace
}  // namespace plomb::service::recorder
