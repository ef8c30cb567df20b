#pragma once
#include <string>

#include "platform/base/error.h"

namespace plomb::service::recorder {

// Joins every segment of tmp_path/<uid>/index.m3u8 into
// record_path/<uid>/index.mp4 (overwritten when present). file_list.txt and
// record.log stay beside it. Removes nothing on failure.
Status HlsToMp4(const std::string& record_path, const std::string& tmp_path, const std::string& uid);

}  // namespace plomb::service::recorder
