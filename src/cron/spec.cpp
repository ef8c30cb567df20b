/*
 * Turns schedule text into schedules and works out their next times. Parser::Parse strips an
 * optional TZ= or CRON_TZ= zone, sends "@" descriptors to ParseDescriptor, and otherwise
 * normalizes the fields to six and turns each into a bit set of allowed values through GetField
 * and GetRange. ParseTime builds a spec from one clock time, either as a one-shot or weekly.
 * SpecSchedule::Next walks forward by month, day, hour, minute and second until every set matches,
 * restarting at the month whenever a unit wraps, and gives up after five years.
 * ConstantDelaySchedule adds a fixed delay of whole seconds.
 */
#include "cron/spec.h"

#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace plomb::cron {
namespace {

// The inclusive range of values a field accepts; every value stays below 64, so one bit per value
// fits in a std::uint64_t.
struct Bounds {
  std::uint64_t min;
  std::uint64_t max;
  // Lower-case three-letter names and their values, or empty.
  std::vector<std::pair<std::string_view, std::uint64_t>> names;
};

const Bounds kSeconds{0, 59, {}};
const Bounds kMinutes{0, 59, {}};
const Bounds kHours{0, 23, {}};
const Bounds kDom{1, 31, {}};
const Bounds kMonths{1, 12,
                     {{"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6},
                      {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}}};
const Bounds kDow{0, 6, {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6}}};

// These three arrays are parallel by field index (seconds through weekday): the bounds, the parse
// option that says whether the spec supplies that field, and the text used when it does not.
const std::array<const Bounds*, 6> kFieldBounds{&kSeconds, &kMinutes, &kHours, &kDom, &kMonths, &kDow};
const std::array<ParseOption, 6> kPlaces{OptSecond, OptMinute, OptHour, OptDom, OptMonth, OptDow};
const std::array<std::string_view, 6> kDefaults{"0", "0", "0", "*", "*", "*"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The fields as a list: [a b c].
std::string FieldList(const std::vector<std::string>& fields) { return fmt::format("[{}]", fmt::join(fields, " ")); }

// A value of 64 or more gives no bit, so it can never set a bit outside the word.
std::uint64_t Bit(std::uint64_t v) { return v < 64 ? std::uint64_t{1} << v : 0; }

// A decimal integer with an optional sign, in the words of the classic
// integer reader's errors.
Result<std::int64_t> Atoi(std::string_view s) {
  // Overflow is flagged before the multiply could wrap, but the loop keeps checking the remaining
  // characters so that a later non-digit still reports invalid syntax. The negative limit is one
  // larger: "-9223372036854775808" gives INT64_MIN, while "9223372036854775808" is out of range.
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Failf("strconv.Atoi: parsing \"{}\": invalid syntax", s);
  std::uint64_t v = 0;
  bool range = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Failf("strconv.Atoi: parsing \"{}\": invalid syntax", s);
    if (v > (UINT64_MAX - 9) / 10) range = true;
    if (!range) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  if (range || v > limit) return Failf("strconv.Atoi: parsing \"{}\": value out of range", s);
  if (neg) return v == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

Result<std::uint64_t> MustParseInt(std::string_view expr) {
  auto num = Atoi(expr);
  if (!num) return Failf("failed to parse int from {}: {}", expr, num.error().Message());
  // Negative values are rejected here, so a field such as "-1" fails with this message rather than
  // the range check.
  if (*num < 0) return Failf("negative number ({}) not allowed: {}", *num, expr);
  return static_cast<std::uint64_t>(*num);
}

// Names match case-insensitively and only in fields that have names: "MON" gives 1 in the weekday
// field, while "jan" in the hour field fails as a number.
Result<std::uint64_t> ParseIntOrName(std::string_view expr, const Bounds& r) {
  if (!r.names.empty()) {
    std::string lower(expr);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [name, value] : r.names) {
      if (name == lower) return value;
    }
  }
  return MustParseInt(expr);
}

std::uint64_t GetBits(std::uint64_t min, std::uint64_t max, std::uint64_t step) {
  std::uint64_t bits = 0;
  for (std::uint64_t i = min; i <= max && i < 64; i += step) bits |= Bit(i);
  return bits;
}

// The star bit marks a field as written with "*" or "?", which changes the day test in DayMatches.
std::uint64_t All(const Bounds& r) { return GetBits(r.min, r.max, 1) | kStarBit; }

Result<std::uint64_t> GetRange(std::string_view expr, const Bounds& r) {
  const std::vector<std::string_view> range_and_step = Split(expr, '/');
  const std::vector<std::string_view> low_and_high = Split(range_and_step[0], '-');
  const bool single = low_and_high.size() == 1;
  std::uint64_t start = 0, end = 0, step = 1, extra = 0;

  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    start = r.min;
    end = r.max;
    extra = kStarBit;
  } else {
    auto first = ParseIntOrName(low_and_high[0], r);
    if (!first) return tl::unexpected(first.error());
    start = *first;
    if (low_and_high.size() == 1) {
      end = start;
    } else if (low_and_high.size() == 2) {
      auto second = ParseIntOrName(low_and_high[1], r);
      if (!second) return tl::unexpected(second.error());
      end = *second;
    } else {
      return Failf("too many hyphens: {}", expr);
    }
  }

  if (range_and_step.size() == 2) {
    auto s = MustParseInt(range_and_step[1]);
    if (!s) return tl::unexpected(s.error());
    step = *s;
    // "N/step" runs from N to the end of the field.
    if (single) end = r.max;
    if (step > 1) extra = 0;
  } else if (range_and_step.size() > 2) {
    return Failf("too many slashes: {}", expr);
  }

  if (start < r.min) return Failf("beginning of range ({}) below minimum ({}): {}", start, r.min, expr);
  if (end > r.max) return Failf("end of range ({}) above maximum ({}): {}", end, r.max, expr);
  if (start > end) return Failf("beginning of range ({}) beyond end of range ({}): {}", start, end, expr);
  if (step == 0) return Failf("step of range should be a positive number: {}", expr);
  return GetBits(start, end, step) | extra;
}

Result<std::uint64_t> GetField(std::string_view field, const Bounds& r) {
  std::uint64_t bits = 0;
  // Comma parts are ORed together; empty parts are skipped, so "," yields no bits at all, a case
  // Next answers with a zero time.
  for (std::string_view piece : Split(field, ',')) {
    if (piece.empty()) continue;
    auto b = GetRange(piece, r);
    if (!b) return b;
    bits |= *b;
  }
  return bits;
}

// The spec must supply exactly the fields the options name; with one optional field the count may
// be one less. For example, with minute through weekday plus OptSecondOptional, min is 5 and max
// is 6, and a five-field spec gets "0" seconds put in front.
Result<std::vector<std::string>> NormalizeFields(std::vector<std::string> fields, ParseOption options) {
  int optionals = 0;
  if (options & OptSecondOptional) {
    options |= OptSecond;
    ++optionals;
  }
  if (options & OptDowOptional) {
    options |= OptDow;
    ++optionals;
  }
  if (optionals > 1) return Fail("multiple optionals may not be configured");

  int max = 0;
  for (ParseOption place : kPlaces) {
    if (options & place) ++max;
  }
  const int min = max - optionals;
  const int count = static_cast<int>(fields.size());
  if (count < min || count > max) {
    if (min == max) return Failf("expected exactly {} fields, found {}: {}", min, count, FieldList(fields));
    return Failf("expected {} to {} fields, found {}: {}", min, max, count, FieldList(fields));
  }
  if (min < max && count == min) {
    if (options & OptDowOptional) {
      fields.emplace_back(kDefaults[5]);
    } else {
      fields.insert(fields.begin(), std::string(kDefaults[0]));
    }
  }
  // Each supplied field fills its own place in order; places the options leave out keep the
  // defaults, so a parser without seconds always fires at second 0.
  std::vector<std::string> expanded(kDefaults.begin(), kDefaults.end());
  std::size_t n = 0;
  for (std::size_t i = 0; i < kPlaces.size(); ++i) {
    if (options & kPlaces[i]) expanded[i] = fields[n++];
  }
  return expanded;
}

std::shared_ptr<SpecSchedule> MakeSpec(std::uint64_t second, std::uint64_t minute, std::uint64_t hour,
                                       std::uint64_t dom, std::uint64_t month, std::uint64_t dow,
                                       const Location& loc) {
  auto s = std::make_shared<SpecSchedule>();
  s->Second = second;
  s->Minute = minute;
  s->Hour = hour;
  s->Dom = dom;
  s->Month = month;
  s->Dow = dow;
  s->Location = loc;
  return s;
}

Result<SchedulePtr> ParseDescriptor(std::string_view text, const Location& loc) {
  if (text == "@yearly" || text == "@annually") {
    // In @weekly, Dom carries the star bit and Dow does not, so DayMatches needs both to match and
    // the job runs only on Sundays at midnight.
    return MakeSpec(Bit(0), Bit(0), Bit(0), Bit(1), Bit(1), All(kDow), loc);
  }
  if (text == "@monthly") return MakeSpec(Bit(0), Bit(0), Bit(0), Bit(1), All(kMonths), All(kDow), loc);
  if (text == "@weekly") return MakeSpec(Bit(0), Bit(0), Bit(0), All(kDom), All(kMonths), Bit(0), loc);
  if (text == "@daily" || text == "@midnight") {
    return MakeSpec(Bit(0), Bit(0), Bit(0), All(kDom), All(kMonths), All(kDow), loc);
  }
  if (text == "@hourly") return MakeSpec(Bit(0), Bit(0), All(kHours), All(kDom), All(kMonths), All(kDow), loc);
  constexpr std::string_view kEvery = "@every ";
  if (text.substr(0, kEvery.size()) == kEvery) {
    auto d = ParseDuration(text.substr(kEvery.size()));
    if (!d) return Failf("failed to parse duration {}: {}", text, d.error().Message());
    // Every rounds the duration down to whole seconds, with a one-second floor.
    return std::make_shared<ConstantDelaySchedule>(Every(*d));
  }
  return Failf("unrecognized descriptor: {}", text);
}

}  // namespace

