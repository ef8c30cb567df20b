/*
 * Pools Conn objects and runs statements with timeouts, cancellation, one retry on a stale idle
 * connection, and statement logging. Under mu_, open_ counts both idle and leased connections, and
 * cv_ wakes waiters when a connection comes back or a slot frees up. Exec, Query, QueryRows and
 * ReadRows go through Statement, then Attempt, then RunWatched. Along that path the call takes a
 * lease, runs under the watchdog armed for the deadline and stop token, translates errors through
 * the dialect, may retry once, and then logs.
 */
#include "platform/sql/db.h"

#include <algorithm>
#include <optional>
#include <stop_token>

#include "platform/log/log.h"
#include "platform/sql/errors.h"
#include "platform/sql/statement_log.h"

namespace plomb::sql {

namespace {
constexpr auto kSlowStatement = std::chrono::milliseconds(500);

// A stop request interrupts the statement through the watchdog.
struct FireOnStop {
  Watchdog* dog;
  uint64_t ticket;
  void operator()() const noexcept { dog->Fire(ticket); }
};
// Connecting is bounded by the caller's deadline too (in whole seconds, as
// the client libraries count).
ConnectParams WithinDeadline(const ConnectParams& p, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return p;
  auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - std::chrono::steady_clock::now()).count();
  ConnectParams q = p;
  int limit = q.connect_timeout_seconds > 0 ? q.connect_timeout_seconds : 5;
  q.connect_timeout_seconds = static_cast<int>(std::clamp<int64_t>(left, 1, limit));
  return q;
}
}  // namespace

// Any other word, including "error" and "", gives kError.
LogMode ParseLogMode(std::string_view word) {
  if (word == "info") return LogMode::kInfo;
  if (word == "warn") return LogMode::kWarn;
  if (word == "silent") return LogMode::kSilent;
  return LogMode::kError;
}

DB::DB(ConnectParams params, std::shared_ptr<const Dialect> dialect, int max_open)
    : params_(std::move(params)),
      dialect_(std::move(dialect)),
      watchdog_(std::make_unique<Watchdog>()),
      max_open_(std::max(1, max_open)) {}

DB::~DB() = default;

// Shrinking closes idle connections only while the count is above the new cap. Leased connections
// are closed by Release when they come back. Waiters are woken so they can recheck against the new
// cap.
void DB::SetMaxOpenConns(int n) {
  {
    std::lock_guard lk(mu_);
    max_open_ = std::max(1, n);
    while (open_ > max_open_ && !idle_.empty()) {
      idle_.pop_back();
      --open_;
    }
  }
  cv_.notify_all();
}

int DB::MaxOpenConns() const {
  std::lock_guard lk(mu_);
  return max_open_;
}

DB::Stats DB::GetStats() const {
  std::lock_guard lk(mu_);
  return Stats{open_, static_cast<int>(idle_.size()), opened_total_, dropped_total_};
}

Result<DB::Lease> DB::Acquire(const Context& ctx) {
  Taken how;
  return Take(ctx, true, how);
}

// Idle connections are taken newest first. With check_idle they are probed through IdleAlive;
// without it only Broken is read, and the lease is marked unchecked. Dead ones are dropped with
// the lock released. A slot is reserved by ++open_ before connecting unlocked, so concurrent
// callers cannot exceed the cap. The pool and context deadlines are set once, on the first pass
// that finds no usable idle connection.
Result<DB::Lease> DB::Take(const Context& ctx, bool check_idle, Taken& how) {
  using namespace std::chrono;
  const milliseconds wait_bound(conn_wait_timeout_ms_.load());
  // Set once a connection is not at hand: an idle one needs no clock.
  std::optional<steady_clock::time_point> pool_deadline, deadline;
  std::unique_lock lk(mu_);
  for (;;) {
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    // A wait_bound of 0 sets no pool deadline. The bound is printed in seconds, so 1500 ms shows
    // as 1.5s.
    if (pool_deadline && steady_clock::now() >= *pool_deadline)
      return Failf("no database connection free within {}s ({} open)", wait_bound.count() / 1000.0, open_);
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (check_idle ? c->IdleAlive() : !c->Broken()) {
        how.unchecked = !check_idle;
        return Lease(this, std::move(c));
      }
      --open_;
      ++dropped_total_;
      lk.unlock();
      c.reset();  // closing may touch the network; not under the lock
      lk.lock();
    }
    if (!how.waited) {
      how.waited = true;
      if (wait_bound.count() > 0) pool_deadline = steady_clock::now() + wait_bound;
      deadline = ctx.deadline();
      if (pool_deadline && (!deadline || *pool_deadline < *deadline)) deadline = pool_deadline;
    }
    if (open_ < max_open_) {
      ++open_;
      lk.unlock();
      auto c = Connect(WithinDeadline(params_, deadline));
      lk.lock();
      if (!c) {
        --open_;
        lk.unlock();
        cv_.notify_one();
        // When the context ended during connecting, the error names the cancel or deadline and
        // wraps the connect error.
        if (auto st = ctx.Err(); !st) return tl::unexpected(Error(st.error().Message(), c.error()));
        return tl::unexpected(c.error());
      }
      ++opened_total_;
      return Lease(this, std::move(*c));
    }
    auto ready = [&] { return !idle_.empty() || open_ < max_open_; };
    if (deadline) {
      // Returns on stop, on deadline or when ready() holds; the next pass of the loop reports
      // which.
      cv_.wait_until(lk, ctx.stop(), *deadline, ready);
    } else {
      cv_.wait(lk, ctx.stop(), ready);
    }
  }
}

