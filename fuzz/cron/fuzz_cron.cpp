// Arbitrary bytes as a schedule spec, a duration and a special date: no
// crash, no hang; a spec that parses yields a next time.

#include <cstdint>
#include <string>

#include "cron/cron.h"
#include "cron/spec.h"
#include "cron/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const plomb::cron::Parser parser = plomb::cron::NewParser(plomb::cron::kSecondsOptions);
  if (auto s = parser.Parse(text)) {
    (void)(*s)->Next(plomb::cron::Time(absl::FromUnixSeconds(1700000000), plomb::cron::Location::UTC()));
  }
  (void)plomb::cron::ParseDuration(text);
  (void)plomb::cron::ParseSpecDate(text);
  return 0;
}
