#pragma once
#include <string>

#include "service/tools/ids.h"

namespace plomb::service::recorder {

// A new stream id (recording uid, clip id).
inline std::string NewStreamId() { return tools::StreamID(); }

}  // namespace plomb::service::recorder
