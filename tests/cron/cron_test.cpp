/*
 * Exercises the cron scheduler: entry ids, one-shot jobs added with AddTimeFunc, parsed specs,
 * removal, stop and restart, special dates that override the weekday, the logger and job wrapper
 * chains. Lines turns a scheduler's logger output into a list that tests can wait on, and Runs
 * records which job ran at what instant. Both signal a condition variable on every append, so a
 * wait ends as soon as the wanted line or count appears. Due times are whole local seconds a
 * little ahead of now, so most tests take one to three seconds of real time.
 */
#include "cron/cron.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

namespace plomb::cron {
namespace {

using namespace std::chrono_literals;

// Collects the lines of a scheduler's logger so tests can await them.
class Lines {
 public:
  // Shared ownership lets the logger's callback keep its own copy of the pointer, so the list
  // lives as long as that logger.
  static std::shared_ptr<Lines> Make() { return std::make_shared<Lines>(); }

  static std::shared_ptr<Logger> LoggerOf(const std::shared_ptr<Lines>& lines) {
    // Each line is appended under mu_ and every waiter is woken, so WaitFor checks its prefix
    // again after each line.
    return PrintfLogger([lines](const std::string& text) {
      std::lock_guard<std::mutex> lock(lines->mu_);
      lines->lines_.push_back(text);
      lines->cv_.notify_all();
    });
  }

  // Waits until some line begins with prefix; false after the timeout.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(prefix) > 0; });
  }

  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(prefix);
  }

  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  int CountLocked(const std::string& prefix) const {
    int n = 0;
    // rfind starting at position 0 can only match at the start, so this counts the lines that
    // begin with prefix.
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Records when each job ran.
class Runs {
 public:
  // Each call makes a job that appends its key and the current instant, so both the number of runs
  // and their times can be checked.
  std::function<void()> Job(int key) {
    return [this, key] {
      std::lock_guard<std::mutex> lock(mu_);
      at_.emplace_back(key, absl::Now());
      cv_.notify_all();
    };
  }
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = 8s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return at_.size() >= n; });
  }
  std::vector<std::pair<int, absl::Time>> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, absl::Time>> at_;
};

// The start of the second that is under way.
Time CurrentSecond() { return Time::Now(Location::Local()).Truncate(absl::Seconds(1)); }

// A whole second between n and n+1 seconds from now.
Time SecondsAhead(int n) { return CurrentSecond().Add(absl::Seconds(n + 1)); }

// Ids start at 1 in each scheduler and count up across AddFunc and AddTimeFunc. With WithSeconds a
// spec needs six fields, so the five-field spec is refused without taking id 3.
TEST(SchedulerTest, EntryIdsCountFromOnePerScheduler) {
  auto a = New(WithSeconds(), WithLogger(DiscardLogger()));
  auto b = New(WithSeconds(), WithLogger(DiscardLogger()));
  EXPECT_EQ(*a->AddFunc("0 0 8 * * *", [] {}), 1);
  EXPECT_EQ(*a->AddTimeFunc(SecondsAhead(3600), 0, [] {}), 2);
  // A spec that does not parse adds nothing and uses up no id.
  auto bad = a->AddFunc("0 0 8 * *", [] {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "expected exactly 6 fields, found 5: [0 0 8 * *]");
  EXPECT_EQ(*a->AddFunc("@daily", [] {}), 3);
  EXPECT_EQ(*b->AddTimeFunc(SecondsAhead(3600), 0, [] {}), 1);
  EXPECT_EQ(a->Entries().size(), 3u);
  EXPECT_FALSE(a->Entry(4).Valid());
  EXPECT_TRUE(a->Entry(2).Valid());
  // Before the first start entries keep the order of adding, without times.
  const auto entries = a->Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].ID, static_cast<EntryID>(i + 1));
    EXPECT_TRUE(entries[i].Next.IsZero());
  }
}

