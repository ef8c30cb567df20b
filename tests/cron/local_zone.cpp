// The tests read local times in America/New_York, a zone with daylight
// saving, whatever the machine's zone. The scheduler reads the local zone
// once, at first use, which is after static initialisation.
#include <cstdlib>

namespace {
const bool kLocalZoneSet = [] { return setenv("TZ", "America/New_York", 1) == 0; }();
}  // namespace
