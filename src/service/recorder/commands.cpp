/*
 * Builds the ffmpeg argument vectors for the live and archive HLS recordings and for clip and join
 * commands. It also recognises a running process's argv as one of these commands by rebuilding the
 * expected vector and comparing the two whole. InputOptions and HlsOutput hold the parts both
 * recordings share. The two recordings differ only in the live one's strictness flags, the HLS
 * list size and the HLS flags, so a change to any builder also changes what the matchers accept.
 */
#include "service/recorder/commands.h"

#include <strings.h>

#include <algorithm>
#include <span>

#include "platform/log/log.h"
#include "service/recorder/paths.h"

namespace plomb::service::recorder {

std::string FfmpegLogLevel() {
  switch (log::GetLevel()) {
    case log::Level::Panic: return "panic";
    case log::Level::Fatal: return "fatal";
    case log::Level::Error: return "error";
    case log::Level::Warning: return "warning";
    case log::Level::Info: return "info";
    case log::Level::Debug: return "debug";
    case log::Level::Trace: return "trace";
  }
  // This return is reached only by a level value outside the cases above.
  return "info";
}

bool IsRtspSource(std::string_view url) {
  auto starts = [&](std::string_view p) {
    return url.size() >= p.size() && ::strncasecmp(url.data(), p.data(), p.size()) == 0;
  };
  return starts("rtsp://") || starts("rtsps://");
}

namespace {

void InputOptions(std::vector<std::string>& a, std::string_view url) {
  a.insert(a.end(), {"-analyzeduration", "10000000", "-probesize", "10000000"});
  if (IsRtspSource(url)) a.insert(a.end(), {"-rtsp_transport", "tcp"});
  a.insert(a.end(), {"-i", std::string(url)});
}

void HlsOutput(std::vector<std::string>& a, std::string_view tmp_path, std::string_view uid,
               std::string_view list_size, std::string_view flags) {
  // The last argument, the playlist, is ffmpeg's output file; segments are named from
  // kSegmentPattern in the same tmp_path/uid folder.
  a.insert(a.end(), {"-g", "48", "-keyint_min", "48", "-c:a", "aac", "-b:a", "128k", "-f", "hls",
                     "-hls_time", "2", "-hls_list_size", std::string(list_size), "-hls_flags",
                     std::string(flags), "-hls_allow_cache", "0", "-hls_segment_type", "mpegts",
                     "-http_persistent", "1", "-http_multiple", "1", "-hls_segment_filename",
                     JoinPath(tmp_path, uid, kSegmentPattern), JoinPath(tmp_path, uid, kPlaylistName)});
}

}  // namespace

std::vector<std::string> LiveRecordArgs(std::string_view source_url, std::string_view tmp_path,
                                        std::string_view uid, std::string_view log_level) {
  std::vector<std::string> a;
  // This is only a capacity hint: an rtsp source makes 49 entries and any other source 47, and the
  // vector grows as needed.
  a.reserve(48);
  InputOptions(a, source_url);
  a.insert(a.end(), {"-loglevel", std::string(log_level), "-c:v", "libx264", "-err_detect", "explode",
                     "-strict", "unofficial", "-tune", "zerolatency", "-preset", "veryfast"});
  // With delete_segments, 600 two-second segments keep a rolling window of about 1200 seconds on
  // disk.
  HlsOutput(a, tmp_path, uid, "600", "delete_segments+append_list+independent_segments");
  return a;
}

std::vector<std::string> ArchiveRecordArgs(std::string_view source_url, std::string_view tmp_path,
                                           std::string_view uid, std::string_view log_level) {
  std::vector<std::string> a;
  a.reserve(44);
  InputOptions(a, source_url);
  a.insert(a.end(), {"-loglevel", std::string(log_level), "-c:v", "libx264", "-tune", "zerolatency",
                     "-preset", "veryfast"});
  // A list size of 0 keeps every segment in the playlist, and append_list continues an existing
  // playlist.
  HlsOutput(a, tmp_path, uid, "0", "temp_file+append_list+independent_segments");
  return a;
}

bool IsFfmpegProgram(std::string_view argv0) {
  // For example, "/usr/bin/ffmpeg" is cut to "ffmpeg" and matches, while "ffmpeg-6" does not.
  if (auto slash = argv0.rfind('/'); slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return argv0 == kFfmpeg;
}

bool IsRecordingCommand(const std::vector<std::string>& argv, std::string_view tmp_path, std::string_view uid) {
  if (argv.size() < 2 || !IsFfmpegProgram(argv.front())) return false;
  auto value_of = [&](std::string_view option) -> const std::string* {
    // Returns the first occurrence of the option that has a value after it; an option in last
    // place is not counted.
    for (size_t i = 1; i + 1 < argv.size(); ++i)
      if (argv[i] == option) return &argv[i + 1];
    return nullptr;
  };
  const std::string* input = value_of("-i");
  const std::string* level = value_of("-loglevel");
  if (input == nullptr || level == nullptr) return false;
  // The source and log level are taken from argv itself, so only tmp_path and uid really decide
  // the match; any extra, missing or reordered option fails the whole comparison.
  const std::span<const std::string> args(argv.begin() + 1, argv.end());
  return std::ranges::equal(args, LiveRecordArgs(*input, tmp_path, uid, *level)) ||
         std::ranges::equal(args, ArchiveRecordArgs(*input, tmp_path, uid, *level));
}

std::vector<std::string> ClipArgs(std::string_view joined_segments, std::string_view output) {
  // aac_adtstoasc rewrites the ADTS AAC carried in MPEG-TS into the form an MP4 container stores.
  return {"-i", "concat:" + std::string(joined_segments), "-c", "copy", "-bsf:a", "aac_adtstoasc",
          std::string(output)};
}

std::vector<std::string> ConcatListArgs(std::string_view list_file, std::string_view output) {
  // -safe 0 lets the concat demuxer accept the absolute paths that WriteConcatList writes.
  return {"-y", "-f", "concat", "-safe", "0", "-i", std::string(list_file), "-c", "copy", "-bsf:a",
          "aac_adtstoasc", std::string(output)};
}

bool IsJoinCommand(const std::vector<std::string>& argv, std::string_view list_file, std::string_view output) {
  // An argv holding only the program yields an empty span, which never equals the non-empty join
  // vector.
  if (argv.empty() || !IsFfmpegProgram(argv.front())) return false;
  const std::span<const std::string> args(argv.begin() + 1, argv.end());
  return std::ranges::equal(args, ConcatListArgs(list_file, output));
}

}  // namespace plomb::service::recorder
