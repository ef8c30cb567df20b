// PostgreSQL-protocol connections (PostgreSQL, KingbaseES) over libpq, with
// named prepared statements cached per connection and values sent as text.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <vector>
#include <cstdlib>
#include <unordered_map>

#include <libpq-fe.h>

#include "platform/sql/conn_impl.h"
#include "platform/sql/postgres_options.h"
#include "platform/log/log.h"
#include "platform/sql/errors.h"

namespace plomb::sql {

namespace {

// Bound on named statements kept per connection; when Prepare finds the map already at 128 entries
// and gets a new text, it deallocates every statement on the server and starts the cache over.
constexpr size_t kMaxCachedStatements = 128;

// Strips trailing newlines and spaces from libpq messages, which end in a newline; a null pointer
// gives an empty string.
std::string Trim(const char* s) {
  std::string t = s ? s : "";
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// Together with std::equal_to<> in stmts_, the is_transparent tag lets a std::string_view key be
// looked up without building a std::string first.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Upper-case names of the built-in types (pg_type.h); other types, which
// would cost a catalogue round trip to name, read as their OID.
std::string TypeName(Oid oid) {
  switch (oid) {
    case 16: return "BOOL";
    case 17: return "BYTEA";
    case 18: return "CHAR";
    case 19: return "NAME";
    case 20: return "INT8";
    case 21: return "INT2";
    case 23: return "INT4";
    case 25: return "TEXT";
    case 26: return "OID";
    case 114: return "JSON";
    case 700: return "FLOAT4";
    case 701: return "FLOAT8";
    case 1042: return "BPCHAR";
    case 1043: return "VARCHAR";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1184: return "TIMESTAMPTZ";
    case 1186: return "INTERVAL";
    case 1266: return "TIMETZ";
    case 1560: return "BIT";
    case 1562: return "VARBIT";
    case 1700: return "NUMERIC";
    case 2950: return "UUID";
    case 3802: return "JSONB";
    default: return std::to_string(oid);
  }
}

// Owns one PGresult and clears it at scope end; a null pointer is allowed, so it can wrap a failed
// call too.
struct ResultGuard {
  PGresult* r;
  ~ResultGuard() { if (r) PQclear(r); }
};

class PgConn final : public Conn {
 public:
  PgConn(PGconn* c, std::function<Result<std::string>(std::string_view)> rewrite)
      : c_(c), fd_(PQsocket(c)), cancel_(PQgetCancel(c), PQfreeCancel), rewrite_(std::move(rewrite)) {}
  ~PgConn() override { PQfinish(c_); }

  void Abort() override {
    aborted_ = true;
    // Shutting the socket makes a libpq read or write blocked in another thread return with an
    // error, and aborted_ keeps Broken true from then on.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  std::function<void()> ServerCancel() const override {
    // The lambda holds its own copy of the shared pointer, so the PGcancel stays alive even if
    // this connection has been destroyed by the time the request runs.
    return [cancel = cancel_] {
      char err[256] = {};
      // PQcancel returns 0 on failure and fills err; with no cancel handle, err stays empty.
      if (cancel == nullptr || PQcancel(cancel.get(), err, sizeof err) == 0)
        log::Warning("cancel statement on the server failed: {}", Trim(err));
    };
  }

  Backend backend() const override { return Backend::kPostgres; }
  bool Broken() const override { return broken_ || aborted_ || PQstatus(c_) != CONNECTION_OK; }

  bool IdleAlive() override {
    if (Broken()) return false;
    pollfd p{};
    p.fd = PQsocket(c_);
    p.events = POLLIN;
    // An idle session receives nothing unless it listens: anything readable
    // is the server's goodbye (terminated backend, shutdown) or EOF.
    if (p.fd < 0 || ::poll(&p, 1, 0) != 0) {
      broken_ = true;
      return false;
    }
    return true;
  }

  std::string ServerVersion() override {
    const char* v = PQparameterStatus(c_, "server_version");
    return v ? v : "";
  }

  Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args, Cache cache) override {
    auto r = Run(sql, args, cache);
    if (!r) return tl::unexpected(r.error());
    ResultGuard g{*r};
    ExecResult out;
    const char* n = PQcmdTuples(*r);
    // PQcmdTuples gives the count from the command tag, for example "3" after an insert of three
    // rows, and an empty string for commands without a count, which leaves affected_rows at 0.
    if (n && *n) out.affected_rows = std::strtoll(n, nullptr, 10);
    return out;
  }

  Result<Rows> Query(std::string_view sql, std::span<const Value> args, Cache cache) override {
    auto r = Run(sql, args, cache);
    if (!r) return tl::unexpected(r.error());
    ResultGuard g{*r};
    Rows out;
    int nf = PQnfields(*r), nt = PQntuples(*r);
    out.columns.reserve(nf);
    out.types.reserve(nf);
    for (int i = 0; i < nf; ++i) {
      out.columns.emplace_back(PQfname(*r, i));
      out.types.push_back(TypeName(PQftype(*r, i)));
    }
    out.rows.reserve(nt);
    for (int t = 0; t < nt; ++t) {
      std::vector<std::optional<std::string>> cols(nf);
      for (int i = 0; i < nf; ++i) {
        // A NULL cell stays an empty optional; a non-NULL empty value still becomes an empty
        // string, so the two remain distinct.
        if (!PQgetisnull(*r, t, i)) cols[i].emplace(PQgetvalue(*r, t, i), PQgetlength(*r, t, i));
      }
      out.rows.emplace_back(std::move(cols));
    }
    return out;
  }

  Result<int64_t> QueryRows(std::string_view sql, std::span<const Value> args, Cache cache, RowFn row) override {
    auto r = Run(sql, args, cache);
    if (!r) return tl::unexpected(r.error());
    ResultGuard g{*r};
    const int nf = PQnfields(*r), nt = PQntuples(*r);
    // The buffers are members so that repeated calls reuse their capacity; their views are valid
    // only while g keeps the result alive, that is, until this method returns.
    names_.resize(nf);
    cells_.resize(nf);
    for (int i = 0; i < nf; ++i) names_[i] = PQfname(*r, i);
    for (int t = 0; t < nt; ++t) {
      for (int i = 0; i < nf; ++i)
        cells_[i] = PQgetisnull(*r, t, i) ? std::string_view()
                                           : std::string_view(PQgetvalue(*r, t, i), PQgetlength(*r, t, i));
      row(RowView(names_, cells_));
    }
    return nt;
  }

  Status ExecScript(std::string_view script) override {
    if (Broken()) return Fail("connection is broken");
    std::string text(script);
    // PQexec takes the whole text as one simple query, so several statements run in a single call.
    // The copy supplies the terminating NUL that string_view lacks.
    ResultGuard g{PQexec(c_, text.c_str())};
    auto st = g.r ? PQresultStatus(g.r) : PGRES_FATAL_ERROR;
    // An empty or comment-only script yields PGRES_EMPTY_QUERY and is accepted.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) return tl::unexpected(ResultError(g.r));
    return Ok();
  }

 private:
  Error ResultError(PGresult* r) {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    // The status is checked before the SQLSTATE, so a lost connection is marked broken even when
    // the result carries no fields.
    if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
    if (state == nullptr) return Error(Trim(PQerrorMessage(c_)));
    std::string s(state);
    // These SQLSTATE codes mark the connection broken, so Broken reports it as unusable from then
    // on.
    if (s.rfind("08", 0) == 0 || s == "57P01" || s == "57P02" || s == "57P03") broken_ = true;
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    // The message reads as severity, primary text and code, for example "ERROR: <message>
    // (SQLSTATE <code>)", and the code is attached in packed form for callers to match.
    return Error(fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", msg ? msg : "", s)).WithCode(PackSqlState(s));
  }

  // The text sent to the server: statements with values go through the
  // placeholder rewrite.
  Result<std::string> Rewritten(std::string_view sql, size_t nargs) const {
    if (nargs > 0 && rewrite_) return rewrite_(sql);
    return std::string(sql);
  }

  Result<std::string> Prepare(std::string_view sql, size_t nargs) {
    // A hit returns the existing statement name without a round trip; the key is the caller's text
    // before any rewrite.
    if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
    std::string key(sql);
    if (stmts_.size() >= kMaxCachedStatements) {
      ResultGuard g{PQexec(c_, "DEALLOCATE ALL")};
      stmts_.clear();
    }
    auto text = Rewritten(sql, nargs);
    if (!text) return tl::unexpected(text.error());
    // counter_ only grows, so names such as plomb_1 and plomb_2 are never reused on this session,
    // not even after DEALLOCATE ALL.
    std::string name = fmt::format("plomb_{}", ++counter_);
    // Passing no parameter types lets the server infer each one from the statement.
    ResultGuard g{PQprepare(c_, name.c_str(), text->c_str(), 0, nullptr)};
    if (g.r == nullptr || PQresultStatus(g.r) != PGRES_COMMAND_OK) return tl::unexpected(ResultError(g.r));
    stmts_.emplace(std::move(key), name);
    return name;
  }

  void Forget(std::string_view sql) {
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) return;
    // On a broken connection the server cannot be reached, so only the local entry is dropped.
    if (!Broken()) {
      std::string d = "DEALLOCATE " + it->second;
      ResultGuard g{PQexec(c_, d.c_str())};
    }
    stmts_.erase(it);
  }

  Result<PGresult*> Run(std::string_view sql, std::span<const Value> args, Cache cache) {
    if (Broken()) return Fail("connection is broken");
    // The cached statement's name, or the text of an uncached one, which
    // runs as the unnamed statement (replaced by the next).
    Result<std::string> target = cache == Cache::kYes ? Prepare(sql, args.size()) : Rewritten(sql, args.size());
    if (!target) return tl::unexpected(target.error());
    // Texts of the values, in buffers kept across calls; strings are sent
    // from the caller's own storage.
    texts_.resize(std::max(texts_.size(), args.size()));
    values_.assign(args.size(), nullptr);
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      std::string& t = texts_[i];
      if (std::holds_alternative<std::monostate>(v)) continue;  // NULL
      if (auto* s = std::get_if<std::string>(&v)) {
        // The pointer refers into the caller's argument, which the span keeps alive for the rest
        // of this call.
        values_[i] = s->c_str();
        continue;
      }
      if (auto* n = std::get_if<int64_t>(&v)) {
        // 24 bytes hold the longest int64, -9223372036854775808, which is 20 characters.
        char buf[24];
        t.assign(buf, std::to_chars(buf, buf + sizeof buf, *n).ptr);
      } else if (auto* d = std::get_if<double>(&v)) {
        t = fmt::format("{}", *d);
      } else if (auto* f = std::get_if<bool>(&v)) {
        t = *f ? "true" : "false";
      } else if (auto* ts = std::get_if<Timestamp>(&v)) {
        // Sent in the "YYYY-mm-dd HH:MM:SS" local-time form, matching a timestamp without zone.
        t = FormatLocal(ts->unix_seconds);
      }
      values_[i] = t.c_str();
    }
    const int n = static_cast<int>(args.size());
    // Both calls pass null lengths and formats, so every value goes as NUL-terminated text and
    // results come back as text (format 0).
    PGresult* r = cache == Cache::kYes ? PQexecPrepared(c_, target->c_str(), n, values_.data(), nullptr, nullptr, 0)
                                       : PQexecParams(c_, target->c_str(), n, nullptr, values_.data(), nullptr, nullptr, 0);
    auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
    Error e = ResultError(r);
    if (r) PQclear(r);
    // A statement the server no longer knows or whose plan went stale is
    // prepared afresh next time.
    if (auto s = SqlState(e); cache == Cache::kYes && s && (*s == "26000" || *s == "0A000")) Forget(sql);
    return tl::unexpected(e);
  }

