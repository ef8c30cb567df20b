#pragma once
#include <cstdint>
#include <string>

namespace plomb::service::registry {

// Unix seconds as local "2006-01-02 15:04:05 +0800 CST" for log lines.
std::string LocalTimeText(int64_t unix_seconds);
// The current local time in the same form.
std::string NowText();

}  // namespace plomb::service::registry
