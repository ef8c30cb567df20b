#pragma once
#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/base/error.h"

namespace plomb::service::recorder {

// Joins every segment of tmp_path/<uid>/index.m3u8 into
// record_path/<uid>/index.mp4 (overwritten when present). file_list.txt and
// record.log stay beside it. A playlist that is empty or unreadable while
// segments lie beside it (a full disk makes ffmpeg leave one so) gives way
// to the segment files themselves. With end_unix > 0 only the segments of a
// window ending then are joined (see SegmentsUntil). Never removes a
// segment; a failed join removes its broken MP4. A stop ends the join's
// child (the join fails); once asked for, no join starts.
Status HlsToMp4(const std::string& record_path, const std::string& tmp_path, const std::string& uid,
                int64_t end_unix = 0, std::stop_token stop = {});

}  // namespace plomb::service::recorder
