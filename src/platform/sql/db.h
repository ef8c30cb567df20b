#pragma once
// A database handle: a pool of connections to one server with a limit of open
// connections, the server's dialect, error translation and statement logging.
// Safe for use from any thread.
//
// Broken connections are dropped when a statement fails on them, and idle
// connections are checked without a round trip before reuse, so a killed
// session or a restarted server costs the calls in flight, never the handle.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sql/dialect.h"
#include "platform/sql/sql.h"
#include "platform/sql/statement_log.h"
#include "platform/sql/watchdog.h"

namespace plomb::sql {

// Which statements the statement log (standard output) shows: failures only
// (the default), also slow ones (over 500 ms), every statement, or nothing.
// Statements are always logged without their values (they may hold
// credentials).
enum class LogMode { kSilent, kError, kWarn, kInfo };
// "info", "warn", "silent"; any other word (empty included) is kError.
LogMode ParseLogMode(std::string_view word);

class DB {
 public:
  struct Stats {
    int open = 0;              // open connections, idle and in use
    int idle = 0;
    int64_t opened_total = 0;  // connections ever opened
    int64_t dropped_total = 0; // broken connections thrown away
  };

  // No connection is opened until one is needed (or Ping).
  DB(ConnectParams params, std::shared_ptr<const Dialect> dialect, int max_open);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  void SetMaxOpenConns(int n);
  int MaxOpenConns() const;
  void SetLogMode(LogMode m) { log_mode_ = m; }
  // Bounds for callers that bring no deadline of their own (the earlier of
  // the two wins): how long one statement may run before it is cancelled and
  // its connection dropped, and how long a caller waits for a free
  // connection. Zero: no bound.
  void SetStatementTimeout(std::chrono::milliseconds d) { statement_timeout_ms_ = d.count(); }
  void SetConnWaitTimeout(std::chrono::milliseconds d) { conn_wait_timeout_ms_ = d.count(); }
  const Dialect& dialect() const { return *dialect_; }
  const ConnectParams& params() const { return params_; }
  Stats GetStats() const;

  // Checks that the server answers (opens a connection when none is idle).
  Status Ping(const Context& ctx);

  // Errors are translated by the dialect; failures are logged per LogMode.
  // `where` is the caller's position, named by the statement log.
  Result<ExecResult> Exec(const Context& ctx, const Stmt& stmt, Cache cache = Cache::kYes,
                          CallSite where = {});
  Result<Rows> Query(const Context& ctx, const Stmt& stmt, Cache cache = Cache::kYes,
                     CallSite where = {});
  // Hands each row to `row` in place, while the connection is held (see
  // RowView: copy what must outlive the call), and returns how many there
  // were. `row` must not use this handle. Errors are the statement's only.
  Result<int64_t> QueryRows(const Context& ctx, const Stmt& stmt, RowFn row, Cache cache = Cache::kYes,
                            CallSite where = {});
  // The same for a statement that only reads, which may run twice: an idle
  // connection is taken without the check, and when the statement finds it
  // closed by the server (killed, restarted, timed out) before any row was
  // handed out, it runs once more on another, checked connection. A read
  // thus saves the check's system call, and a session lost while idle still
  // costs it no call.
  Result<int64_t> ReadRows(const Context& ctx, const Stmt& stmt, RowFn row, Cache cache = Cache::kYes,
                           CallSite where = {});

  // A connection for the caller alone until the lease ends (scripts, save
  // points, several statements on one session).
  class Lease {
   public:
    Lease(Lease&& o) noexcept : db_(o.db_), conn_(std::move(o.conn_)) { o.db_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }
    // Closes the connection instead of returning it to the pool (its session
    // state must not reach the next user). The lease is empty afterwards.
    void Discard();

   private:
    friend class DB;
    Lease(DB* db, std::unique_ptr<Conn> c) : db_(db), conn_(std::move(c)) {}
    DB* db_;
    std::unique_ptr<Conn> conn_;
  };
  Result<Lease> Acquire(const Context& ctx);

 private:
  struct Taken {
    bool waited = false;     // had to wait for or open a connection
    bool unchecked = false;  // an idle one, taken without IdleAlive
  };
  // Acquire; with check_idle false an idle connection is taken unchecked.
  Result<Lease> Take(const Context& ctx, bool check_idle, Taken& how);
  // One statement on a pooled connection: lease, watch, translate, log.
  // `rows` counts a result's rows for the statement log. With `rerun`, the
  // statement only reads (see ReadRows); rerun() says whether it may still
  // run again.
  template <typename T, typename Fn, typename Count>
  Result<T> Statement(const Context& ctx, const Stmt& stmt, const CallSite& where, Fn fn, Count rows,
                      const FunctionRef<bool()>* rerun = nullptr);
  // One run of it; `lost_idle` tells that an unchecked connection turned
  // out closed by the server.
  template <typename T, typename Fn>
  Result<T> Attempt(const Context& ctx, std::chrono::steady_clock::time_point start, bool check_idle, Fn& fn,
                    bool& lost_idle);
  void Release(std::unique_ptr<Conn> c);
  void Close(std::unique_ptr<Conn> c);
  // Runs one statement on the lease under the caller's deadline or stop
  // request and the statement bound.
  // `now` is a reading of the clock taken just before.
  template <typename Fn>
  auto RunWatched(const Context& ctx, Lease& lease, std::chrono::steady_clock::time_point now, Fn fn) -> decltype(fn());
  // Reads the clock only when the entry is written or may be (slow ones).
  void LogStatement(const Stmt& stmt, const CallSite& where, std::chrono::steady_clock::time_point start,
                    int64_t rows, const Error* err) const;

  const ConnectParams params_;
  const std::shared_ptr<const Dialect> dialect_;
  LogMode log_mode_ = LogMode::kError;
  std::atomic<int64_t> statement_timeout_ms_{0};
  std::atomic<int64_t> conn_wait_timeout_ms_{0};
  std::unique_ptr<Watchdog> watchdog_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int max_open_;
  int64_t opened_total_ = 0;
  int64_t dropped_total_ = 0;
};

}  // namespace plomb::sql
