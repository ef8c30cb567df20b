#include "cron/cron.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <variant>

namespace plomb::cron {

JobPtr Chain::Then(JobPtr job) const {
  for (auto it = wrappers_.rbegin(); it != wrappers_.rend(); ++it) job = (*it)(std::move(job));
  return job;
}

namespace {

// Counts running jobs; Wait blocks until none is left.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  bool Idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_ == 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

// Threads for jobs. Every job starts at once on a thread of its own: an idle
// thread left by an earlier job when there is one, else a new one. No job
// ever waits for another; idle threads end after a while. Creating a thread
// costs a good part of a millisecond on a busy host, so the run loop reserves
// idle threads ahead of a second with many jobs due, and hands all due jobs
// over in one pass.
class Workers {
 public:
  // Called with true on the job's own thread, or with false (on some
  // thread) when no thread could be made for it.
  using Task = std::function<void(bool started)>;

  // Starts every task: waiting threads take what they can (one lock for
  // all), new threads the rest.
  static void DispatchAll(const std::shared_ptr<Workers>& self, std::vector<Task> tasks) {
    std::size_t woken = 0, spawn = 0;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      for (auto& t : tasks) self->tasks_.push_back(std::move(t));
      woken = std::min(self->idle_, tasks.size());
      self->idle_ -= woken;
      self->wake_ += woken;
      spawn = tasks.size() - woken;
    }
    for (std::size_t i = 0; i < woken; ++i) self->cv_.notify_one();
    for (std::size_t i = 0; i < spawn; ++i) {
      try {
        std::thread([self] { self->Work(true); }).detach();
      } catch (const std::system_error&) {
        // The thread this task was counted on is missing: one queued task
        // goes without.
        Task t;
        {
          std::lock_guard<std::mutex> lock(self->mu_);
          t = std::move(self->tasks_.back());
          self->tasks_.pop_back();
        }
        t(false);
      }
    }
  }

  // Makes idle threads in the background until `n` wait (at most kMaxIdle).
  static void Reserve(const std::shared_ptr<Workers>& self, std::size_t n) {
    std::size_t make = 0;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      const std::size_t have = self->idle_ + self->reserving_;
      const std::size_t want = std::min(n, kMaxIdle);
      if (want <= have) return;
      make = want - have;
      self->reserving_ += make;
    }
    auto unreserve = [self](std::size_t k) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->reserving_ -= k;
    };
    try {
      std::thread([self, make, unreserve] {
        for (std::size_t i = 0; i < make; ++i) {
          try {
            std::thread([self] { self->Work(false); }).detach();
          } catch (const std::system_error&) {
            unreserve(make - i);
            return;
          }
        }
      }).detach();
    } catch (const std::system_error&) {
      unreserve(make);
    }
  }

 private:
  static constexpr std::size_t kMaxIdle = 1024;
  static constexpr auto kIdleTime = std::chrono::seconds(30);

  // A thread made for a queued task takes one at once; a reserved one
  // starts out waiting.
  void Work(bool for_task) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!for_task) {
      --reserving_;
      if (!WaitForTask(lock)) return;
    }
    for (;;) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task(true);
      task = nullptr;
      lock.lock();
      if (!WaitForTask(lock)) return;
    }
  }

  // Waits idle until promised a task; false when the thread should end.
  // Only a promise (wake_) lets a waiting thread take a task, so a spurious
  // wake-up never takes the task of a thread still being made.
  bool WaitForTask(std::unique_lock<std::mutex>& lock) {
    if (idle_ >= kMaxIdle) return false;
    ++idle_;
    if (!cv_.wait_for(lock, kIdleTime, [&] { return wake_ > 0; })) {
      --idle_;
      return false;
    }
    --wake_;
    return true;
  }

  // Every queued task is promised to a waiting thread (wake_) or has a
  // thread being made for it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::size_t idle_ = 0;       // waiting threads not promised a task
  std::size_t wake_ = 0;       // promises not yet taken up
  std::size_t reserving_ = 0;  // reserved threads not yet waiting
};

// A job's escaped exception is logged, never fatal.
void LogJobFailure(Logger& log, const char* what, EntryID id) noexcept {
  try {
    log.Error(plomb::Error(what), "job failed", {std::string("entry"), id});
  } catch (...) {
  }
}