  PGconn* c_;
  const int fd_;
  // Shared with cancel requests that may outlive this connection.
  const std::shared_ptr<PGcancel> cancel_;
  std::atomic<bool> aborted_{false};  // set by Abort from another thread
  std::function<Result<std::string>(std::string_view)> rewrite_;
  bool broken_ = false;
  uint64_t counter_ = 0;
  std::vector<std::string> texts_;
  std::vector<const char*> values_;
  // Views into the result being handed out by QueryRows.
  std::vector<std::string_view> names_, cells_;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> stmts_;
};

}  // namespace

// The keys and values are built as parallel lists, one pair per add call; PQconnectdbParams needs
// them in that order.
PostgresOptions PostgresOptionsFor(const ConnectParams& p) {
  PostgresOptions o;
  auto add = [&](const char* k, std::string v) {
    o.keys.emplace_back(k);
    o.values.push_back(std::move(v));
  };
  add("host", p.host);
  add("port", std::to_string(p.port));
  add("user", p.user);
  add("password", p.password);
  add("dbname", p.database);
  add("sslmode", "disable");
  add("options", "-c client_encoding=UTF8");
  // A value of 0 or below falls back to 5 seconds.
  add("connect_timeout", std::to_string(p.connect_timeout_seconds > 0 ? p.connect_timeout_seconds : 5));
  // A dead peer is found by keepalive probes (about two thirds of the bound)
  // and unacknowledged sends give up at the bound; a long statement on a
  // live server is never cut by either.
  if (const int io = p.io_timeout_seconds; io > 0) {
    add("keepalives", "1");
    // For io = 30, idle is 10 s, interval 3 s and count 3, so a dead peer is detected after about
    // 10 + 3×3 = 19 s; tcp_user_timeout is 30000 ms. For io = 2, both of the divided values clamp
    // to 1.
    add("keepalives_idle", std::to_string(std::max(1, io / 3)));
    add("keepalives_interval", std::to_string(std::max(1, io / 9)));
    add("keepalives_count", "3");
    add("tcp_user_timeout", std::to_string(static_cast<int64_t>(io) * 1000));
  }
  return o;
}