Parser NewParser(ParseOption options) { return Parser(options); }

Result<SchedulePtr> Parser::Parse(std::string_view spec) const {
  if (spec.empty()) return Fail("empty spec string");

  Location loc = Location::Local();
  if (spec.substr(0, 3) == "TZ=" || spec.substr(0, 8) == "CRON_TZ=") {
    // The zone name lies between the first '=' and the first blank, as in "TZ=UTC 0 5 * * *"; a
    // prefix with no blank after it is an error.
    const std::size_t blank = spec.find(' ');
    if (blank == std::string_view::npos) return Failf("missing blank after the time zone of: {}", spec);
    const std::size_t eq = spec.find('=');
    const std::string_view name = spec.substr(eq + 1, blank - eq - 1);
    auto loaded = Location::Load(name);
    if (!loaded) return Failf("provided bad location {}: {}", name, loaded.error().Message());
    loc = *loaded;
    spec = TrimSpace(spec.substr(blank));
  }

  // Descriptors are recognized only after the zone prefix is removed, so "TZ=UTC @daily" also
  // works.
  if (!spec.empty() && spec.front() == '@') {
    if (!(options_ & OptDescriptor)) return Failf("parser does not accept descriptors: {}", spec);
    return ParseDescriptor(spec, loc);
  }

  auto fields = NormalizeFields(SplitFields(spec), options_);
  if (!fields) return tl::unexpected(fields.error());
  std::array<std::uint64_t, 6> bits{};
  for (std::size_t i = 0; i < bits.size(); ++i) {
    auto b = GetField((*fields)[i], *kFieldBounds[i]);
    if (!b) return tl::unexpected(b.error());
    bits[i] = *b;
  }
  return MakeSpec(bits[0], bits[1], bits[2], bits[3], bits[4], bits[5], loc);
}

