// Arbitrary bytes as a recording's playlist: no crash, no hang; one segment
// per media line, each with a positive duration; the clip is the shortest
// run of newest segments that covers the asked seconds. The same bytes as a
// log text: no password of a URL survives the redaction.

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "service/recorder/playlist.h"
#include "service/recorder/redact.h"

namespace {

// Set once by LLVMFuzzerInitialize; every input overwrites the same file, and the exit handler
// removes both the file and the directory.
std::string g_dir;
std::string g_file;

void Fail(const char* what, std::string_view text) {
  // The length is passed because the view is not NUL-terminated.
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// Every "scheme://user:password@" left in redacted text shows "***".
void CheckRedacted(std::string_view in, std::string_view out) {
  size_t pos = 0;
  while ((pos = out.find("://", pos)) != std::string_view::npos) {
    size_t auth = pos + 3;
    size_t end = out.find_first_of("/?# \t\n", auth);
    if (end == std::string_view::npos) end = out.size();
    std::string_view authority = out.substr(auth, end - auth);
    size_t at = authority.rfind('@');
    size_t colon = authority.find(':');
    // When there is no colon, colon is npos, so colon < at is false and the authority is skipped.
    if (at != std::string_view::npos && colon < at && authority.substr(colon + 1, at - colon - 1) != "***") {
      std::fprintf(stderr, "input:  \"%.*s\"\n", static_cast<int>(in.size()), in.data());
      Fail("password left in redacted text", out);
    }
    // Resuming just past this "://" lets a second "://" inside the same authority be checked on
    // its own.
    pos = auth;
  }
}

// Counts the lines that are still non-empty and do not start with '#' after one trailing '\r' is
// dropped. For "a\n#x\n\r\nb" it returns 2. A final line without '\n' is still read, and the empty
// piece after a trailing '\n' is not counted.
size_t MediaLines(std::string_view text) {
  size_t n = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] != '#') ++n;
    if (end == text.size()) break;
    pos = end + 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plomb::log::SetLevel(plomb::log::Level::Fatal);
  char tmpl[] = "/tmp/fuzz_playlist.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  g_dir = tmpl;
  g_file = g_dir + "/index.m3u8";
  // The lambda captures nothing, so it reaches the globals, which still exist at exit.
  std::atexit([] {
    unlink(g_file.c_str());
    rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string redacted = plomb::service::recorder::RedactUrls(text);
  CheckRedacted(text, redacted);
  if (text.find("://") == std::string_view::npos && redacted != text) Fail("text without a URL changed", text);

  // The playlist reader takes a path, so the bytes go to disk first. "wb" truncates whatever the
  // previous input left.
  FILE* f = std::fopen(g_file.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  auto segments = plomb::service::recorder::ReadPlaylist(g_file, "/rec/uid");
  if (!segments) Fail("a readable playlist failed", segments.error().What());
  if (segments->size() != MediaLines(text)) Fail("segments lost or invented", text);
  for (const auto& s : *segments) {
    if (!(s.seconds > 0)) Fail("segment without a positive duration", s.path);
    if (s.path.empty()) Fail("segment without a path", text);
  }

  // Clip lengths from the first byte, and the edge cases.
  const int32_t asks[] = {size > 0 ? static_cast<int32_t>(data[0]) : 1, 1, 0, -5, INT32_MAX};
  for (int32_t seconds : asks) {
    auto pick = plomb::service::recorder::PickNewest(*segments, seconds);
    if (seconds <= 0 || segments->empty()) {
      if (pick) Fail("a clip of nothing", text);
      continue;
    }
    if (!pick) Fail("no clip from segments", pick.error().What());
    size_t n = pick->size();
    if (n == 0 || n > segments->size()) Fail("clip size out of range", text);
    // first is the index in the playlist of the clip's oldest segment.
    size_t first = segments->size() - n;
    double total = 0;
    for (size_t i = 0; i < n; ++i)
      if ((*pick)[i] != (*segments)[first + i].path) Fail("clip is not the newest segments in order", text);
    // Summed newest first, as the clip is chosen, so rounding agrees.
    double without_oldest = 0;
    // Walks from newest to oldest. without_oldest is captured just before the clip's oldest
    // segment is added. For durations 2,3,4 and 5 seconds asked, the clip is 3,4: total becomes 4,
    // then without_oldest is 4 and total 7, so 7 >= 5 and 4 < 5 both hold.
    for (size_t i = segments->size(); i > first; --i) {
      if (i - 1 == first) without_oldest = total;
      total += (*segments)[i - 1].seconds;
    }
    // A shortfall is allowed only when the clip already holds every segment.
    if (first > 0 && total < seconds) Fail("clip shorter than asked", text);
    if (n > 1 && without_oldest >= seconds) Fail("clip longer than needed", text);
  }
  return 0;
}
