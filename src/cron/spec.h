#pragma once
// Schedules and their parser: cron spec texts (fields with names, ranges and
// steps, "@" descriptors, a "TZ=" zone prefix), fixed intervals, and time
// schedules made from a time value and a weekday mask (a one-shot for mask 0,
// weekly otherwise). A table of special dates can make a calendar date count
// as another weekday in the day test.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include <absl/time/time.h>

#include "cron/time.h"
#include "platform/base/error.h"

namespace plomb::cron {

// The special-date table: the local midnight that begins a date -> the
// weekday (0 Sunday to 6 Saturday) that date counts as.
using SpecDowTable = std::map<absl::Time, int>;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first time strictly after t at which the schedule fires, in t's zone;
  // the zero time when there is none.
  virtual Time Next(const Time& t) const = 0;
  // Attaches the special-date table; the schedule only reads it, and only
  // from the thread that owns the table.
  virtual void SetSpecDow(std::shared_ptr<const SpecDowTable> table) = 0;
  // The one instant at which a one-shot fires; nullopt for a schedule that
  // repeats. The scheduler runs a one-shot whose instant has come by the time
  // it takes the entry at once rather than never.
  virtual std::optional<absl::Time> Once() const { return std::nullopt; }
};

using SchedulePtr = std::shared_ptr<Schedule>;

class ScheduleParser {
 public:
  virtual ~ScheduleParser() = default;
  virtual Result<SchedulePtr> Parse(std::string_view spec) const = 0;
  virtual Result<SchedulePtr> ParseTime(const Time& t, std::int64_t dow) const = 0;
};

// What a parser accepts (bit set).
using ParseOption = int;
inline constexpr ParseOption OptSecond = 1;
inline constexpr ParseOption OptSecondOptional = 2;
inline constexpr ParseOption OptMinute = 4;
inline constexpr ParseOption OptHour = 8;
inline constexpr ParseOption OptDom = 16;
inline constexpr ParseOption OptMonth = 32;
inline constexpr ParseOption OptDow = 64;
inline constexpr ParseOption OptDowOptional = 128;
inline constexpr ParseOption OptDescriptor = 256;

// Minutes, hours, day of month, month, weekday and descriptors (380).
inline constexpr ParseOption kStandardOptions = OptMinute | OptHour | OptDom | OptMonth | OptDow | OptDescriptor;
// The same with a leading seconds field (381).
inline constexpr ParseOption kSecondsOptions = kStandardOptions | OptSecond;

// Bit 63 of a field: the field was written as "*" or "?" (or filled with all
// values by a descriptor).
inline constexpr std::uint64_t kStarBit = std::uint64_t{1} << 63;

class Parser : public ScheduleParser {
 public:
  explicit Parser(ParseOption options) : options_(options) {}

  Result<SchedulePtr> Parse(std::string_view spec) const override;
  // Never fails. Mask 0: once at that second, year included. A time in the
  // local zone is that very instant, so a second of a repeated hour fires in
  // the pass it names; the clock time of a time in another zone is placed in
  // the local zone (first pass of a repeated hour, the jump of a skipped one).
  // Other masks: that time of day on every weekday whose bit is set (bit 0
  // Sunday).
  Result<SchedulePtr> ParseTime(const Time& t, std::int64_t dow) const override;

  ParseOption Options() const { return options_; }

 private:
  ParseOption options_;
};

Parser NewParser(ParseOption options);

class SpecSchedule : public Schedule {
 public:
  std::uint64_t Second = 0;
  std::uint64_t Minute = 0;
  std::uint64_t Hour = 0;
  std::uint64_t Dom = 0;
  std::uint64_t Month = 0;
  std::uint64_t Dow = 0;
  // The zone in which the fields are matched.
  cron::Location Location;
  // 0: every year; otherwise only that year matches.
  std::int64_t Year = 0;
  // Set for a one-shot: the instant at which it fires, and only then (never
  // again in a repeated hour).
  std::optional<absl::Time> At;

  Time Next(const Time& t) const override;
  std::optional<absl::Time> Once() const override { return At; }
  void SetSpecDow(std::shared_ptr<const SpecDowTable> table) override { specDow_ = std::move(table); }
  const SpecDowTable* SpecDow() const { return specDow_.get(); }

 private:
  bool DayMatches(const Time& t) const;
  std::shared_ptr<const SpecDowTable> specDow_;
};

class ConstantDelaySchedule : public Schedule {
 public:
  explicit ConstantDelaySchedule(absl::Duration delay) : Delay(delay) {}
  absl::Duration Delay;

  // t plus Delay, less t's fraction of a second, in t's zone.
  Time Next(const Time& t) const override;
  void SetSpecDow(std::shared_ptr<const SpecDowTable>) override {}
};

// A fixed interval of whole seconds, at least one.
ConstantDelaySchedule Every(absl::Duration duration);

}  // namespace plomb::cron