Result<std::unique_ptr<Conn>> ConnectPostgres(const ConnectParams& p) {
  const PostgresOptions o = PostgresOptionsFor(p);
  std::vector<const char*> keys, vals;
  // The pointers refer into o, which lives until this function returns, past the connect call.
  for (size_t i = 0; i < o.keys.size(); ++i) keys.push_back(o.keys[i].c_str()), vals.push_back(o.values[i].c_str());
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  // The final 0 stops dbname from being read as a connection string, so a database name containing
  // "=" is taken as it stands.
  PGconn* c = PQconnectdbParams(keys.data(), vals.data(), 0);
  if (c == nullptr) return Fail("PQconnectdbParams failed: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    Error e(Trim(PQerrorMessage(c)));
    // A failed PGconn still holds memory and must be finished.
    PQfinish(c);
    return tl::unexpected(e);
  }
  // Notices ("relation ... already exists, skipping") are the server's
  // remarks, not failures: libpq would print them raw on standard error.
  PQsetNoticeProcessor(c, [](void*, const char* message) { log::Debug("{}", Trim(message)); }, nullptr);
  return std::unique_ptr<Conn>(new PgConn(c, p.rewrite));
}

Result<std::unique_ptr<Conn>> Connect(const ConnectParams& p) {
  // Every backend other than kMysql goes to the PostgreSQL path.
  return p.backend == Backend::kMysql ? ConnectMysql(p) : ConnectPostgres(p);
}

}  // namespace plomb::sql
