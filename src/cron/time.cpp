/*
 * Implements the zone and instant types of the scheduler on top of Abseil, plus a duration parser.
 * A Time pairs an absl::Time with a Location, and every calendar read goes through the Location's
 * zone. Date and AddDate both go through ResolveLocal, so a local time that a daylight-saving
 * change skips or repeats resolves the same way everywhere. ParseDuration adds each
 * number-and-unit pair of the text into an unsigned nanosecond total, capped at 2^63, then applies
 * the sign.
 */
#include "cron/time.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace plomb::cron {
namespace {

// The zero Time; IsZero compares against it, and Truncate counts its multiples from it.
const absl::Time kZeroInstant = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
// Subtracting this from a CivilSecond gives the seconds of that clock time read as if it were UTC.
const absl::CivilSecond kUnixEpoch(1970, 1, 1, 0, 0, 0);

// Offset east of UTC in seconds as sign, hours and minutes; for example -19800 gives "-05:30" with
// colon and "-0530" without.
std::string FormatOffset(int offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  int abs = offset < 0 ? -offset : offset;
  if (colon) return fmt::format("{}{:02}:{:02}", sign, abs / 3600, abs / 60 % 60);
  return fmt::format("{}{:02}{:02}", sign, abs / 3600, abs / 60 % 60);
}

}  // namespace

Location::Location() : zone_(absl::UTCTimeZone()), name_("UTC"), local_(false) {}

Location Location::Local() {
  // Built on first use and then shared, so every Local() compares equal to every other through the
  // local flag.
  static const Location local(absl::LocalTimeZone(), "Local", true);
  return local;
}

Location Location::UTC() { return Location(); }

Location Location::Fixed(std::string name, int offset_seconds) {
  Location loc(absl::FixedTimeZone(offset_seconds), std::move(name), false);
  loc.fixed_ = true;
  return loc;
}

// UTC and Local come back before any check, so "" and "Local" never reach the zone database.
Result<Location> Location::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  // Only names of the zone database: no file paths, and none of the special
  // forms that the zone library itself would accept.
  if (name.front() == '/' || name.front() == '\\' || name.find("..") != std::string_view::npos ||
      name.find(':') != std::string_view::npos || name == "localtime" || name.substr(0, 6) == "Fixed/") {
    return Fail("time: invalid location name");
  }
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(std::string(name), &zone)) {
    return Failf("unknown time zone {}", name);
  }
  return Location(zone, std::string(name), false);
}

// Reads civil as UTC seconds, takes the offset at that instant, then takes the offset again one
// correction later and subtracts it. In a UTC+8 zone, 08:00 gives first = second = 28800, so the
// result is 00:00 UTC.
absl::Time ResolveLocal(const absl::CivilSecond& civil, const absl::TimeZone& zone) {
  const std::int64_t unix = civil - kUnixEpoch;
  const int first = zone.At(absl::FromUnixSeconds(unix)).offset;
  const int second = zone.At(absl::FromUnixSeconds(unix - first)).offset;
  return absl::FromUnixSeconds(unix - second);
}

Time::Time() : instant_(kZeroInstant), loc_() {}

Time Time::Now(const Location& loc) { return Time(absl::Now(), loc); }

Time Time::Date(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
                std::int64_t second, std::int64_t nanosecond, const Location& loc) {
  // Folds whole seconds out of nanosecond into the seconds field; -1 ns gives carry -1 and nanos
  // 999999999, and 2500000000 gives carry 2 and nanos 500000000.
  std::int64_t carry = nanosecond / 1000000000;
  std::int64_t nanos = nanosecond % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --carry;
  }
  // CivilSecond normalises any field out of range before the zone resolves it.
  absl::CivilSecond civil(year, month, day, hour, minute, second + carry);
  return Time(ResolveLocal(civil, loc.Zone()) + absl::Nanoseconds(nanos), loc);
}

bool Time::IsZero() const { return instant_ == kZeroInstant; }

int Time::Weekday() const {
  // absl counts from Monday = 0.
  return (static_cast<int>(absl::GetWeekday(absl::CivilDay(Civil()))) + 1) % 7;
}