struct StopRequest {};
struct AddRequest {
  std::shared_ptr<Entry> entry;
};
struct RemoveRequest {
  EntryID id;
};
struct SnapshotRequest {
  std::shared_ptr<std::promise<std::vector<Entry>>> reply;
};
struct AddDowRequest {
  absl::Time date;
  int dow;
};
struct RemoveDowRequest {
  absl::Time date;
};
using Request =
    std::variant<StopRequest, AddRequest, RemoveRequest, SnapshotRequest, AddDowRequest, RemoveDowRequest>;

// An entry without a next time sorts after every entry with one.
absl::Time SortKey(const Time& next) { return next.IsZero() ? absl::InfiniteFuture() : next.Instant(); }

// Reads a part of a special date; anything that is not a decimal integer
// reads as 0, a number too large to hold as nullopt.
std::optional<std::int64_t> DatePart(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (v > 100000000) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

absl::Time LocalMidnight(absl::CivilDay day) {
  return ResolveLocal(absl::CivilSecond(day), Location::Local().Zone());
}

absl::Time TodayMidnight() {
  return LocalMidnight(absl::ToCivilDay(absl::Now(), Location::Local().Zone()));
}

}  // namespace

Result<absl::Time> ParseSpecDate(std::string_view text) {
  if (text.empty()) return Fail("empty spec string");
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find('-', start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 3) return Fail("incorrect format");
  auto year = DatePart(parts[0]);
  auto month = DatePart(parts[1]);
  auto day = DatePart(parts[2]);
  if (!year || !month || !day) return Fail("incorrect format");
  const absl::CivilDay date(*year, *month, *day);
  if (date.year() != *year || date.month() != *month || date.day() != *day) return Fail("incorrect format");
  return LocalMidnight(date);
}

struct Cron::State {
  // Serialises the operations, including their wait for the hand-off.
  std::mutex runningMu;
  bool running = false;

  // Owned by the run thread while running; by the operations under
  // runningMu otherwise.
  std::unordered_map<EntryID, std::shared_ptr<cron::Entry>> entries;
  // The entries in run order: by next time, entries without one last.
  std::set<std::pair<absl::Time, EntryID>> order;
  std::shared_ptr<SpecDowTable> specDow = std::make_shared<SpecDowTable>();

  Chain chain;
  std::shared_ptr<Logger> logger = DefaultLogger();
  cron::Location location = cron::Location::Local();
  std::shared_ptr<const ScheduleParser> parser = std::make_shared<Parser>(kStandardOptions);
  EntryID nextID = 0;
  std::shared_ptr<WaitGroup> jobWaiter = std::make_shared<WaitGroup>();
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();

  // The hand-off to the run thread: one request at a time (runningMu).
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable taken;
  std::optional<Request> pending;

  Time Now() const { return Time::Now(location); }

  // Waits until the run thread has taken the request. Caller holds runningMu.
  void HandOff(Request request) {
    std::unique_lock<std::mutex> lock(mu);
    pending = std::move(request);
    wake.notify_one();
    taken.wait(lock, [&] { return !pending.has_value(); });
  }

  void Insert(const std::shared_ptr<cron::Entry>& e) {
    entries[e->ID] = e;
    order.emplace(SortKey(e->Next), e->ID);
  }

  void SetNext(cron::Entry& e, const Time& next) {
    order.erase({SortKey(e.Next), e.ID});
    e.Next = next;
    order.emplace(SortKey(e.Next), e.ID);
  }

