#pragma once

#include <string>
#include <string_view>

#include <absl/time/time.h>
#include <gtest/gtest.h>

#include "cron/time.h"

namespace plomb::cron::testing {

inline Location NewYork() { return *Location::Load("America/New_York"); }

// A time from RFC 3339 text such as "2012-03-11T01:00:00-05:00" (fraction
// allowed), kept in loc; "" gives the zero time.
inline Time At(std::string_view text, const Location& loc = Location::Local()) {
  if (text.empty()) return Time();
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, std::string(text), &t, &err)) {
    ADD_FAILURE() << "bad time in test: " << text << ": " << err;
  }
  return Time(t, loc);
}

}  // namespace plomb::cron::testing

namespace plomb::cron {
inline void PrintTo(const Time& t, std::ostream* os) { *os << (t.IsZero() ? "zero time" : t.String()); }
}  // namespace plomb::cron