// Two jobs share the first second. Each must run no earlier than its due second and less than 500
// ms after it.
TEST(SchedulerTest, OneShotJobsFireOnceOnTheirSecond) {
  auto lines = Lines::Make();
  auto c = New(WithSeconds(), WithLogger(Lines::LoggerOf(lines)));
  c->Start();
  Runs runs;
  const Time first = SecondsAhead(1);
  const Time second = SecondsAhead(2);
  const Time third = SecondsAhead(3);
  const std::vector<Time> due = {first, first, second, third};
  std::vector<EntryID> ids;
  for (std::size_t i = 0; i < due.size(); ++i) ids.push_back(*c->AddTimeFunc(due[i], 0, runs.Job(static_cast<int>(i))));

  ASSERT_TRUE(runs.WaitCount(due.size()));
  for (const auto& [key, ran] : runs.All()) {
    const absl::Time want = due[static_cast<std::size_t>(key)].Instant();
    EXPECT_GE(ran, want) << "job " << key << " ran early";
    EXPECT_LT(ran, want + absl::Milliseconds(500)) << "job " << key << " ran late";
  }
  // Each ran once: they stay listed without a next time, Prev holding their time.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Entry e = c->Entry(ids[i]);
    ASSERT_TRUE(e.Valid());
    EXPECT_TRUE(e.Next.IsZero());
    EXPECT_EQ(e.Prev, due[i]);
  }
  EXPECT_EQ(runs.All().size(), due.size());
  EXPECT_EQ(lines->Count("run, now="), 4);
  EXPECT_EQ(lines->Count("added, now="), 4);
  for (const auto& l : lines->All()) {
    if (l.rfind("run,", 0) == 0) {
      // The run line of a one-shot shows the zero time as its next.
      EXPECT_NE(l.find(", next=0001-01-01T00:00:00Z"), std::string::npos) << l;
    }
  }
  // Stop returns a future; waiting on it lets running jobs finish before the scheduler goes away.
  c->Stop().wait();
}

// If jobs due in the same second shared a bounded set of threads, the waiting jobs would hold all
// of them and the rest could never start. The 30 s per job and 40 s overall turn such a deadlock
// into a failure instead of a hang.
TEST(SchedulerTest, ManyJobsDueInOneSecondRunAllAtOnceEachOnAThreadOfItsOwn) {
  // Every job holds its thread until all have started: a job that waited for
  // another's thread would never see the count complete.
  constexpr int kJobs = 300;
  auto c = New(WithSeconds(), WithLogger(DiscardLogger()));
  c->Start();
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, saw_all = 0;
  const Time at = SecondsAhead(1);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(c->AddTimeFunc(at, 0, [&] {
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      cv.notify_all();
      // Each job counts itself as started and waits until all kJobs have started; saw_all counts
      // the jobs whose wait ended with the full count.
      if (cv.wait_for(lock, 30s, [&] { return started == kJobs; })) ++saw_all;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 40s, [&] { return saw_all == kJobs; })) << started << " started";
  }
  c->Stop().wait();  // waits for the running jobs
  EXPECT_EQ(started, kJobs);
  EXPECT_EQ(saw_all, kJobs);
}

TEST(SchedulerTest, RemovedJobNeverRuns) {
  auto lines = Lines::Make();
  auto c = New(WithSeconds(), WithLogger(Lines::LoggerOf(lines)));
  c->Start();
  std::atomic<bool> removed_ran{false};
  Runs runs;
  const EntryID id = *c->AddTimeFunc(SecondsAhead(1), 0, [&] { removed_ran = true; });
  // Removed before its second comes, so it must never run. The later job's run shows that its due
  // second has passed.
  c->Remove(id);
  *c->AddTimeFunc(SecondsAhead(2), 0, runs.Job(0));
  ASSERT_TRUE(runs.WaitCount(1));
  EXPECT_FALSE(removed_ran.load());
  EXPECT_FALSE(c->Entry(id).Valid());
  EXPECT_EQ(c->Entries().size(), 1u);
  EXPECT_EQ(lines->Count("removed, entry=" + std::to_string(id) + ", now="), 1);
  c->Stop().wait();
}

