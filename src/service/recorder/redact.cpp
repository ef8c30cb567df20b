#include "service/recorder/redact.h"

namespace plomb::service::recorder {

std::string RedactUrls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t auth = scheme + 3;
    // The authority ends at the first '/', '?', '#' or blank.
    size_t end = text.find_first_of("/?# \t\n", auth);
    if (end == std::string_view::npos) end = text.size();
    // A URL glued to the next one ("http://a,rtsp://u:p@b") ends where the
    // next one's "://" starts, so the next one is still found and redacted.
    if (size_t next = text.find("://", auth); next < end) end = next;
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    size_t colon = text.find(':', auth);
    out.append(text.substr(pos, auth - pos));
    if (at != std::string_view::npos && at >= auth && at < end && colon < at) {
      out.append(text.substr(auth, colon + 1 - auth));
      out.append("***");
      out.append(text.substr(at, end - at));
    } else {
      out.append(text.substr(auth, end - auth));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace plomb::service::recorder