// dow is stored directly as the weekday bit mask: 2 means Monday, 2|32 means Monday and Friday. A
// nonzero mask gives Dom the star bit, so the day test needs both the weekday and the day of month
// to match, which makes it weekly. Mask 0 instead pins year, month and day and sets At, which Next
// answers directly.
Result<SchedulePtr> Parser::ParseTime(const Time& t, std::int64_t dow) const {
  const absl::CivilSecond c = t.Civil();
  auto s = MakeSpec(Bit(static_cast<std::uint64_t>(c.second())), Bit(static_cast<std::uint64_t>(c.minute())),
                    Bit(static_cast<std::uint64_t>(c.hour())), 0, 0, static_cast<std::uint64_t>(dow),
                    Location::Local());
  if (dow == 0) {
    s->Dom = Bit(static_cast<std::uint64_t>(c.day()));
    s->Month = Bit(static_cast<std::uint64_t>(c.month()));
    s->Year = c.year();
    if (t.Loc().IsLocal()) {
      // A local time value already names one instant, also inside a
      // repeated hour: its whole second.
      s->At = absl::FromUnixSeconds(absl::ToUnixSeconds(t.Instant()));
    } else {
      // The clock time is read in the time's own zone and placed in the local
      // zone; of two instants with that local time the first one counts, and
      // a skipped one fires when the clocks jump over it.
      const absl::TimeZone::TimeInfo info = s->Location.Zone().At(c);
      s->At = info.kind == absl::TimeZone::TimeInfo::SKIPPED ? info.trans : info.pre;
    }
  } else {
    s->Dom = All(kDom);
    s->Month = All(kMonths);
  }
  return SchedulePtr(s);
}

