/*
 * Checks a uid character by character against the stream id form.
 */
#include "service/registry/stream_id.h"

namespace plomb::service::registry {

bool IsStreamID(std::string_view uid) {
  // 47 characters; after the dash only lower-case hex passes, so upper-case letters fail.
  if (uid.size() != 14 + 1 + 32) return false;
  for (size_t i = 0; i < uid.size(); ++i) {
    const char c = uid[i];
    if (i < 14) {
      if (c < '0' || c > '9') return false;
    } else if (i == 14) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace plomb::service::registry
