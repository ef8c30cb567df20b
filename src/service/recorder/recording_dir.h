#pragma once
#include <string>

#include "platform/base/error.h"
#include "service/recorder/video.h"

namespace plomb::service::recorder {

// Removes tmp_path/<uid> with everything in it unless the setting save_tmp
// is true (both settings read now). A recording without a uid has no
// directory; an absent directory is no failure. For the closing hook.
Status RemoveTempDir(const Video& video);

// Makes the recording's folder again when it was removed under a running
// recording (a cleanup job), and opens a fresh ffmpeg.log in it when the
// open one went with it (log_fd replaced), so a restart records again.
Status RestoreRecordingDir(const std::string& dir, int& log_fd);

}  // namespace plomb::service::recorder
