#pragma once
// The ffmpeg command lines of the recorders. Builders only build; the caller
// starts the child with platform/process.

#include <string>
#include <string_view>
#include <vector>

namespace plomb::service::recorder {

inline constexpr std::string_view kFfmpeg = "ffmpeg";

// The service logger's level as ffmpeg's -loglevel name, read now.
std::string FfmpegLogLevel();

// True for rtsp:// and rtsps:// sources (they get -rtsp_transport tcp).
bool IsRtspSource(std::string_view source_url);

// The live HLS recording: a rolling window of 600 two-second segments.
// Input options stand before "-i" so ffmpeg applies them to the input.
std::vector<std::string> LiveRecordArgs(std::string_view source_url, std::string_view tmp_path,
                                        std::string_view uid, std::string_view log_level);

// The archive HLS recording: every segment kept, appended on a restart.
std::vector<std::string> ArchiveRecordArgs(std::string_view source_url, std::string_view tmp_path,
                                           std::string_view uid, std::string_view log_level);

// True when a process's first argument names ffmpeg, by path or not.
bool IsFfmpegProgram(std::string_view argv0);

// True when `argv` (the program first) is the live or the archive recording
// command of the folder `uid` under `tmp_path`, whatever its source and log
// level: what this daemon runs, and nothing an operator runs by hand.
bool IsRecordingCommand(const std::vector<std::string>& argv, std::string_view tmp_path, std::string_view uid);

// Clip cut by the concat protocol over segment paths joined with '|'.
std::vector<std::string> ClipArgs(std::string_view joined_segments, std::string_view output);

// Join of the files named in a concat list (clips of many segments, archives).
// Overwrites the output.
std::vector<std::string> ConcatListArgs(std::string_view list_file, std::string_view output);

// True when `argv` (the program first) is exactly the join of `list_file`
// into `output`: what this daemon runs, and not an ffmpeg that only reads the
// list, or writes the output from something else.
bool IsJoinCommand(const std::vector<std::string>& argv, std::string_view list_file, std::string_view output);

}  // namespace plomb::service::recorder
