/*
 * Checks the cron time layer against its expected texts. Location::Load accepts zone names and
 * refuses anything shaped like a path or a file. Time renders in its String and RFC3339 forms, and
 * Time::Date normalises out-of-range fields and settles wall-clock times that are skipped or
 * repeated. ParseDuration reads text with units and gives an exact message for each refusal. At
 * from the helpers builds a Time from RFC 3339 text, and NewYork supplies the loaded
 * America/New_York zone.
 */
#include "cron/time.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace plomb::cron {
namespace {

using testing::At;
using testing::NewYork;

// A case loads when its error is null and must then report IsLocal as given; otherwise it must
// fail with exactly that text. Only the name Local yields the local zone, and the empty name loads
// without being local.
TEST(LocationTest, LoadsZoneNamesAndRefusesPaths) {
  struct Case {
    const char* name;
    const char* error;  // nullptr: loads
    bool local;
  };
  // Absolute paths, relative paths, a bare file name and a fixed-offset form all fail with the
  // generic invalid-name error. A well-formed but unknown region/city name fails with its own
  // unknown-zone message.
  const Case cases[] = {
      {"", nullptr, false},
      {"UTC", nullptr, false},
      {"Local", nullptr, true},
      {"Asia/Shanghai", nullptr, false},
      {"America/New_York", nullptr, false},
      {"Mars/Olympus_Mons", "unknown time zone Mars/Olympus_Mons", false},
      {"/usr/share/zoneinfo/UTC", "time: invalid location name", false},
      {"../zoneinfo/UTC", "time: invalid location name", false},
      {"localtime", "time: invalid location name", false},
      {"Fixed/UTC+01:00", "time: invalid location name", false},
  };
  for (const auto& c : cases) {
    auto loc = Location::Load(c.name);
    if (c.error) {
      ASSERT_FALSE(loc) << c.name;
      // The whole message text is compared, so its wording is part of what Load promises.
      EXPECT_EQ(loc.error().What(), c.error);
    } else {
      // The streamed error text is only evaluated when the assertion fails, so calling error() on
      // a success is never reached.
      ASSERT_TRUE(loc) << c.name << ": " << loc.error().What();
      EXPECT_EQ(loc->IsLocal(), c.local) << c.name;
    }
  }
  // A zone loaded by name is never the local zone itself, even with its rules.
  EXPECT_FALSE(NewYork() == Location::Local());
}

TEST(TimeTest, TextForms) {
  const Location shanghai = *Location::Load("Asia/Shanghai");
  // The fractional .25 second is kept by String but dropped by RFC3339, as the next two
  // expectations show.
  const Time t = At("2024-05-01T08:00:00.25+08:00", shanghai);
  EXPECT_EQ(t.String(), "2024-05-01 08:00:00.25 +0800 CST");
  EXPECT_EQ(t.RFC3339(), "2024-05-01T08:00:00+08:00");
  // A default-constructed Time is the zero instant, year 1 in UTC, and IsZero reports it.
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  // The -05:00 offset in the text fixes which of the two 01:30s on that date is meant, and String
  // prints it with the abbreviation EST.
  EXPECT_EQ(At("2024-11-03T01:30:00-05:00").String(), "2024-11-03 01:30:00 -0500 EST");
  EXPECT_EQ(At("2024-07-01T12:00:00-04:00").RFC3339(), "2024-07-01T12:00:00-04:00");
  // Fixed takes a name and an offset in seconds: -3*3600-1800 = -12600 s, printed as -0330, so the
  // Unix epoch shows as 20:30 on the day before.
  EXPECT_EQ(Time(absl::UnixEpoch(), Location::Fixed("XYZ", -3 * 3600 - 1800)).String(),
            "1969-12-31 20:30:00 -0330 XYZ");
}

TEST(TimeTest, DateNormalisesAndResolvesDaylightSavingChanges) {
  const Location ny = NewYork();
  const Location berlin = *Location::Load("Europe/Berlin");
  struct Case {
    Time got;
    const char* want;
  };
  // Adding a month to January 31 gives February 31, which in 2024 (29-day February) normalises to
  // March 2. Month 13 of 2023 rolls over to January 2024, and second -1 of March 1 borrows back to
  // the last second of February 29.
  const Case cases[] = {
      {Time::Date(2024, 1, 31, 10, 0, 0, 0, ny).AddDate(0, 1, 0), "2024-03-02T10:00:00-05:00"},
      {Time::Date(2023, 13, 1, 0, 0, 0, 0, ny), "2024-01-01T00:00:00-05:00"},
      {Time::Date(2024, 3, 1, 0, 0, -1, 0, ny), "2024-02-29T23:59:59-05:00"},
      // Skipped 02:30: west of UTC the earlier offset is kept, east the later.
      {Time::Date(2024, 3, 10, 2, 30, 0, 0, ny), "2024-03-10T01:30:00-05:00"},
      {Time::Date(2024, 3, 31, 2, 30, 0, 0, berlin), "2024-03-31T03:30:00+02:00"},
      // Repeated 01:30 in New York resolves to its first pass.
      {Time::Date(2024, 11, 3, 1, 30, 0, 0, ny), "2024-11-03T01:30:00-04:00"},
  };
  // Times are compared as instants; the streamed text shows the resolved wall time when they
  // differ.
  for (const auto& c : cases) EXPECT_EQ(c.got, At(c.want)) << c.want << " got " << c.got.String();
}

TEST(DurationTest, ReadsDurationsWithUnits) {
  struct Case {
    const char* text;
    absl::Duration want;
  };
  // Signs, fractions without a leading or trailing digit, and several units in one text are
  // accepted, and -0 gives zero. The escaped unit in the 3003ns case counts as microseconds: 1000
  // + 2000 + 3 = 3003.
  const Case cases[] = {
      {"0", absl::ZeroDuration()},
      {"-0", absl::ZeroDuration()},
      {"90s", absl::Seconds(90)},
      {"1h30m", absl::Minutes(90)},
      {"1.5h", absl::Minutes(90)},
      {"-5m", absl::Minutes(-5)},
      {"+1500ms", absl::Milliseconds(1500)},
      {"1us2\xC2\xB5s3ns", absl::Nanoseconds(3003)},
      {".5s", absl::Milliseconds(500)},
      {"2.s", absl::Seconds(2)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().What();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // Each failure has its own message. Empty or digit-free text is invalid, a number with no unit
  // reports the missing unit, and an unrecognised unit is named. A value too large for the
  // duration type (99999999999 hours) is reported as invalid.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"99999999999h", "time: invalid duration \"99999999999h\""},
  };
  for (const auto& b : bad) {
    auto d = ParseDuration(b.text);
    ASSERT_FALSE(d) << b.text;
    // The unit and the input appear in the message inside escaped double quotes.
    EXPECT_EQ(d.error().What(), b.error);
  }
}

}  // namespace
}  // namespace plomb::cron
