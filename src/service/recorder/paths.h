#pragma once
// Where a recording's files live. A recording owns tmp_path/<uid>/ (playlist,
// segments, ffmpeg.log); a clip or an archive owns record_path/<id>/.

#include <string>
#include <string_view>

namespace plomb::service::recorder {

inline constexpr std::string_view kPlaylistName = "index.m3u8";
inline constexpr std::string_view kSegmentPattern = "index_%08d.ts";
inline constexpr std::string_view kRecordingLogName = "ffmpeg.log";
inline constexpr std::string_view kMp4Name = "index.mp4";
inline constexpr std::string_view kClipLogName = "record.log";
inline constexpr std::string_view kConcatListName = "file_list.txt";

// Joins with single separators and cleans the result ("a//b/../c" -> "a/c").
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);

// "/<uid>/index.m3u8": the playlist as stored and served below /files.
std::string IndexPathOf(std::string_view uid);
// "/<id>/index.mp4": an archive's or a clip's file as served below /records.
std::string RecordPathOf(std::string_view id);

}  // namespace plomb::service::recorder