  void RemoveEntry(EntryID id) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    order.erase({SortKey(it->second->Next), id});
    entries.erase(it);
  }

  std::vector<std::shared_ptr<cron::Entry>> InOrder() const {
    std::vector<std::shared_ptr<cron::Entry>> out;
    out.reserve(order.size());
    for (const auto& [key, id] : order) out.push_back(entries.at(id));
    return out;
  }

  std::vector<cron::Entry> Snapshot() const {
    std::vector<cron::Entry> out;
    out.reserve(order.size());
    for (const auto& [key, id] : order) out.push_back(*entries.at(id));
    return out;
  }

  void CleanExpiredDow() {
    const absl::Time today = TodayMidnight();
    specDow->erase(specDow->begin(), specDow->lower_bound(today));
  }

  // Starts the jobs of the entries, in order, in one hand-off to the
  // workers.
  void StartJobs(const std::vector<cron::Entry*>& due) {
    auto waiter = jobWaiter;
    auto log = logger;
    std::vector<Workers::Task> runs;
    runs.reserve(due.size());
    for (const cron::Entry* e : due) {
      JobPtr job = e->WrappedJob;
      const EntryID id = e->ID;
      waiter->Add();
      runs.emplace_back([waiter, log, job, id](bool started) {
        if (!started) {
          waiter->Done();
          try {
            log->Error(plomb::Error("cannot start a thread"), "job start failed", {std::string("entry"), id});
          } catch (...) {
          }
          return;
        }
        try {
          if (job) job->Run();
        } catch (const std::exception& ex) {
          LogJobFailure(*log, ex.what(), id);
        } catch (...) {
          LogJobFailure(*log, "unknown exception", id);
        }
        waiter->Done();
      });
    }
    Workers::DispatchAll(workers, std::move(runs));
  }

  // Reserves idle threads for the jobs due within a second of the first.
  void ReserveForNext() {
    if (order.empty() || order.begin()->first == absl::InfiniteFuture()) return;
    const absl::Time until = order.begin()->first + absl::Seconds(1);
    std::size_t n = 0;
    for (auto it = order.begin(); it != order.end() && it->first < until && n < 1024; ++it) ++n;
    if (n > 1) Workers::Reserve(workers, n);
  }

  // An entry's next time from now. A one-shot that has not run and whose
  // instant has already come (added late, or its second began while it was
  // handed over) is due now: its job must run, not be dropped.
  static Time NextOf(const cron::Entry& e, const Time& now) {
    Time next = e.Schedule->Next(now);
    if (!next.IsZero() || !e.Prev.IsZero()) return next;
    if (auto at = e.Schedule->Once(); at && *at <= now.Instant()) return Time(*at, now.Loc());
    return next;
  }

  // Works out every entry's next time from now after a special-date change.
  void Reschedule() {
    const Time now = Now();
    for (const auto& e : InOrder()) {
      SetNext(*e, NextOf(*e, now));
      logger->Info("schedule", {std::string("now"), now, std::string("entry"), e->ID, std::string("next"), e->Next});
    }
  }

  void RunLoop();
  void HandleEvent(std::optional<Request>& request, Time& now, std::chrono::steady_clock::time_point& now_steady);
  void LoopError(std::optional<Request>& request, const char* what);
};