// A broken connection, or one above the cap, is closed and its slot freed. Any other goes to the
// back of idle_, so the next Take gets it first. dropped_total_ counts only broken connections.
void DB::Release(std::unique_ptr<Conn> c) {
  std::unique_lock lk(mu_);
  if (c->Broken() || open_ > max_open_) {
    --open_;
    if (c->Broken()) ++dropped_total_;
    lk.unlock();
    c.reset();
  } else {
    idle_.push_back(std::move(c));
    lk.unlock();
  }
  cv_.notify_one();
}

void DB::Close(std::unique_ptr<Conn> c) {
  const bool broken = c->Broken();
  c.reset();  // closing may touch the network; not under the lock
  {
    std::lock_guard lk(mu_);
    --open_;
    if (broken) ++dropped_total_;
  }
  cv_.notify_one();
}

// Moves conn_ out, so the destructor later finds it empty and does nothing.
void DB::Lease::Discard() {
  if (db_ != nullptr && conn_) db_->Close(std::move(conn_));
}

DB::Lease::~Lease() {
  if (db_ != nullptr && conn_) db_->Release(std::move(conn_));
}

// Succeeds when a connection can be taken, either a probed idle one or a new one; the lease goes
// back to the pool on return.
Status DB::Ping(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return tl::unexpected(lease.error());
  return Ok();
}

// Nothing is logged in kSilent mode, and record-not-found is never logged. Successes are logged
// only from kWarn upward in the enum's order: as slow past 500 ms, or as done only in kInfo.
void DB::LogStatement(const Stmt& stmt, const CallSite& where, std::chrono::steady_clock::time_point start,
                      int64_t rows, const Error* err) const {
  if (log_mode_ == LogMode::kSilent) return;
  if (err == nullptr && log_mode_ < LogMode::kWarn) return;
  const auto took = std::chrono::steady_clock::now() - start;
  StatementOutcome outcome;
  std::string what;
  if (err != nullptr) {
    if (Is(*err, ErrRecordNotFound())) return;
    outcome = StatementOutcome::kFailed;
    what = err->Full();  // the server's own text too, which replies leave out
  } else if (log_mode_ >= LogMode::kWarn && took > kSlowStatement) {
    outcome = StatementOutcome::kSlow;
    what = "SLOW SQL >= 500ms";
  } else if (log_mode_ == LogMode::kInfo) {
    outcome = StatementOutcome::kDone;
  } else {
    return;
  }
  WriteStatementEntry(FormatStatementEntry(outcome, CallerPosition(where), what, took, rows, stmt.sql()));
}

// The deadline is the earlier of the context's and now plus the statement bound; bounded_here
// records that the bound was tighter, which picks the error text. With no deadline and no stop, fn
// runs without the watchdog. When Disarm returns true, the connection is discarded even if fn
// succeeded. With a 2000 ms bound, the error reads "statement cancelled after 2s".
template <typename Fn>
auto DB::RunWatched(const Context& ctx, Lease& lease, std::chrono::steady_clock::time_point now, Fn fn)
    -> decltype(fn()) {
  using namespace std::chrono;
  std::optional<steady_clock::time_point> deadline = ctx.deadline();
  const milliseconds bound(statement_timeout_ms_.load());
  bool bounded_here = false;
  if (bound.count() > 0) {
    auto d = now + bound;
    if (!deadline || d < *deadline) deadline = d, bounded_here = true;
  }
  if (!deadline && !ctx.stop().stop_possible()) return fn();
  const uint64_t ticket = watchdog_->Arm(*lease, deadline);
  std::optional<std::stop_callback<FireOnStop>> cb;
  if (ctx.stop().stop_possible()) cb.emplace(ctx.stop(), FireOnStop{watchdog_.get(), ticket});
  auto r = fn();
  // Destroying the stop_callback waits for a callback already running, so no Fire for this ticket
  // can follow Disarm.
  cb.reset();
  if (!watchdog_->Disarm(ticket)) return r;
  // Whatever the statement left on the session is unknown (and its socket
  // is shut down): the connection goes, never back to the pool.
  lease.Discard();
  if (r) return r;
  if (ctx.stop().stop_requested()) return tl::unexpected(Error("context canceled", r.error()));
  if (bounded_here)
    return tl::unexpected(Error(fmt::format("statement cancelled after {}s", bound.count() / 1000.0), r.error()));
  return tl::unexpected(Error("context deadline exceeded", r.error()));
}