// Removing an id that does not exist leaves the entries alone, before and after Start. Only
// removals while running are logged: 999 is removed twice but logged once.
TEST(SchedulerTest, RemoveOfUnknownIdChangesNothing) {
  auto lines = Lines::Make();
  auto c = New(WithSeconds(), WithLogger(Lines::LoggerOf(lines)));
  ASSERT_TRUE(c->AddFunc("0 0 8 * * *", [] {}));
  c->Remove(999);  // not running
  EXPECT_EQ(c->Entries().size(), 1u);
  c->Start();
  c->Remove(999);
  c->Remove(0);
  EXPECT_EQ(c->Entries().size(), 1u);
  // Start has computed the daily entry's next time.
  EXPECT_FALSE(c->Entries()[0].Next.IsZero());
  EXPECT_EQ(lines->Count("removed, entry=999, now="), 1);
  EXPECT_EQ(lines->Count("removed, entry=0, now="), 1);
}

TEST(SchedulerTest, OneShotWhoseTimeHasComeWhenHandedOverRunsAtOnceAndOnlyOnce) {
  // However late the run thread takes a one-shot (its second under way, or
  // long gone), the job runs at once; it never waits for a later wake or is
  // dropped.
  struct Case {
    const char* name;
    absl::Duration before_now;
    bool add_before_start;
  };
  const Case cases[] = {
      {"its second has begun", absl::ZeroDuration(), false},
      {"a second ago", absl::Seconds(1), false},
      {"an hour ago", absl::Hours(1), false},
      {"added before the start", absl::Seconds(2), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto lines = Lines::Make();
    auto c = New(WithSeconds(), WithLogger(Lines::LoggerOf(lines)));
    if (!tc.add_before_start) c->Start();
    Runs runs;
    // A zero before_now gives the current second, which is already under way, so even that case is
    // due in the past. In the last case the entry is added two seconds late before Start, so Start
    // itself must run it.
    const Time at = CurrentSecond().Add(-tc.before_now);
    const EntryID id = *c->AddTimeFunc(at, 0, runs.Job(0));
    if (tc.add_before_start) c->Start();
    ASSERT_TRUE(runs.WaitCount(1));
    const Entry e = c->Entry(id);
    ASSERT_TRUE(e.Valid());
    EXPECT_TRUE(e.Next.IsZero());
    EXPECT_EQ(e.Prev, at);
    // A later job runs as well, and the late one has not run a second time.
    ASSERT_TRUE(c->AddTimeFunc(SecondsAhead(1), 0, runs.Job(1)));
    ASSERT_TRUE(runs.WaitCount(2));
    EXPECT_EQ(runs.All().size(), 2u);
    // Nor after the loop starts again.
    c->Stop().wait();
    c->Start();
    c->Entries();
    EXPECT_EQ(runs.All().size(), 2u);
    EXPECT_TRUE(c->Entry(id).Next.IsZero());
  }
}

// Builds the local wall time 01:35 on both passes of the repeated hour as UTC instants 4 and 5
// hours later. The ASSERTs require a local zone that repeats that hour. AddTimeFunc must keep each
// instant; turning the wall time back into an instant would map both passes to one.
TEST(SchedulerTest, StartsGivenAsInstantsInTheRepeatedHourAreScheduledAtThoseInstants) {
  // Next year's autumn change in New York: 01:00 to 02:00 on the first
  // Sunday of November happens twice, first at -04:00, then at -05:00.
  const absl::TimeZone utc = absl::UTCTimeZone();
  absl::CivilDay day(absl::ToCivilYear(absl::Now(), utc).year() + 1, 11, 1);
  while (absl::GetWeekday(day) != absl::Weekday::sunday) day = day + 1;
  const absl::CivilSecond at_135(day.year(), day.month(), day.day(), 1, 35, 0);
  const absl::Time first_pass = absl::FromCivil(at_135, utc) + absl::Hours(4);
  const absl::Time second_pass = absl::FromCivil(at_135, utc) + absl::Hours(5);
  ASSERT_EQ(absl::ToCivilSecond(first_pass, Location::Local().Zone()), at_135);
  ASSERT_EQ(absl::ToCivilSecond(second_pass, Location::Local().Zone()), at_135);

  auto c = New(WithSeconds(), WithLogger(DiscardLogger()));
  c->Start();
  for (absl::Time at : {first_pass, second_pass}) {
    const EntryID id = *c->AddTimeFunc(Time(at, Location::Local()), 0, [] {});
    EXPECT_EQ(c->Entry(id).Next.Instant(), at) << absl::FormatTime(at);
  }
}

// The exception is caught and logged with its message and entry id. The later job still runs, and
// Stop completes within 5 s.
TEST(SchedulerTest, JobExceptionIsLoggedAndTheSchedulerGoesOn) {
  auto lines = Lines::Make();
  auto c = New(WithSeconds(), WithLogger(Lines::LoggerOf(lines)));
  c->Start();
  const EntryID bad = *c->AddTimeFunc(SecondsAhead(1), 0, [] { throw std::runtime_error("boom"); });
  Runs runs;
  ASSERT_TRUE(c->AddTimeFunc(SecondsAhead(2), 0, runs.Job(0)));
  ASSERT_TRUE(lines->WaitFor("job failed, error=boom, entry=" + std::to_string(bad)));
  ASSERT_TRUE(runs.WaitCount(1));
  EXPECT_TRUE(c->Stop().wait_for(5s) == std::future_status::ready);
}

// A second Start, and a Run while running, do nothing, so the log shows one "start, now". Both
// entries get a next time at Start, each logged as "schedule, id=N, next=".
TEST(SchedulerTest, EntriesAddedBeforeStartGetTheirTimesAtStart) {
  auto lines = Lines::Make();
  auto c = New(WithSeconds(), WithLogger(Lines::LoggerOf(lines)));
  ASSERT_TRUE(c->AddFunc("0 0 8 * * *", [] {}));
  ASSERT_TRUE(c->AddFunc("@hourly", [] {}));
  c->Start();
  c->Start();
  c->Run();  // returns at once while running
  ASSERT_TRUE(lines->WaitFor("schedule, id=2, next="));
  EXPECT_EQ(lines->Count("start, now"), 1);
  EXPECT_EQ(lines->Count("schedule, id=1, next="), 1);
  const auto entries = c->Entries();
  ASSERT_EQ(entries.size(), 2u);
  // Earliest first: the hourly entry is never later than the daily one.
  EXPECT_FALSE(entries[0].Next.After(entries[1].Next));
  for (const auto& e : entries) EXPECT_TRUE(e.Next.After(Time::Now(Location::Local())));

  c->Stop().wait();
  ASSERT_TRUE(lines->WaitFor("stop"));
  // A stopped scheduler can be started again, which logs a second start.
  c->Start();
  c->Entries();  // the run loop has started again
  EXPECT_EQ(lines->Count("start, now"), 2);
}

// A scheduler that never started completes Stop at once. For a running one, Stop's future stays
// pending while a job blocks and becomes ready once the job is released.
TEST(SchedulerTest, StopCompletesWhenNoJobIsRunning) {
  auto idle = New(WithLogger(DiscardLogger()));
  EXPECT_TRUE(idle->Stop().wait_for(0s) == std::future_status::ready);

  auto c = New(WithSeconds(), WithLogger(DiscardLogger()));
  c->Start();
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  ASSERT_TRUE(c->AddTimeFunc(SecondsAhead(1), 0, [&] {
    std::unique_lock<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started; }));
  }
  auto done = c->Stop();
  // 50 ms without completion shows that Stop waits for the job that holds its thread.
  EXPECT_TRUE(done.wait_for(50ms) == std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(done.wait_for(5s) == std::future_status::ready);
}

// Entries and AddTimeFunc called from inside a job must not deadlock on the scheduler. The second
// job running shows that the nested add took effect.
TEST(SchedulerTest, JobsMayCallTheirOwnScheduler) {
  auto c = New(WithSeconds(), WithLogger(DiscardLogger()));
  c->Start();
  Runs runs;
  auto& cron = *c;
  ASSERT_TRUE(c->AddTimeFunc(SecondsAhead(1), 0, [&] {
    cron.Entries();
    (void)cron.AddTimeFunc(SecondsAhead(1), 0, runs.Job(1));
  }));
  ASSERT_TRUE(runs.WaitCount(1));
  c->Stop().wait();
}

// Next always throws, so the test can show that the run loop reports the error on stderr and keeps
// serving other entries. SetSpecDow ignores special dates.
class FailingSchedule : public Schedule {
 public:
  Time Next(const Time&) const override { throw std::runtime_error("no time"); }
  void SetSpecDow(std::shared_ptr<const SpecDowTable>) override {}
};

TEST(SchedulerTest, AFailingScheduleDoesNotEndTheRunLoop) {
  auto c = New(WithSeconds(), WithLogger(DiscardLogger()));
  c->Start();
  ::testing::internal::CaptureStderr();
  // Schedule returns the new entry's id, 1 for the first entry.
  EXPECT_EQ(c->Schedule(std::make_shared<FailingSchedule>(), std::make_shared<FuncJob>([] {})), 1);
  Runs runs;
  ASSERT_TRUE(c->AddTimeFunc(SecondsAhead(1), 0, runs.Job(0)));
  ASSERT_TRUE(runs.WaitCount(1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("run loop failed, error=no time"), std::string::npos) << err;
}

// A date must be a valid year-month-day calendar date, not before today, with a weekday from 0 to
// 6. "2024-5-1" without padding parses the same as the padded form, to local midnight.
// RemoveSpecDow ignores text it cannot parse.
TEST(SpecDowTest, AddSpecDowChecksItsDate) {
  auto c = New(WithLogger(DiscardLogger()));
  const absl::CivilDay today = absl::ToCivilDay(absl::Now(), Location::Local().Zone());
  const auto text = [](absl::CivilDay d) { return absl::FormatCivilTime(d); };
  struct Case {
    std::string date;
    int dow;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"", 1, "empty spec string"},
      {"2024-02-30", 1, "incorrect format"},
      {"2024-05", 1, "incorrect format"},
      {"2024-05-01-02", 1, "incorrect format"},
      {"2024-13-01", 1, "incorrect format"},
      {text(today - 1), 1, "special date is invalid"},
      {text(today), 7, "special date is invalid"},
      {text(today), -1, "special date is invalid"},
      {text(today), 0, nullptr},
      {text(today + 40), 6, nullptr},
  };
  for (const auto& k : cases) {
    auto st = c->AddSpecDow(k.date, k.dow);
    if (k.error) {
      ASSERT_FALSE(st) << k.date;
      EXPECT_EQ(st.error().What(), k.error) << k.date;
    } else {
      EXPECT_TRUE(st) << k.date << ": " << st.error().What();
    }
  }
  EXPECT_EQ(*ParseSpecDate("2024-5-1"), *ParseSpecDate("2024-05-01"));
  EXPECT_EQ(*ParseSpecDate("2024-05-01"), Time::Date(2024, 5, 1, 0, 0, 0, 0, Location::Local()).Instant());
  c->RemoveSpecDow("not a date");  // ignored
}

// With tomorrow marked as Sunday (dow 0), the weekly entry moves to tomorrow's midnight, and each
// change logs "schedule, now=" once. After the removal the entry goes back to the real next
// Sunday. The log texts are matched with their spelling as it stands.
TEST(SpecDowTest, ChangingSpecialDatesWhileRunningReschedulesEntries) {
  auto lines = Lines::Make();
  auto c = New(WithSeconds(), WithLogger(Lines::LoggerOf(lines)));
  const EntryID weekly = *c->AddFunc("@weekly", [] {});
  c->Start();
  const absl::CivilDay tomorrow = absl::ToCivilDay(absl::Now(), Location::Local().Zone()) + 1;
  const Time midnight = Time::Date(tomorrow.year(), tomorrow.month(), tomorrow.day(), 0, 0, 0, 0, Location::Local());
  ASSERT_TRUE(c->AddSpecDow(absl::FormatCivilTime(tomorrow), 0));
  // Tomorrow now counts as Sunday.
  EXPECT_EQ(c->Entry(weekly).Next, midnight);
  EXPECT_EQ(lines->Count("schedule, now="), 1);
  EXPECT_EQ(lines->Count("add day of week, date=" + midnight.RFC3339() + ", dow=0"), 1);

  c->RemoveSpecDow(absl::FormatCivilTime(tomorrow));
  c->Entries();
  EXPECT_EQ(lines->Count("schedule, now="), 2);
  EXPECT_EQ(lines->Count("remvoe day of week, date=" + midnight.String()), 1);
  // Days from tomorrow to the real Sunday: a weekday of 3 gives 4, and a tomorrow that is a real
  // Sunday gives 0.
  const int to_sunday = (7 - midnight.Weekday()) % 7;
  EXPECT_EQ(c->Entry(weekly).Next, midnight.AddDate(0, 0, to_sunday));
}

// FormatKeyValues joins the message and key=value pairs with ", ". A Time prints as RFC 3339, and
// a TimeText in the longer form shown. A printfLogger built with false drops Info lines but keeps
// Error, which puts error=<text> before the pairs.
TEST(LoggerTest, LinesCarryTheMessageAndPairs) {
  const Location shanghai = *Location::Load("Asia/Shanghai");
  const Time now = testing::At("2024-05-01T08:00:00+08:00", shanghai);
  EXPECT_EQ(FormatKeyValues("run", {std::string("now"), now, std::string("entry"), std::int64_t{3},
                                    std::string("next"), Time()}),
            "run, now=2024-05-01T08:00:00+08:00, entry=3, next=0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatKeyValues("removed", {std::string("entry"), std::int64_t{7}, std::string("now"), TimeText{now}}),
            "removed, entry=7, now=2024-05-01 08:00:00 +0800 CST");
  EXPECT_EQ(FormatKeyValues("start, now", {}), "start, now");

  std::vector<std::string> got;
  printfLogger quiet([&](const std::string& t) { got.push_back(t); }, false);
  quiet.Info("wake", {std::string("now"), now});
  quiet.Error(plomb::Error("boom"), "job failed", {std::string("entry"), std::int64_t{2}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "job failed, error=boom, entry=2");

  // The default line: "cron: " and the local date and time.
  EXPECT_EQ(DefaultLine(testing::At("2024-05-01T08:00:00-04:00").Instant(), "stop"), "cron: 2024/05/01 08:00:00 stop");
  ::testing::internal::CaptureStderr();
  DefaultLogger()->Info("added", {std::string("entry"), std::int64_t{1}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("cron: ", 0), 0u) << err;
  EXPECT_NE(err.find(" added, entry=1\n"), std::string::npos) << err;
}

// Then wraps from the last wrapper inward, so the first wrapper listed runs first. An empty chain
// returns the very same job pointer.
TEST(ChainTest, FirstWrapperEndsUpOutermost) {
  std::vector<std::string> order;
  const auto wrap = [&order](std::string name) -> JobWrapper {
    return [&order, name](JobPtr inner) -> JobPtr {
      return std::make_shared<FuncJob>([&order, name, inner] {
        order.push_back(name);
        inner->Run();
      });
    };
  };
  auto job = std::make_shared<FuncJob>([&] { order.push_back("job"); });
  Chain({wrap("a"), wrap("b")}).Then(job)->Run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "job"}));
  EXPECT_EQ(Chain().Then(job), job);
}

}  // namespace
}  // namespace plomb::cron
