#pragma once
// Time values for the scheduler: an instant plus the zone in which its
// calendar fields are read. Zone arithmetic comes from Abseil; this layer
// adds what schedules rely on and Abseil does differently: the identity of
// the process's local zone (a zone loaded by name is never "the local zone",
// even with the same rules), the way a local date and clock time that is
// skipped or repeated by a daylight-saving change resolves to one instant,
// the zone names accepted by name, and durations written with units.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <absl/time/civil_time.h>
#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "platform/base/error.h"

namespace plomb::cron {

class Location {
 public:
  // UTC.
  Location();

  // The process's local zone (TZ, else /etc/localtime), read once.
  static Location Local();
  static Location UTC();
  // A zone with a fixed offset east of UTC, named as given.
  static Location Fixed(std::string name, int offset_seconds);
  // "" and "UTC" give UTC, "Local" the local zone, other names come from the
  // zone database (such as "Asia/Shanghai"); file paths are refused.
  static Result<Location> Load(std::string_view name);

  const absl::TimeZone& Zone() const { return zone_; }
  bool IsLocal() const { return local_; }
  // Made by Fixed: its name is also its abbreviation.
  bool IsFixed() const { return fixed_; }
  const std::string& Name() const { return name_; }

  friend bool operator==(const Location& a, const Location& b) {
    return a.local_ == b.local_ && a.zone_ == b.zone_;
  }

 private:
  Location(absl::TimeZone zone, std::string name, bool local)
      : zone_(zone), name_(std::move(name)), local_(local) {}
  absl::TimeZone zone_;
  std::string name_;
  bool local_ = false;
  bool fixed_ = false;
};

// Resolves a local date and clock time (normalised the calendar way, so
// month 13 or day 32 carry over) to an instant. A time that a daylight-saving
// change skips or repeats gets the instant of the offset in force at the
// local time read as UTC, corrected once; this is the classic resolution that
// schedule searches are written against (one side of the change is chosen by
// where the zone lies, and the search corrects the hour it gets).
absl::Time ResolveLocal(const absl::CivilSecond& civil, const absl::TimeZone& zone);

class Time {
 public:
  // The zero time: the first instant of year 1, UTC. Stands for "no time".
  Time();
  Time(absl::Time instant, Location loc) : instant_(instant), loc_(std::move(loc)) {}

  static Time Now(const Location& loc);
  // The instant of that local date and time in loc (see ResolveLocal).
  static Time Date(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                   std::int64_t minute, std::int64_t second, std::int64_t nanosecond, const Location& loc);

  absl::Time Instant() const { return instant_; }
  const Location& Loc() const { return loc_; }
  bool IsZero() const;

  Time In(const Location& loc) const { return Time(instant_, loc); }
  absl::CivilSecond Civil() const { return absl::ToCivilSecond(instant_, loc_.Zone()); }
  std::int64_t Year() const { return Civil().year(); }
  int Month() const { return Civil().month(); }
  int Day() const { return Civil().day(); }
  int Hour() const { return Civil().hour(); }
  int Minute() const { return Civil().minute(); }
  int Second() const { return Civil().second(); }
  // 0 Sunday to 6 Saturday.
  int Weekday() const;
  // Nanoseconds within the second.
  std::int64_t Nanosecond() const;
  std::int64_t Unix() const { return absl::ToUnixSeconds(instant_); }

  Time Add(absl::Duration d) const { return Time(instant_ + d, loc_); }
  // The same clock time that many years, months and days later (normalised).
  Time AddDate(std::int64_t years, std::int64_t months, std::int64_t days) const;
  // Rounds down to a multiple of d counted from the zero time.
  Time Truncate(absl::Duration d) const;

  bool Before(const Time& o) const { return instant_ < o.instant_; }
  bool After(const Time& o) const { return instant_ > o.instant_; }
  // Same instant, whatever the zones.
  bool Equal(const Time& o) const { return instant_ == o.instant_; }
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }

  // 2024-05-01T08:00:00+08:00; "Z" for a zero offset; no fraction.
  std::string RFC3339() const;
  // 2024-05-01 08:00:00.25 +0800 CST: fraction without trailing zeros.
  std::string String() const;

 private:
  absl::Time instant_;
  Location loc_;
};

// Reads a duration written with units: an optional sign, then one or more
// decimal numbers with an optional fraction, each followed by one of ns, us,
// µs, ms, s, m, h (such as 1h30m, 1.5h, -90s); a lone "0" is zero.
Result<absl::Duration> ParseDuration(std::string_view text);

}  // namespace plomb::cron
