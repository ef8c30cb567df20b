#pragma once
#include "platform/base/error.h"
#include "service/recorder/video.h"

namespace plomb::service::recorder {

// Removes tmp_path/<uid> with everything in it unless the setting save_tmp
// is true (both settings read now). A recording without a uid has no
// directory; an absent directory is no failure. For the closing hook.
Status RemoveTempDir(const Video& video);

}  // namespace plomb::service::recorder
