#pragma once
// An in-process job scheduler. A Cron keeps entries (a schedule and a job);
// one run thread per scheduler owns them, sleeps until the earliest entry is
// due, starts every due job on a thread of its own and works out each entry's
// next time. Callers reach the run thread over a hand-off: an operation
// returns once the run thread has taken its request, so after Remove returns
// the removed job is never started again.
//
//   auto c = plomb::cron::New(plomb::cron::WithSeconds());
//   c->Start();
//   auto id = c->AddTimeFunc(plomb::cron::Time(at, plomb::cron::Location::Local()), 0, [] { ... });
//   c->Remove(*id);

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cron/logger.h"
#include "cron/spec.h"
#include "cron/time.h"
#include "platform/base/error.h"

namespace plomb::cron {

// Names an entry within one scheduler; counted from 1, never reused. 0 names
// no entry.
using EntryID = std::int64_t;

class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
};

using JobPtr = std::shared_ptr<Job>;

// A plain callback used as a Job.
class FuncJob : public Job {
 public:
  explicit FuncJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

using JobWrapper = std::function<JobPtr(JobPtr)>;

class Chain {
 public:
  Chain() = default;
  explicit Chain(std::vector<JobWrapper> wrappers) : wrappers_(std::move(wrappers)) {}
  // Applies the wrappers so that the first one ends up outermost.
  JobPtr Then(JobPtr job) const;

 private:
  std::vector<JobWrapper> wrappers_;
};

struct Entry {
  EntryID ID = 0;
  SchedulePtr Schedule;
  // The next run; zero until the run thread works it out, and zero when the
  // schedule has no further time.
  Time Next;
  // The Next at which the job was last started; zero before the first run.
  Time Prev;
  // The job after the scheduler's chain; this is what runs.
  JobPtr WrappedJob;
  // The job that the caller handed in.
  JobPtr Job;

  bool Valid() const { return ID != 0; }
};

class Cron;
using CronOption = std::function<void(Cron&)>;

class Cron {
 public:
  // Not running; the local zone, the standard parser (five fields and
  // descriptors), the default logger, an empty chain. Options apply in order.
  explicit Cron(const std::vector<CronOption>& options = {});
  // Stops the run loop (running jobs go on) and waits for its thread.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Parses the schedule text and adds an entry; on a parse error nothing is added and
  // no id is used up.
  Result<EntryID> AddJob(std::string_view spec, JobPtr job);
  Result<EntryID> AddFunc(std::string_view spec, std::function<void()> cmd);
  // Mask 0: once, at that second (a local time value is that instant, see
  // Parser::ParseTime); a one-shot whose second has already begun when the
  // run thread takes it runs at once. Other masks: weekly at that time of day.
  Result<EntryID> AddTimeFunc(const Time& t, std::int64_t dow, std::function<void()> cmd);
  // Adds an entry with the schedule as given (no special-date table).
  EntryID Schedule(SchedulePtr schedule, JobPtr job);
  // An id that names no entry changes nothing; a run already started goes on.
  void Remove(EntryID id);

  // Copies of the entries, earliest next time first (entries without a next
  // time last).
  std::vector<cron::Entry> Entries();
  // The copy of that entry, or an invalid Entry.
  cron::Entry Entry(EntryID id);
  cron::Location Location() const;

  // Starts the run loop on a thread of its own unless running.
  void Start();
  // Runs the loop on the calling thread unless running; returns after Stop.
  void Run();
  // Ends the run loop; the future completes when no job is running. Entries
  // and special dates stay for a later Start.
  std::shared_future<void> Stop();

  // Makes a date (year-month-day) count as the weekday (0 Sunday to 6
  // Saturday) in the day test of the schedules added from specs and times.
  Status AddSpecDow(std::string_view date, int dow);
  // Deletes a special date; a text that is not a date is ignored.
  void RemoveSpecDow(std::string_view date);

  // Used by the options.
  void SetParser(std::shared_ptr<const ScheduleParser> parser);
  void SetLogger(std::shared_ptr<Logger> logger);
  void SetChain(Chain chain);
  void SetLocation(cron::Location location);

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::thread thread_;
};

// Any number of options, applied in order.
template <typename... Options>
std::unique_ptr<Cron> New(Options&&... options) {
  return std::make_unique<Cron>(std::vector<CronOption>{CronOption(std::forward<Options>(options))...});
}

CronOption WithParser(std::shared_ptr<const ScheduleParser> parser);
// Specs of six fields, seconds first (and descriptors).
CronOption WithSeconds();
CronOption WithLogger(std::shared_ptr<Logger> logger);
CronOption WithChain(Chain chain);
// The zone of the scheduler's "now".
CronOption WithLocation(cron::Location location);

// Reads a special date: year, month and day joined by hyphens, a real
// calendar date; the instant of that date's local midnight.
Result<absl::Time> ParseSpecDate(std::string_view text);

}  // namespace plomb::cron
