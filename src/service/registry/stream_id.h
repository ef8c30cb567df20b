#pragma once
#include <string_view>

namespace plomb::service::registry {

// True for the form of a stream id: 14 digits, "-", 32 lower-case hex
// digits. A uid read from a row becomes a directory name (and is removed
// recursively when its recording closes), so nothing else may pass.
bool IsStreamID(std::string_view uid);

}  // namespace plomb::service::registry
