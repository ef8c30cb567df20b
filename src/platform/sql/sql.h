#pragma once
// A thin SQL layer over libmariadb and libpq: connections that run prepared
// statements with bound values only (no value is ever spliced into SQL text),
// a pool with a limit of open connections that drops broken connections and
// opens new ones on demand, and cancellation contexts for callers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace plomb::sql {

enum class Backend { kMysql, kPostgres };

// A point in time sent as a date-time value, whole seconds. Towards the
// server it is written in the host's local zone (MySQL TIMESTAMP with the
// session zone SYSTEM, PostgreSQL timestamp without zone).
struct Timestamp {
  int64_t unix_seconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Rounds to the nearest whole second, halfway up, so both servers store the
// same value (MariaDB would truncate, PostgreSQL rounds).
Timestamp RoundToSecond(std::chrono::system_clock::time_point t);
// "YYYY-mm-dd HH:MM:SS" in the local zone, and back.
std::string FormatLocal(int64_t unix_seconds);
Result<int64_t> ParseLocal(std::string_view text);

// A bound value. std::monostate is SQL NULL.
using Value = std::variant<std::monostate, int64_t, double, bool, std::string, Timestamp>;

// One result row; every column as text (or NULL), converted on access.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<std::optional<std::string>> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  bool IsNull(size_t i) const { return !cols_.at(i).has_value(); }
  // NULL reads as "" / 0.
  const std::string& Text(size_t i) const;
  Result<int64_t> Int(size_t i) const;
  Result<bool> Bool(size_t i) const;
  // NULL is an error: for columns where NULL means "nothing there" (the
  // MIN of no rows), which "" or 0 would hide.
  Result<std::string> NotNullText(size_t i) const;
  Result<int64_t> NotNullInt(size_t i) const;
  std::vector<std::optional<std::string>>& cols() { return cols_; }

 private:
  std::vector<std::optional<std::string>> cols_;
};

// One row handed out in place, without copies: column names and cells are
// views into the client library's result, valid only during the call that
// hands the row out (copy what must outlive it). NULL is a cell without data.
class RowView {
 public:
  RowView(std::span<const std::string_view> names, std::span<const std::string_view> cells)
      : names_(names), cells_(cells) {}
  size_t size() const { return cells_.size(); }
  std::string_view Name(size_t i) const { return names_[i]; }
  bool IsNull(size_t i) const { return cells_[i].data() == nullptr; }
  // NULL reads as "" / 0, as Row does.
  std::string_view Text(size_t i) const { return cells_[i]; }
  Result<int64_t> Int(size_t i) const;

 private:
  std::span<const std::string_view> names_;
  std::span<const std::string_view> cells_;
};

// A callable borrowed for one call: unlike std::function it never allocates,
// and it must not be kept past the call that receives it.
template <typename Sig>
class FunctionRef;
template <typename R, typename... A>
class FunctionRef<R(A...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f)  // NOLINT: converts like std::function
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

using RowFn = FunctionRef<void(const RowView&)>;

struct Rows {
  std::vector<std::string> columns;
  // The server's type name of each column, upper case ("BIGINT", "VARCHAR",
  // "TIMESTAMP" on MySQL; "INT8", "VARCHAR", "TIMESTAMP" on PostgreSQL). A
  // PostgreSQL type without a built-in name reads as its type OID in decimal.
  std::vector<std::string> types;
  std::vector<Row> rows;
};

// Whether a statement goes through the connection's prepared-statement cache.
// A cached statement keeps the table shape it was prepared against: after
// DDL on a table it names old columns (MariaDB) or fails (MariaDB 2057, which
// drops the connection; PostgreSQL 0A000 once). Statements that read a
// table's shape after changing it run uncached.
enum class Cache { kYes, kNo };

struct ExecResult {
  int64_t affected_rows = 0;
  int64_t last_insert_id = 0;  // MySQL only; PostgreSQL reports ids through RETURNING
};

// Connection settings, handed to the client libraries as separate parameters
// (never assembled into a connection string), so any password and an IPv6
// host work.
struct ConnectParams {
  Backend backend = Backend::kMysql;
  std::string host;         // TCP host; ignored for MySQL when unix_socket is set
  int port = 0;
  std::string unix_socket;  // MySQL: connect over this socket instead of TCP
  std::string user;
  std::string password;
  std::string database;
  int connect_timeout_seconds = 5;
  // How long one read or write may wait on the server, so a host that drops
  // off the network cannot hold a caller for ever: MySQL read and write
  // timeouts; PostgreSQL TCP keepalives and TCP_USER_TIMEOUT (which bound a
  // dead peer without cutting a long statement). 0: no bound.
  int io_timeout_seconds = 0;
  // PostgreSQL: applied in the prepare step to every statement that carries
  // values (the KingbaseES client's placeholder rewrite). Empty: unchanged.
  std::function<Result<std::string>(std::string_view)> rewrite;
};

// A caller's cancellation: a deadline and/or a stop token. The default one
// never ends. Checked before a connection is taken, while waiting for one,
// and before each statement is sent; a stop request also aborts the
// statement in flight.
class Context {
 public:
  Context() = default;
  static Context Background() { return {}; }
  Context WithTimeout(std::chrono::steady_clock::duration d) const;
  Context WithStop(std::stop_token token) const;
  bool Done() const;
  // "context canceled" or "context deadline exceeded" once Done.
  Status Err() const;
  const std::optional<std::chrono::steady_clock::time_point>& deadline() const { return deadline_; }
  const std::stop_token& stop() const { return stop_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::stop_token stop_;
};

// One open connection. Not thread-safe: the pool hands it to one user at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Backend backend() const = 0;
  // A prepared statement with its values bound, cached per connection unless
  // `cache` is kNo (then prepared for this call and closed after it).
  virtual Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args, Cache cache = Cache::kYes) = 0;
  virtual Result<Rows> Query(std::string_view sql, std::span<const Value> args, Cache cache = Cache::kYes) = 0;
  // Hands each row to `row` in place (see RowView) and returns how many
  // there were. `row` must not use this connection. The client back ends read
  // straight from their result buffers; the default goes through Query.
  virtual Result<int64_t> QueryRows(std::string_view sql, std::span<const Value> args, Cache cache, RowFn row);
  // Runs a trusted text of several statements (migration scripts). Takes no values.
  virtual Status ExecScript(std::string_view script) = 0;
  // True once the connection is known to be unusable.
  virtual bool Broken() const = 0;
  // A check without a round trip: false when the server has closed an idle
  // connection (killed, restarted, timed out).
  virtual bool IdleAlive() = 0;
  virtual std::string ServerVersion() = 0;
  // From another thread, without blocking: the call in flight returns at
  // once with an error, even when the server no longer answers (the socket
  // is shut down). The connection is broken afterwards.
  virtual void Abort() = 0;
  // A request that the server stop this connection's statement (MySQL KILL
  // QUERY, a PostgreSQL cancel request). Self-contained: it may block on the
  // network and may run after the connection is gone.
  virtual std::function<void()> ServerCancel() const = 0;
};

Result<std::unique_ptr<Conn>> Connect(const ConnectParams& params);

}  // namespace plomb::sql
