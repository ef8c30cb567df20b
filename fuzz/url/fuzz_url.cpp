// Arbitrary bytes as a source URL: no crash, and the redacted form of a URL
// with a password parses to the masked password.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto u = plomb::url::Parse(raw);
  std::string redacted = plomb::url::Redact(raw);
  if (u) {
    (void)u->Hostname();
    (void)u->Port();
    // The redacted text still parses, and its password is the mask.
    if (u->password) {
      auto r = plomb::url::Parse(redacted);
      if (!r || !r->password || *r->password != "***") std::abort();
    }
  } else if (u.error().What().empty()) {
    std::abort();
  }
  return 0;
}
