#pragma once
#include <string>

namespace plomb::service::recorder {

// A new stream id: local time as 14 digits, '-', 32 lower-case hex digits.
std::string NewStreamId();

}  // namespace plomb::service::recorder
