#pragma once
// The recording a recorder works on: the shared model record, held by
// reference so the registry, the recorder and every puller see one Video.

#include <memory>

#include "service/model/video.h"

namespace plomb::service::recorder {

using model::Video;
using VideoRef = std::shared_ptr<Video>;

using model::kStateFailed;
using model::kStateRecording;
using model::kStateStarting;
using model::kStateStopped;

}  // namespace plomb::service::recorder
