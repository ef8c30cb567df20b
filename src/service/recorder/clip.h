#pragma once
// Cutting an MP4 clip of a recording's newest segments into
// record_path/<clip id>/index.mp4. Runs ffmpeg to its end on the caller's
// thread; copies the streams, re-encodes nothing.

#include <cstdint>
#include <string>

#include "platform/base/error.h"

namespace plomb::service::recorder {

// The texts that tell a live clip from an archive one.
struct ClipMessages {
  const char* start;                                                  // "{}": command line
  std::string (*failure)(const Error& cause, const std::string& url);  // returned
  const char* done;                                                   // "{}": output, "{}": url
};
extern const ClipMessages kLiveClipMessages;
extern const ClipMessages kArchiveClipMessages;

struct ClipRequest {
  std::string record_path;  // setting record_path
  std::string tmp_path;     // setting tmp_path
  std::string uid;          // the recording
  std::string source_url;   // for log lines
  int32_t seconds = 0;      // already normalised by a live recorder
};

struct Clip {
  std::string record_path;  // "/<clip id>/index.mp4"
  std::string clip_id;
};

// Clips of more segments than this are cut from a list file instead of one
// concat: argument (argument length and open-file limits).
inline constexpr size_t kMaxInlineSegments = 100;

Result<Clip> CutClip(const ClipRequest& req, const ClipMessages& msgs);

}  // namespace plomb::service::recorder
