/*
 * Formats a Unix time, or now, with Abseil in the local time zone, both through the same format
 * string.
 */
#include "service/registry/time_text.h"

#include <absl/time/clock.h>
#include <absl/time/time.h>

namespace plomb::service::registry {

std::string LocalTimeText(int64_t unix_seconds) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S %z %Z", absl::FromUnixSeconds(unix_seconds), absl::LocalTimeZone());
}

std::string NowText() {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S %z %Z", absl::Now(), absl::LocalTimeZone());
}

}  // namespace plomb::service::registry
