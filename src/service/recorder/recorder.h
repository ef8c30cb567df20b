#pragma once
// What every recorder (live and archive) shares with the registry.

#include <cstdint>
#include <functional>

#include "platform/base/error.h"
#include "service/recorder/clip.h"
#include "service/recorder/video.h"

namespace plomb::service::recorder {

// Called by a recorder when it closes, with its recording; the registry's
// hook removes the recorder and its directory. It must not take any
// recorder's lock. A recorder may call it more than once.
using OnClose = std::function<Status(const VideoRef&)>;

// Saves a recording's row (insert when id is 0, else update).
using SaveVideoFn = std::function<Status(Video&)>;

class Recorder {
 public:
  virtual ~Recorder() = default;
  // The recording this recorder works on (shared with its callers).
  virtual VideoRef GetVideoRef() const = 0;
  // Cuts an MP4 clip of the newest `seconds`.
  virtual Result<Clip> RecordVideo(int32_t seconds) = 0;
  // Ends the recording and closes the recorder.
  virtual Status Stop() = 0;
};

}  // namespace plomb::service::recorder