void Cron::State::RunLoop() {
  Time now = Now();
  auto now_steady = std::chrono::steady_clock::now();
  std::vector<std::pair<EntryID, Time>> noted;
  try {
    logger->Info("start, now");
    for (const auto& e : InOrder()) {
      SetNext(*e, NextOf(*e, now));
      noted.emplace_back(e->ID, e->Next);
    }
  } catch (const std::exception& ex) {
    std::optional<Request> none;
    LoopError(none, ex.what());
  }
  try {
    // The listing runs beside the loop so that a slow writer does not hold it.
    std::thread([log = logger, noted = std::move(noted)] {
      try {
        for (const auto& [id, next] : noted) {
          log->Info("schedule", {std::string("id"), id, std::string("next"), TimeText{next}});
        }
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The listing is informative only.
  }

  for (;;) {
    // One timer per pass: until the first entry's next time, counted from
    // the now of this pass.
    auto deadline = now_steady + std::chrono::hours(100000);
    if (!order.empty() && order.begin()->first != absl::InfiniteFuture()) {
      const absl::Duration wait = order.begin()->first - now.Instant();
      deadline = now_steady + absl::ToChronoNanoseconds(std::clamp(wait, absl::ZeroDuration(), absl::Hours(100000)));
    }

    try {
      ReserveForNext();
    } catch (const std::exception&) {
      // Reserving only saves time later.
    }

    std::optional<Request> request;
    {
      std::unique_lock<std::mutex> lock(mu);
      for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (pending) {
          request = std::move(pending);
          pending.reset();
          taken.notify_all();
          break;
        }
        wake.wait_until(lock, deadline);
      }
    }

    if (request && std::holds_alternative<StopRequest>(*request)) {
      try {
        logger->Info("stop");
      } catch (...) {
      }
      return;
    }
    try {
      HandleEvent(request, now, now_steady);
    } catch (const std::exception& ex) {
      LoopError(request, ex.what());
    } catch (...) {
      LoopError(request, "unknown exception");
    }
  }
}

// One wake of the timer (no request) or one request other than stop.
void Cron::State::HandleEvent(std::optional<Request>& request, Time& now,
                              std::chrono::steady_clock::time_point& now_steady) {
  if (!request) {
    now = Now();
    now_steady = std::chrono::steady_clock::now();
    logger->Info("wake", {std::string("now"), now});
    std::vector<EntryID> due;
    for (const auto& [key, id] : order) {
      if (key > now.Instant()) break;
      due.push_back(id);
    }
    // Every due job starts before any next time is worked out or logged, so
    // the last of many due in one second is not held back by the others'
    // bookkeeping.
    std::vector<cron::Entry*> starting;
    starting.reserve(due.size());
    for (EntryID id : due) starting.push_back(entries.at(id).get());
    StartJobs(starting);
    for (cron::Entry* entry : starting) {
      cron::Entry& e = *entry;
      e.Prev = e.Next;
      SetNext(e, e.Schedule->Next(now));
      logger->Info("run", {std::string("now"), now, std::string("entry"), e.ID, std::string("next"), e.Next});
    }
    return;
  }

  if (std::holds_alternative<SnapshotRequest>(*request)) {
    // Keeps the same timer: now is left as it was.
    std::get<SnapshotRequest>(*request).reply->set_value(Snapshot());
    return;
  }
  now = Now();
  now_steady = std::chrono::steady_clock::now();
  if (auto* add = std::get_if<AddRequest>(&*request)) {
    add->entry->Next = NextOf(*add->entry, now);
    Insert(add->entry);
    logger->Info("added", {std::string("now"), now, std::string("entry"), add->entry->ID, std::string("next"),
                           add->entry->Next});
  } else if (auto* remove = std::get_if<RemoveRequest>(&*request)) {
    RemoveEntry(remove->id);
    logger->Info("removed", {std::string("entry"), remove->id, std::string("now"), TimeText{now}});
  } else if (auto* add_dow = std::get_if<AddDowRequest>(&*request)) {
    CleanExpiredDow();
    (*specDow)[add_dow->date] = add_dow->dow;
    Reschedule();
    logger->Info("add day of week", {std::string("date"), Time(add_dow->date, cron::Location::Local()),
                                     std::string("dow"), std::int64_t{add_dow->dow}});
  } else if (auto* remove_dow = std::get_if<RemoveDowRequest>(&*request)) {
    CleanExpiredDow();
    specDow->erase(remove_dow->date);
    Reschedule();
    logger->Info("remvoe day of week",
                 {std::string("date"), TimeText{Time(remove_dow->date, cron::Location::Local())}});
  }
  now = Now();
  now_steady = std::chrono::steady_clock::now();
}

void Cron::State::LoopError(std::optional<Request>& request, const char* what) {
  // The loop goes on: a failure of one event must not leave callers waiting
  // on a run thread that is gone.
  if (request && std::holds_alternative<SnapshotRequest>(*request)) {
    try {
      std::get<SnapshotRequest>(*request).reply->set_exception(std::current_exception());
    } catch (...) {
    }
  }
  const std::string line = DefaultLine(absl::Now(), std::string("run loop failed, error=") + what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Cron::Cron(const std::vector<CronOption>& options) : s_(std::make_shared<State>()) {
  for (const auto& option : options) {
    if (option) option(*this);
  }
}

Cron::~Cron() {
  {
    std::lock_guard<std::mutex> lock(s_->runningMu);
    if (s_->running) {
      s_->HandOff(StopRequest{});
      s_->running = false;
    }
  }
  if (thread_.joinable()) thread_.join();
}

void Cron::SetParser(std::shared_ptr<const ScheduleParser> parser) { s_->parser = std::move(parser); }
void Cron::SetLogger(std::shared_ptr<Logger> logger) { s_->logger = std::move(logger); }
void Cron::SetChain(Chain chain) { s_->chain = std::move(chain); }
void Cron::SetLocation(cron::Location location) { s_->location = std::move(location); }

EntryID Cron::Schedule(SchedulePtr schedule, JobPtr job) {
  std::lock_guard<std::mutex> lock(s_->runningMu);
  auto entry = std::make_shared<cron::Entry>();
  entry->ID = ++s_->nextID;
  entry->Schedule = std::move(schedule);
  entry->WrappedJob = s_->chain.Then(job);
  entry->Job = std::move(job);
  const EntryID id = entry->ID;
  if (s_->running) {
    s_->HandOff(AddRequest{std::move(entry)});
  } else {
    s_->Insert(entry);
  }
  return id;
}

Result<EntryID> Cron::AddJob(std::string_view spec, JobPtr job) {
  auto schedule = s_->parser->Parse(spec);
  if (!schedule) return tl::unexpected(schedule.error());
  (*schedule)->SetSpecDow(s_->specDow);
  return Schedule(std::move(*schedule), std::move(job));
}

Result<EntryID> Cron::AddFunc(std::string_view spec, std::function<void()> cmd) {
  return AddJob(spec, std::make_shared<FuncJob>(std::move(cmd)));
}

Result<EntryID> Cron::AddTimeFunc(const Time& t, std::int64_t dow, std::function<void()> cmd) {
  auto schedule = s_->parser->ParseTime(t, dow);
  if (!schedule) return tl::unexpected(schedule.error());
  (*schedule)->SetSpecDow(s_->specDow);
  return Schedule(std::move(*schedule), std::make_shared<FuncJob>(std::move(cmd)));
}

void Cron::Remove(EntryID id) {
  std::lock_guard<std::mutex> lock(s_->runningMu);
  if (s_->running) {
    s_->HandOff(RemoveRequest{id});
  } else {
    s_->RemoveEntry(id);
  }
}

std::vector<Entry> Cron::Entries() {
  std::lock_guard<std::mutex> lock(s_->runningMu);
  if (!s_->running) return s_->Snapshot();
  auto reply = std::make_shared<std::promise<std::vector<cron::Entry>>>();
  auto result = reply->get_future();
  s_->HandOff(SnapshotRequest{reply});
  try {
    return result.get();
  } catch (...) {
    return {};
  }
}

Entry Cron::Entry(EntryID id) {
  for (auto& e : Entries()) {
    if (e.ID == id) return e;
  }
  return cron::Entry{};
}

Location Cron::Location() const { return s_->location; }

void Cron::Start() {
  std::lock_guard<std::mutex> lock(s_->runningMu);
  if (s_->running) return;
  s_->running = true;
  // A loop ended by an earlier Stop has nothing left to do but return.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([s = s_] { s->RunLoop(); });
  } catch (const std::system_error& ex) {
    s_->running = false;
    s_->logger->Error(plomb::Error(ex.what()), "start failed");
  }
}

void Cron::Run() {
  std::shared_ptr<State> s = s_;
  {
    std::lock_guard<std::mutex> lock(s->runningMu);
    if (s->running) return;
    s->running = true;
  }
  s->RunLoop();
}

std::shared_future<void> Cron::Stop() {
  std::lock_guard<std::mutex> lock(s_->runningMu);
  if (s_->running) {
    s_->HandOff(StopRequest{});
    s_->running = false;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> signal = done->get_future().share();
  auto waiter = s_->jobWaiter;
  if (waiter->Idle()) {
    done->set_value();
    return signal;
  }
  try {
    std::thread([waiter, done] {
      waiter->Wait();
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    waiter->Wait();
    done->set_value();
  }
  return signal;
}

Status Cron::AddSpecDow(std::string_view date, int dow) {
  auto day = ParseSpecDate(date);
  if (!day) return tl::unexpected(day.error());
  if (*day < TodayMidnight() || dow < 0 || dow > 6) return Fail("special date is invalid");
  std::lock_guard<std::mutex> lock(s_->runningMu);
  if (s_->running) {
    s_->HandOff(AddDowRequest{*day, dow});
  } else {
    s_->CleanExpiredDow();
    (*s_->specDow)[*day] = dow;
  }
  return Ok();
}

void Cron::RemoveSpecDow(std::string_view date) {
  auto day = ParseSpecDate(date);
  if (!day) return;
  std::lock_guard<std::mutex> lock(s_->runningMu);
  if (s_->running) {
    s_->HandOff(RemoveDowRequest{*day});
  } else {
    s_->CleanExpiredDow();
    s_->specDow->erase(*day);
  }
}

CronOption WithParser(std::shared_ptr<const ScheduleParser> parser) {
  return [parser](Cron& c) { c.SetParser(parser); };
}

CronOption WithSeconds() { return WithParser(std::make_shared<Parser>(kSecondsOptions)); }

CronOption WithLogger(std::shared_ptr<Logger> logger) {
  return [logger](Cron& c) { c.SetLogger(logger); };
}

CronOption WithChain(Chain chain) {
  return [chain](Cron& c) { c.SetChain(chain); };
}

CronOption WithLocation(cron::Location location) {
  return [location](Cron& c) { c.SetLocation(location); };
}

}  // namespace plomb::cron