// The context is checked again after the lease, because Take can succeed just as the context ends.
// lost_idle is computed only for a lease taken from idle without a probe.
template <typename T, typename Fn>
Result<T> DB::Attempt(const Context& ctx, std::chrono::steady_clock::time_point start, bool check_idle, Fn& fn,
                      bool& lost_idle) {
  Taken how;
  auto lease = Take(ctx, check_idle, how);
  if (!lease) return tl::unexpected(lease.error());
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  // A connection at hand took microseconds: the statement's bound runs from
  // the start of the call without reading the clock again.
  const auto now = how.waited ? std::chrono::steady_clock::now() : start;
  auto res = RunWatched(ctx, *lease, now, [&] { return fn(**lease); });
  if (res) return res;
  // Closed by the server while idle: the client saw the failure (broken), or
  // read the server's last words as the statement's error and the close is
  // still waiting (not IdleAlive, which marks it broken). Either way it
  // leaves the pool when the lease ends.
  Conn* c = lease->conn_.get();
  lost_idle = how.unchecked && c != nullptr && (c->Broken() || !c->IdleAlive());
  return tl::unexpected(dialect_->Translate(res.error()));
}

// A statement that failed to build is logged and returned without touching the pool. A rerun
// predicate turns off the first attempt's idle probe, so lost_idle can be true only when rerun is
// non-null. The retry probes idle connections, runs only if rerun agrees and the context is still
// live, and the outcome is logged once.
template <typename T, typename Fn, typename Count>
Result<T> DB::Statement(const Context& ctx, const Stmt& stmt, const CallSite& where, Fn fn, Count rows,
                        const FunctionRef<bool()>* rerun) {
  const auto start = std::chrono::steady_clock::now();
  if (const auto& refused = stmt.error()) {
    LogStatement(stmt, where, start, 0, &*refused);
    return tl::unexpected(*refused);
  }
  bool lost_idle = false;
  Result<T> r = Attempt<T>(ctx, start, rerun == nullptr, fn, lost_idle);
  if (!r && lost_idle && (*rerun)() && ctx.Err())
    r = Attempt<T>(ctx, std::chrono::steady_clock::now(), true, fn, lost_idle);
  LogStatement(stmt, where, start, r ? rows(*r) : 0, r ? nullptr : &r.error());
  return r;
}

// Passes no rerun predicate, so idle connections are always probed and there is no retry; Query
// and QueryRows below work the same way.
Result<ExecResult> DB::Exec(const Context& ctx, const Stmt& stmt, Cache cache, CallSite where) {
  return Statement<ExecResult>(
      ctx, stmt, where, [&](Conn& c) { return c.Exec(stmt.sql(), stmt.args(), cache); },
      [](const ExecResult& e) { return e.affected_rows; });
}

Result<Rows> DB::Query(const Context& ctx, const Stmt& stmt, Cache cache, CallSite where) {
  return Statement<Rows>(
      ctx, stmt, where, [&](Conn& c) { return c.Query(stmt.sql(), stmt.args(), cache); },
      [](const Rows& r) { return static_cast<int64_t>(r.rows.size()); });
}

Result<int64_t> DB::QueryRows(const Context& ctx, const Stmt& stmt, RowFn row, Cache cache, CallSite where) {
  return Statement<int64_t>(
      ctx, stmt, where, [&](Conn& c) { return c.QueryRows(stmt.sql(), stmt.args(), cache, row); },
      [](int64_t n) { return n; });
}

// The predicate stays true only while no row has reached the caller, so a retry never hands the
// same rows over twice.
Result<int64_t> DB::ReadRows(const Context& ctx, const Stmt& stmt, RowFn row, Cache cache, CallSite where) {
  bool handed = false;
  auto counted = [&](const RowView& r) {
    handed = true;
    row(r);
  };
  auto none_handed = [&] { return !handed; };
  const FunctionRef<bool()> rerun = none_handed;
  return Statement<int64_t>(
      ctx, stmt, where, [&](Conn& c) { return c.QueryRows(stmt.sql(), stmt.args(), cache, counted); },
      [](int64_t n) { return n; }, &rerun);
}

}  // namespace plomb::sql