// A Year of 0 matches any year. For schedules in the local zone, a special date, found by the
// instant of that day's local midnight, replaces the real weekday. If either field was written
// with a star, both fields must match; otherwise either one is enough. So "0 0 1 * MON" fires on
// the 1st and on every Monday, while "0 0 * * MON" fires on Mondays only.
bool SpecSchedule::DayMatches(const Time& t) const {
  const absl::CivilSecond c = t.Civil();
  const bool dom_match = (Bit(static_cast<std::uint64_t>(c.day())) & Dom) != 0;
  if (Year > 0 && c.year() != Year) return false;
  int weekday = t.Weekday();
  if (specDow_ && Location.IsLocal()) {
    const cron::Location local = cron::Location::Local();
    const absl::Time midnight = ResolveLocal(absl::CivilSecond(absl::CivilDay(c)), local.Zone());
    auto it = specDow_->find(midnight);
    if (it != specDow_->end()) weekday = it->second;
  }
  const bool dow_match = weekday >= 0 && (Bit(static_cast<std::uint64_t>(weekday)) & Dow) != 0;
  if ((Dom & kStarBit) || (Dow & kStarBit)) return dom_match && dow_match;
  return dom_match || dow_match;
}

Time SpecSchedule::Next(const Time& in) const {
  // Search from the next whole second strictly after the given time.
  const Time start = in.Add(absl::Seconds(1) - absl::Nanoseconds(in.Nanosecond()));
  // A one-shot whose instant lies before the next whole second, or more than five years ahead, has
  // no next time.
  if (At) {
    if (*At < start.Instant()) return Time();
    if (absl::ToCivilYear(*At, Location.Zone()).year() > start.Year() + 5) return Time();
    return Time(*At, in.Loc());
  }

  // A field without any value (a list of empty parts such as ",") never
  // matches: answer at once instead of walking five years second by second.
  {
    // Day checks: days never match if both day fields are empty, or if one is empty while the
    // other carries the star bit and so must match too.
    auto empty = [](std::uint64_t bits) { return (bits & ~kStarBit) == 0; };
    const bool dom_empty = empty(Dom), dow_empty = empty(Dow);
    const bool days_never = (dom_empty && dow_empty) || (dom_empty && (Dow & kStarBit) != 0) ||
                            (dow_empty && (Dom & kStarBit) != 0);
    if (empty(Second) || empty(Minute) || empty(Hour) || empty(Month) || days_never) return Time();
  }

  const cron::Location orig = in.Loc();
  cron::Location loc = Location;
  Time t = in;
  // A schedule in the local zone follows the zone of the given time; any other schedule searches
  // in its own zone and converts back at the end.
  if (Location.IsLocal()) {
    loc = in.Loc();
  } else {
    t = t.In(Location);
  }
  // Moves to the next whole second: 08:00:00.5 and 08:00:00 both become 08:00:01.
  t = t.Add(absl::Seconds(1) - absl::Nanoseconds(t.Nanosecond()));

  // The first time any unit has to advance, every smaller unit is reset to its lowest value; after
  // that, the smaller units are already at their lowest.
  bool added = false;
  const std::int64_t year_limit = t.Year() + 5;

wrap:
  if (t.Year() > year_limit) return Time();

  while ((Bit(static_cast<std::uint64_t>(t.Month())) & Month) == 0) {
    if (!added) {
      added = true;
      t = Time::Date(t.Year(), t.Month(), 1, 0, 0, 0, 0, loc);
    }
    t = t.AddDate(0, 1, 0);
    // Wrapping to January means the year changed, so the year limit and every field are checked
    // again.
    if (t.Month() == 1) goto wrap;
  }

  while (!DayMatches(t)) {
    if (!added) {
      added = true;
      t = Time::Date(t.Year(), t.Month(), t.Day(), 0, 0, 0, 0, loc);
    }
    t = t.AddDate(0, 0, 1);
    // A daylight-saving change at midnight can move the clock time off 00.
    const int hour = t.Hour();
    // For example, 23:00 is moved forward one hour to midnight, and 01:00 is moved back one hour.
    if (hour != 0) t = t.Add(absl::Hours(hour > 12 ? 24 - hour : -hour));
    // The first of a month means the month changed, so the month test must run again.
    if (t.Day() == 1) goto wrap;
  }

  while ((Bit(static_cast<std::uint64_t>(t.Hour())) & Hour) == 0) {
    if (!added) {
      added = true;
      t = Time::Date(t.Year(), t.Month(), t.Day(), t.Hour(), 0, 0, 0, loc);
    }
    t = t.Add(absl::Hours(1));
    if (t.Hour() == 0) goto wrap;
  }

  while ((Bit(static_cast<std::uint64_t>(t.Minute())) & Minute) == 0) {
    if (!added) {
      added = true;
      t = t.Truncate(absl::Minutes(1));
    }
    t = t.Add(absl::Minutes(1));
    if (t.Minute() == 0) goto wrap;
  }

  while ((Bit(static_cast<std::uint64_t>(t.Second())) & Second) == 0) {
    if (!added) {
      added = true;
      t = t.Truncate(absl::Seconds(1));
    }
    t = t.Add(absl::Seconds(1));
    if (t.Second() == 0) goto wrap;
  }

  return t.In(orig);
}

// Drops the fraction of the given time: 08:00:00.7 with a 5-second delay gives 08:00:05.
Time ConstantDelaySchedule::Next(const Time& t) const {
  return t.Add(Delay - absl::Nanoseconds(t.Nanosecond()));
}

ConstantDelaySchedule Every(absl::Duration duration) {
  if (duration < absl::Seconds(1)) duration = absl::Seconds(1);
  return ConstantDelaySchedule(absl::Trunc(duration, absl::Seconds(1)));
}

}  // namespace plomb::cron
