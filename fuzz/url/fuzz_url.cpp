// Arbitrary bytes as a source URL: no crash, and redaction never lets a
// parsed password through.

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
    // A password of a few characters may occur elsewhere in the text by
    // chance; a long, distinctive one must be gone.
    if (u->password && u->password->size() >= 12 && u->password->find_first_of("%/ ") == std::string::npos &&
        raw.find("@") != std::string_view::npos && redacted.find(*u->password + "@") != std::string::npos) {
      std::abort();
    }
  } else if (u.error().What().empty()) {
    std::abort();
  }
  return 0;
}
