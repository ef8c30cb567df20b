#pragma once
// Reading a recording's HLS playlist and choosing the segments of a clip.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace plomb::service::recorder {

struct Segment {
  std::string path;       // dir/name
  double seconds = 2.0;   // from the #EXTINF before it; 2 when absent
};

// Every segment of the playlist in file order, each path joined onto dir.
// Fails when the file cannot be opened or read.
Result<std::vector<Segment>> ReadPlaylist(const std::string& playlist, std::string_view dir);

// The newest segments whose durations add up to at least `seconds` (at least
// one), oldest first; "没有可用的 TS 文件片段" when seconds <= 0 or the list
// is empty.
Result<std::vector<std::string>> PickNewest(const std::vector<Segment>& segments, int32_t seconds);

// The segment files (index_*.ts) in dir, oldest first by their numbers; for
// a playlist that is gone or was emptied while the segments stayed.
std::vector<std::string> SegmentsOnDisk(const std::string& dir);

// Keeps the segments written up to end_unix (by their modification times)
// and the one that was being written then; the rest, and files that are
// gone, are dropped. Order is kept.
std::vector<std::string> SegmentsUntil(const std::vector<std::string>& files, int64_t end_unix);

// The clip segments of the recording tmp_path/uid.
Result<std::vector<std::string>> GetTsFileList(std::string_view tmp_path, std::string_view uid,
                                               int32_t seconds);

}  // namespace plomb::service::recorder
