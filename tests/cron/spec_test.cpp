#include "cron/spec.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace plomb::cron {
namespace {

using testing::At;

std::uint64_t Bits(std::initializer_list<int> values) {
  std::uint64_t b = 0;
  for (int v : values) b |= std::uint64_t{1} << v;
  return b;
}

TEST(ParseTest, RefusesBadSpecsWithTheirMessages) {
  struct Case {
    ParseOption options;
    const char* spec;
    const char* error;
  };
  const Case cases[] = {
      {kSecondsOptions, "", "empty spec string"},
      {kSecondsOptions, "0 */0 * * * *", "step of range should be a positive number: */0"},
      {kSecondsOptions, "0 1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {kSecondsOptions, "0 1/2/3 * * * *", "too many slashes: 1/2/3"},
      {kSecondsOptions, "0 0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {kSecondsOptions, "0 0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {kSecondsOptions, "0 0 5-3 * * *", "beginning of range (5) beyond end of range (3): 5-3"},
      {kSecondsOptions, "0 */-5 * * * *", "negative number (-5) not allowed: -5"},
      {kSecondsOptions, "0 0 0 1 January *",
       "failed to parse int from January: strconv.Atoi: parsing \"January\": invalid syntax"},
      {kSecondsOptions, "0 0 * * *", "expected exactly 6 fields, found 5: [0 0 * * *]"},
      {kStandardOptions, "0 0 0 * * *", "expected exactly 5 fields, found 6: [0 0 0 * * *]"},
      {kStandardOptions | OptSecondOptional, "1 2 3", "expected 5 to 6 fields, found 3: [1 2 3]"},
      {kStandardOptions | OptSecondOptional | OptDowOptional, "* * * * *",
       "multiple optionals may not be configured"},
      {kSecondsOptions, "TZ=Mars/Olympus 0 0 8 * * *",
       "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {kSecondsOptions, "@every 1x",
       "failed to parse duration @every 1x: time: unknown unit \"x\" in duration \"1x\""},
      {kSecondsOptions, "@fortnightly", "unrecognized descriptor: @fortnightly"},
      {OptMinute | OptHour | OptDom | OptMonth | OptDow, "@daily", "parser does not accept descriptors: @daily"},
  };
  for (const auto& c : cases) {
    auto s = NewParser(c.options).Parse(c.spec);
    ASSERT_FALSE(s) << c.spec;
    EXPECT_EQ(s.error().What(), c.error);
  }
  // A zone prefix without a blank after the zone name is refused too.
  EXPECT_FALSE(NewParser(kSecondsOptions).Parse("TZ=Asia/Shanghai"));
}

TEST(ParseTest, FieldsBecomeBitSetsWithTheStarMarker) {
  struct Case {
    const char* spec;
    std::uint64_t SpecSchedule::*field;
    std::uint64_t want;
  };
  const std::uint64_t all_dow = Bits({0, 1, 2, 3, 4, 5, 6});
  const std::uint64_t all_dom = Bits({1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31});
  const Case cases[] = {
      {"0 5/15 * * * *", &SpecSchedule::Minute, Bits({5, 20, 35, 50})},
      {"0 0 * * * *", &SpecSchedule::Hour, Bits({0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}) |
                                               kStarBit},
      {"0 0 0 ? * *", &SpecSchedule::Dom, all_dom | kStarBit},
      {"0 0 0 */1 * *", &SpecSchedule::Dom, all_dom | kStarBit},
      {"0 0 0 */2 * *", &SpecSchedule::Dom, Bits({1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31})},
      {"0 0 0 * * *-3", &SpecSchedule::Dow, all_dow | kStarBit},
      {"0 0 0 * * mon-FRI", &SpecSchedule::Dow, Bits({1, 2, 3, 4, 5})},
      {"0 0 0 * JAN,Jan,jan *", &SpecSchedule::Month, Bits({1})},
      {"0 0 0 * 3-5,11 *", &SpecSchedule::Month, Bits({3, 4, 5, 11})},
      {"0 ,, * * * *", &SpecSchedule::Minute, 0},
      {"0 0 0 * * 1/2", &SpecSchedule::Dow, Bits({1, 3, 5})},
      {"@weekly", &SpecSchedule::Dow, Bits({0})},
      {"@hourly", &SpecSchedule::Minute, Bits({0})},
      {"@monthly", &SpecSchedule::Dom, Bits({1})},
  };
  for (const auto& c : cases) {
    auto s = NewParser(kSecondsOptions).Parse(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().What();
    auto* spec = dynamic_cast<SpecSchedule*>(s->get());
    ASSERT_NE(spec, nullptr) << c.spec;
    EXPECT_EQ(spec->*c.field, c.want) << c.spec;
    EXPECT_TRUE(spec->Location.IsLocal()) << c.spec;
    EXPECT_EQ(spec->Year, 0);
  }
  // Without the seconds field, specs run at second 0; an optional seconds
  // field may be left out.
  auto five = NewParser(kStandardOptions).Parse("30 8 * * mon-fri");
  ASSERT_TRUE(five);
  EXPECT_EQ(dynamic_cast<SpecSchedule*>(five->get())->Second, Bits({0}));
  auto optional = NewParser(kStandardOptions | OptSecondOptional).Parse("30 8 * * *");
  ASSERT_TRUE(optional);
  EXPECT_EQ(dynamic_cast<SpecSchedule*>(optional->get())->Minute, Bits({30}));
}

TEST(ParseTest, EveryRoundsToWholeSecondsOfAtLeastOne) {
  EXPECT_EQ(Every(absl::ZeroDuration()).Delay, absl::Seconds(1));
  EXPECT_EQ(Every(absl::Minutes(-5)).Delay, absl::Seconds(1));
  EXPECT_EQ(Every(absl::Milliseconds(1500)).Delay, absl::Seconds(1));
  EXPECT_EQ(Every(absl::Milliseconds(90500)).Delay, absl::Seconds(90));
}

// Next times of spec texts; "from" and "want" are instants, from is read in
// the local zone (America/New_York) unless the schedule text names a zone.
TEST(NextTest, FindsTheNextTimeOfSpecs) {
  struct Case {
    ParseOption options;
    const char* spec;
    const char* from;
    const char* want;  // "" for the zero time
  };
  const Case cases[] = {
      // Weekdays at 08:30, with and without the seconds field.
      {kSecondsOptions, "0 30 8 * * mon-fri", "2024-05-03T08:30:00-04:00", "2024-05-06T08:30:00-04:00"},
      {kSecondsOptions, "0 30 8 * * mon-fri", "2024-05-06T08:00:00-04:00", "2024-05-06T08:30:00-04:00"},
      {kStandardOptions, "30 8 * * mon-fri", "2024-05-04T09:00:00-04:00", "2024-05-06T08:30:00-04:00"},
      // A field of empty list parts never matches: the zero time at once.
      {kSecondsOptions, ", * * 8-17 * *", "2024-05-03T08:30:00-04:00", ""},
      {kSecondsOptions, "0 0 0 , * *", "2024-05-03T08:30:00-04:00", ""},
      {kSecondsOptions, "0 0 0 , * 1", "2024-05-03T08:30:00-04:00", "2024-05-06T00:00:00-04:00"},
      // Day of month and weekday: either when neither is starred.
      {kSecondsOptions, "0 0 0 1 * 1", "2024-05-01T00:00:00-04:00", "2024-05-06T00:00:00-04:00"},
      {kSecondsOptions, "0 0 0 1 * 1", "2024-05-27T00:00:00-04:00", "2024-06-01T00:00:00-04:00"},
      {kSecondsOptions, "0 0 0 * * 1", "2024-05-27T00:00:00-04:00", "2024-06-03T00:00:00-04:00"},
      {kSecondsOptions, "0 0 0 */2 * 1", "2024-05-01T00:00:00-04:00", "2024-05-03T00:00:00-04:00"},
      {kSecondsOptions, "0 0 0 */2 * 1", "2024-05-05T00:00:00-04:00", "2024-05-06T00:00:00-04:00"},
      {kSecondsOptions, "0 0 0 */1 * 1", "2024-05-01T00:00:00-04:00", "2024-05-06T00:00:00-04:00"},
      // Ranges and steps.
      {kSecondsOptions, "0 5/15 * * * *", "2024-05-01T10:05:00-04:00", "2024-05-01T10:20:00-04:00"},
      {kSecondsOptions, "0 5/15 * * * *", "2024-05-01T10:50:00-04:00", "2024-05-01T11:05:00-04:00"},
      {kSecondsOptions, "0 *-3 * * * *", "2024-05-01T10:05:00-04:00", "2024-05-01T10:06:00-04:00"},
      {kSecondsOptions, "*/20 * * * * *", "2024-05-01T10:05:40.5-04:00", "2024-05-01T10:06:00-04:00"},
      {kSecondsOptions, "0 0 0 1 JAN *", "2024-05-01T00:00:00-04:00", "2025-01-01T00:00:00-05:00"},
      // Month ends and leap days.
      {kSecondsOptions, "0 0 0 31 * *", "2024-04-01T00:00:00-04:00", "2024-05-31T00:00:00-04:00"},
      {kSecondsOptions, "0 0 12 29 2 *", "2024-03-01T00:00:00-05:00", "2028-02-29T12:00:00-05:00"},
      {kSecondsOptions, "0 0 12 29 2 *", "2097-03-01T00:00:00-05:00", ""},
      {kSecondsOptions, "0 0 0 30 2 *", "2024-01-01T00:00:00-05:00", ""},
      {kSecondsOptions, "0 ,, * * * *", "2024-01-01T00:00:00-05:00", ""},
      // Descriptors and fixed intervals.
      {kSecondsOptions, "@weekly", "2024-05-01T00:00:00-04:00", "2024-05-05T00:00:00-04:00"},
      {kSecondsOptions, "@yearly", "2024-05-01T00:00:00-04:00", "2025-01-01T00:00:00-05:00"},
      {kSecondsOptions, "@hourly", "2024-05-01T10:00:00-04:00", "2024-05-01T11:00:00-04:00"},
      {kSecondsOptions, "@every 90s", "2024-05-01T10:00:00.5-04:00", "2024-05-01T10:01:30-04:00"},
      // A zone prefix: matched in that zone, returned in the given time's zone.
      {kSecondsOptions, "TZ=Asia/Shanghai 0 0 8 * * *", "2024-05-01T00:00:00-04:00", "2024-05-01T20:00:00-04:00"},
      {kSecondsOptions, "CRON_TZ=UTC 0 0 8 * * *", "2024-05-01T00:00:00-04:00", "2024-05-01T04:00:00-04:00"},
      // Daylight saving in the local zone: 02:30 is skipped on 10 March,
      // 01:30 comes twice on 3 November.
      {kSecondsOptions, "0 30 2 * * *", "2024-03-10T00:00:00-05:00", "2024-03-11T02:30:00-04:00"},
      {kSecondsOptions, "0 30 1 * * *", "2024-11-03T00:00:00-04:00", "2024-11-03T01:30:00-04:00"},
      {kSecondsOptions, "0 30 1 * * *", "2024-11-03T01:30:00-04:00", "2024-11-03T01:30:00-05:00"},
      {kSecondsOptions, "0 30 1 * * *", "2024-11-03T01:30:00-05:00", "2024-11-04T01:30:00-05:00"},
      {kSecondsOptions, "0 0 * * * *", "2024-03-10T01:00:00-05:00", "2024-03-10T03:00:00-04:00"},
      {kSecondsOptions, "0 0 * * * *", "2024-11-03T01:00:00-04:00", "2024-11-03T01:00:00-05:00"},
      {kSecondsOptions, "0 0 2 * * *", "2024-03-10T00:00:00-05:00", "2024-03-11T02:00:00-04:00"},
      // The same in a zone named by a prefix.
      {kSecondsOptions, "TZ=America/New_York 0 30 2 10 Mar ?", "2024-03-10T00:00:00-05:00",
       "2025-03-10T02:30:00-04:00"},
      {kSecondsOptions, "TZ=America/New_York 0 30 1 3 Nov ?", "2024-11-03T01:45:00-04:00",
       "2024-11-03T01:30:00-05:00"},
  };
  for (const auto& c : cases) {
    auto s = NewParser(c.options).Parse(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().What();
    const Time from = At(c.from);
    const Time got = (*s)->Next(from);
    if (*c.want == '\0') {
      EXPECT_TRUE(got.IsZero()) << c.spec << " from " << c.from << " got " << got.String();
    } else {
      EXPECT_EQ(got, At(c.want)) << c.spec << " from " << c.from;
      EXPECT_EQ(got.RFC3339(), c.want) << c.spec << ": the result keeps the given time's zone";
    }
  }
}

TEST(NextTest, SpecialDatesCountAsAnotherWeekday) {
  const Location local = Location::Local();
  const auto midnight = [&](int y, int m, int d) { return Time::Date(y, m, d, 0, 0, 0, 0, local).Instant(); };
  auto table = std::make_shared<SpecDowTable>();
  (*table)[midnight(2024, 5, 1)] = 0;  // a Wednesday counts as Sunday
  (*table)[midnight(2024, 5, 12)] = 1;  // a Sunday counts as Monday

  auto weekly = *NewParser(kSecondsOptions).Parse("@weekly");
  weekly->SetSpecDow(table);
  EXPECT_EQ(weekly->Next(At("2024-04-30T00:00:00-04:00")), At("2024-05-01T00:00:00-04:00"));
  EXPECT_EQ(weekly->Next(At("2024-05-01T00:00:00-04:00")), At("2024-05-05T00:00:00-04:00"));
  EXPECT_EQ(weekly->Next(At("2024-05-05T00:00:00-04:00")), At("2024-05-19T00:00:00-04:00"));

  // A zone prefix, even one with the local rules, never uses special dates;
  // nor does a schedule without a table.
  auto named = *NewParser(kSecondsOptions).Parse("TZ=America/New_York @weekly");
  named->SetSpecDow(table);
  EXPECT_EQ(named->Next(At("2024-04-30T00:00:00-04:00")), At("2024-05-05T00:00:00-04:00"));
  auto bare = *NewParser(kSecondsOptions).Parse("@weekly");
  EXPECT_EQ(bare->Next(At("2024-04-30T00:00:00-04:00")), At("2024-05-05T00:00:00-04:00"));

  // Weekly time schedules follow the table; one-shots ignore it.
  auto sundays = *NewParser(kSecondsOptions).ParseTime(At("2024-04-01T09:00:00-04:00"), 1);
  sundays->SetSpecDow(table);
  EXPECT_EQ(sundays->Next(At("2024-04-30T10:00:00-04:00")), At("2024-05-01T09:00:00-04:00"));
}

TEST(ParseTimeTest, OneShotFiresOnceAtItsLocalSecond) {
  const Parser parser = NewParser(kSecondsOptions);
  auto once = *parser.ParseTime(At("2024-05-01T08:00:00-04:00"), 0);
  auto* spec = dynamic_cast<SpecSchedule*>(once.get());
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->Second, Bits({0}));
  EXPECT_EQ(spec->Hour, Bits({8}));
  EXPECT_EQ(spec->Dom, Bits({1}));
  EXPECT_EQ(spec->Month, Bits({5}));
  EXPECT_EQ(spec->Dow, 0u);
  EXPECT_EQ(spec->Year, 2024);
  EXPECT_TRUE(spec->Location.IsLocal());

  struct Case {
    const char* from;
    const char* want;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00-05:00", "2024-05-01T08:00:00-04:00"},
      {"2024-05-01T07:59:59.5-04:00", "2024-05-01T08:00:00-04:00"},
      {"2024-05-01T08:00:00-04:00", ""},      // its second has begun
      {"2024-05-01T08:00:00.5-04:00", ""},    // likewise
      {"2025-05-01T07:00:00-04:00", ""},      // a later year never matches
      {"2018-05-01T07:00:00-04:00", ""},      // beyond the five-year search
  };
  for (const auto& c : cases) {
    const Time got = once->Next(At(c.from));
    if (*c.want == '\0') {
      EXPECT_TRUE(got.IsZero()) << c.from << " got " << got.String();
    } else {
      EXPECT_EQ(got, At(c.want)) << c.from;
    }
  }
}

TEST(ParseTimeTest, OneShotClockTimeIsReadInItsZoneAndMatchedLocally) {
  auto once = *NewParser(kSecondsOptions).ParseTime(At("2024-05-01T08:00:00Z", Location::UTC()), 0);
  EXPECT_EQ(once->Next(At("2024-05-01T00:00:00-04:00")), At("2024-05-01T08:00:00-04:00"));
}

TEST(ParseTimeTest, OneShotOfALocalTimeFiresAtThatInstantInEitherPassOfARepeatedHour) {
  // 01:00 to 02:00 on 3 November 2024 happens twice in New York (EDT, then
  // EST). A one-shot made from a local time is that instant: it fires once,
  // at the pass it names, whether it is asked for the day before, in the
  // first pass or in the second.
  const Parser parser = NewParser(kSecondsOptions);
  struct Case {
    const char* start;
    const char* asked;
    const char* want;  // "" for no further time
  };
  const Case cases[] = {
      // Scheduled the day before.
      {"2024-11-03T01:35:00-04:00", "2024-11-02T12:00:00-04:00", "2024-11-03T01:35:00-04:00"},
      {"2024-11-03T01:35:00-05:00", "2024-11-02T12:00:00-04:00", "2024-11-03T01:35:00-05:00"},
      // Scheduled in the first pass, after the first 01:35.
      {"2024-11-03T01:35:00-05:00", "2024-11-03T01:40:00-04:00", "2024-11-03T01:35:00-05:00"},
      {"2024-11-03T01:35:00-04:00", "2024-11-03T01:40:00-04:00", ""},
      // Scheduled in the second pass: a start later in it, and the next second.
      {"2024-11-03T01:50:00-05:00", "2024-11-03T01:40:00-05:00", "2024-11-03T01:50:00-05:00"},
      {"2024-11-03T01:40:01-05:00", "2024-11-03T01:40:00.5-05:00", "2024-11-03T01:40:01-05:00"},
      // Once fired, never again.
      {"2024-11-03T01:35:00-04:00", "2024-11-03T01:35:00-04:00", ""},
      {"2024-11-03T01:35:00-05:00", "2024-11-03T01:35:00-05:00", ""},
  };
  for (const auto& c : cases) {
    auto once = *parser.ParseTime(At(c.start), 0);
    const Time got = once->Next(At(c.asked));
    if (*c.want == '\0') {
      EXPECT_TRUE(got.IsZero()) << c.start << " asked " << c.asked << " got " << got.String();
    } else {
      EXPECT_EQ(got, At(c.want)) << c.start << " asked " << c.asked;
    }
  }
}

TEST(ParseTimeTest, OneShotOfAClockTimeInAnotherZone) {
  const Parser parser = NewParser(kSecondsOptions);
  // 01:30 read in UTC is placed in New York, where it happens twice: the
  // first pass counts.
  auto repeated = *parser.ParseTime(At("2024-11-03T01:30:00Z", Location::UTC()), 0);
  EXPECT_EQ(repeated->Next(At("2024-11-03T00:00:00-04:00")), At("2024-11-03T01:30:00-04:00"));
  EXPECT_TRUE(repeated->Next(At("2024-11-03T01:10:00-05:00")).IsZero());
  // 02:30 on 10 March 2024 never happens in New York: the job fires when the
  // clocks jump past it.
  auto skipped = *parser.ParseTime(At("2024-03-10T02:30:00Z", Location::UTC()), 0);
  EXPECT_EQ(skipped->Next(At("2024-03-10T00:00:00-05:00")), At("2024-03-10T03:00:00-04:00"));
}

TEST(ParseTimeTest, WeeklyMaskPicksWeekdays) {
  const Parser parser = NewParser(kSecondsOptions);
  auto weekend = *parser.ParseTime(At("2020-01-01T08:00:00-05:00"), 65);
  auto* spec = dynamic_cast<SpecSchedule*>(weekend.get());
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->Year, 0);
  EXPECT_EQ(spec->Dow, 65u);
  EXPECT_NE(spec->Dom & kStarBit, 0u);
  EXPECT_EQ(weekend->Next(At("2024-05-01T12:00:00-04:00")), At("2024-05-04T08:00:00-04:00"));
  EXPECT_EQ(weekend->Next(At("2024-05-04T08:00:00-04:00")), At("2024-05-05T08:00:00-04:00"));
  EXPECT_EQ(weekend->Next(At("2024-05-05T08:00:00-04:00")), At("2024-05-11T08:00:00-04:00"));
  auto never = *parser.ParseTime(At("2020-01-01T08:00:00-05:00"), 128);
  EXPECT_TRUE(never->Next(At("2024-05-01T12:00:00-04:00")).IsZero());
}

}  // namespace
}  // namespace plomb::cron
