#pragma once
// Names for recordings and viewers.

#include <string>

namespace plomb::service::tools {

// A random version-4 UUID as 32 lower-case hexadecimal digits without
// hyphens, drawn from the system's cryptographic random source. Ends the
// process when that source fails.
std::string UUID();

// A unique, time-ordered id: the host's local time as 14 digits
// (YYYYMMDDhhmmss), "-", and a UUID(); 47 characters. Ids made in later
// seconds sort after earlier ones.
std::string StreamID();

}  // namespace plomb::service::tools