std::int64_t Time::Nanosecond() const {
  // Abseil rounds toward the infinite past here, so the difference stays in [0, 1e9) even before
  // 1970.
  const absl::Time whole = absl::FromUnixSeconds(absl::ToUnixSeconds(instant_));
  return absl::ToInt64Nanoseconds(instant_ - whole);
}

Time Time::AddDate(std::int64_t years, std::int64_t months, std::int64_t days) const {
  const absl::CivilSecond c = Civil();
  // Re-resolved through Date, so Jan 31 plus one month in 2023 becomes Feb 31, which normalises to
  // Mar 3.
  return Date(c.year() + years, c.month() + months, c.day() + days, c.hour(), c.minute(), c.second(), Nanosecond(),
              loc_);
}

Time Time::Truncate(absl::Duration d) const {
  // A zero or negative step leaves the time unchanged.
  if (d <= absl::ZeroDuration()) return *this;
  return Time(kZeroInstant + absl::Floor(instant_ - kZeroInstant, d), loc_);
}

std::string Time::RFC3339() const {
  const absl::TimeZone::CivilInfo info = loc_.Zone().At(instant_);
  const absl::CivilSecond& c = info.cs;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year(), c.month(), c.day(), c.hour(),
                                c.minute(), c.second());
  // Any zero offset prints "Z", even in a zone that is not UTC.
  out += info.offset == 0 ? std::string("Z") : FormatOffset(info.offset, true);
  return out;
}

std::string Time::String() const {
  const absl::TimeZone::CivilInfo info = loc_.Zone().At(instant_);
  const absl::CivilSecond& c = info.cs;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year(), c.month(), c.day(), c.hour(),
                                c.minute(), c.second());
  std::int64_t nanos = absl::ToInt64Nanoseconds(info.subsecond);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    // Strips trailing zeros, so 250000000 ns prints as ".25".
    frac.erase(frac.find_last_not_of('0') + 1);
    out.append(".").append(frac);
  }
  // A Fixed zone prints its given name, since a fixed zone from Abseil has no abbreviation of its
  // own.
  const std::string abbr = loc_.IsFixed() ? loc_.Name() : std::string(info.zone_abbr);
  return fmt::format("{} {} {}", out, FormatOffset(info.offset, false), abbr);
}

namespace {

std::string Quote(std::string_view s) { return fmt::format("\"{}\"", s); }

// Reads leading decimal digits; false on overflow.
bool LeadingInt(std::string_view& s, std::uint64_t& value) {
  std::size_t i = 0;
  value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Allows a value of exactly 2^63, the magnitude of INT64_MIN, so a negative duration can reach
    // the minimum.
    if (value > (std::uint64_t{1} << 63) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (value > (std::uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading digits as a fraction: value / scale; digits past the
// precision are dropped.
void LeadingFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  std::size_t i = 0;
  value = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // After overflow the remaining digits are still consumed but ignored, and scale counts only
    // the digits that were kept.
    if (overflow) continue;
    if (value > (std::uint64_t{1} << 63) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t next = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (next > (std::uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitNanos(std::string_view unit, std::uint64_t& nanos) {
  if (unit == "ns") nanos = 1;
  else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") nanos = 1000;
  else if (unit == "ms") nanos = 1000000;
  else if (unit == "s") nanos = 1000000000;
  else if (unit == "m") nanos = 60ull * 1000000000;
  else if (unit == "h") nanos = 3600ull * 1000000000;
  else return false;
  return true;
}

}  // namespace

Result<absl::Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  const auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is stripped first, so "-0" and "+0" are zero too; a lone sign is invalid.
  if (s == "0") return absl::ZeroDuration();
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Rejects a number with no digits on either side of the point, such as ".s".
    if (!pre && !post) return invalid();
    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
    // A number with no unit after it, such as "10", fails here.
    if (i == 0) return Fail("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (!UnitNanos(unit_text, unit)) {
      return Fail("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h": v = 3600e9, f = 5, scale = 10, so 5 * 360e9 is added and the total is 5400e9
      // ns.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) {
    // Only the negative side may use the full 2^63, which becomes INT64_MIN.
    if (total == kLimit) return absl::Nanoseconds(INT64_MIN);
    return -absl::Nanoseconds(static_cast<std::int64_t>(total));
  }
  // A positive total must fit in int64, so 2^63 itself is refused.
  if (total > kLimit - 1) return invalid();
  return absl::Nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace plomb::cron
