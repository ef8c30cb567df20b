// MySQL / MariaDB connections over libmariadb's prepared-statement API.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <mysql.h>

#include "platform/sql/conn_impl.h"
#include "platform/log/log.h"
#include "platform/sql/errors.h"

namespace plomb::sql {

namespace {

// When the cache is full it is closed and emptied as a whole (see Prepare), not trimmed one by
// one.
constexpr size_t kMaxCachedStatements = 128;
// Values longer than this are fetched again in full (see Fetch).
constexpr unsigned long kInitialColumnBuffer = 64;

// Checked on every connection or statement error, so that Broken() then reports the connection
// unusable.
bool IsConnectionError(unsigned int n) {
  // Client-side errors (2000..2999: server gone, lost, out of sync, ...), a
  // killed connection and a server shutting down leave the connection unusable.
  return (n >= 2000 && n < 3000) || n == 1927 || n == 1053;
}

// Lets stmts_.find take a string_view without building a std::string, together with
// std::equal_to<> on the map.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A prepared statement with the result buffers it reuses on every run.
struct Prepared {
  MYSQL_STMT* st = nullptr;
  // The five vectors from binds to errors run parallel, one entry per result column; each bind
  // points into the other four, so they are set up together and not resized on their own.
  std::vector<MYSQL_BIND> binds;
  std::vector<std::vector<char>> bufs;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls, errors;
  std::vector<std::string> columns;
  std::vector<std::string> types;
};

// A statement prepared for one call alone, closed when the call ends.
struct CloseStmt {
  // The Prepared is deleted even when no statement handle was stored.
  void operator()(Prepared* p) const {
    if (p->st != nullptr) mysql_stmt_close(p->st);
    delete p;
  }
};
using OneShot = std::unique_ptr<Prepared, CloseStmt>;

// The server's name of a result column's type.
std::string TypeName(const MYSQL_FIELD& f) {
  // Character set 63 marks binary data, which picks the binary names for the string and blob
  // types.
  const bool binary = f.charsetnr == 63;
  const char* name = "UNKNOWN";
  switch (f.type) {
    case MYSQL_TYPE_TINY: name = "TINYINT"; break;
    case MYSQL_TYPE_SHORT: name = "SMALLINT"; break;
    case MYSQL_TYPE_INT24: name = "MEDIUMINT"; break;
    case MYSQL_TYPE_LONG: name = "INT"; break;
    case MYSQL_TYPE_LONGLONG: name = "BIGINT"; break;
    case MYSQL_TYPE_FLOAT: name = "FLOAT"; break;
    case MYSQL_TYPE_DOUBLE: name = "DOUBLE"; break;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: name = "DECIMAL"; break;
    case MYSQL_TYPE_BIT: name = "BIT"; break;
    case MYSQL_TYPE_YEAR: name = "YEAR"; break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: name = "DATE"; break;
    case MYSQL_TYPE_TIME: name = "TIME"; break;
    case MYSQL_TYPE_DATETIME: name = "DATETIME"; break;
    case MYSQL_TYPE_TIMESTAMP: name = "TIMESTAMP"; break;
    case MYSQL_TYPE_JSON: name = "JSON"; break;
    case MYSQL_TYPE_ENUM: name = "ENUM"; break;
    case MYSQL_TYPE_SET: name = "SET"; break;
    case MYSQL_TYPE_GEOMETRY: name = "GEOMETRY"; break;
    case MYSQL_TYPE_NULL: name = "NULL"; break;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: name = binary ? "VARBINARY" : "VARCHAR"; break;
    case MYSQL_TYPE_STRING:
      // A CHAR column flagged as ENUM or SET is named after the flag.
      name = (f.flags & ENUM_FLAG) ? "ENUM" : (f.flags & SET_FLAG) ? "SET" : binary ? "BINARY" : "CHAR";
      break;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: name = binary ? "BLOB" : "TEXT"; break;
    default: break;
  }
  const bool numeric = f.type == MYSQL_TYPE_TINY || f.type == MYSQL_TYPE_SHORT || f.type == MYSQL_TYPE_INT24 ||
                       f.type == MYSQL_TYPE_LONG || f.type == MYSQL_TYPE_LONGLONG;
  // Only the integer types take the prefix, e.g. "UNSIGNED BIGINT"; floats and decimals never do.
  if (numeric && (f.flags & UNSIGNED_FLAG)) return std::string("UNSIGNED ") + name;
  return name;
}

Error MakeError(unsigned int number, const char* state, const char* text) {
  // Reads as "Error <number> (<state>): <text>", with HY000 when the client gives no state; the
  // code is the number, which MysqlErrorNumber and IsConnectionError read.
  return Error(fmt::format("Error {} ({}): {}", number, state ? state : "HY000", text ? text : ""))
      .WithCode(static_cast<int>(number));
}

class MysqlConn final : public Conn {
 public:
  MysqlConn(MYSQL* m, ConnectParams params)
      : m_(m), fd_(static_cast<int>(mysql_get_socket(m))), thread_id_(mysql_thread_id(m)), params_(std::move(params)) {}
  ~MysqlConn() override {
    // Every cached statement is closed before the connection it belongs to.
    for (auto& [_, p] : stmts_) mysql_stmt_close(p.st);
    mysql_close(m_);
  }

  Backend backend() const override { return Backend::kMysql; }
  bool Broken() const override { return broken_ || aborted_; }

  // poll with a zero timeout never waits; any nonzero result, a poll error included, marks the
  // connection broken for good.
  bool IdleAlive() override {
    if (Broken()) return false;
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN;
    // Nothing may arrive on an idle connection: data or EOF means the server
    // has closed it (a kill sends an error packet first).
    int r = ::poll(&p, 1, 0);
    if (r != 0) {
      broken_ = true;
      return false;
    }
    return true;
  }

  // Shutting the socket down makes a read or write blocked on it fail, so a statement in flight on
  // another thread returns with a client error.
  void Abort() override {
    aborted_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::function<void()> ServerCancel() const override {
    // The closure holds copies of the parameters and the thread id, not this connection, so it can
    // run while a statement blocks the connection or after it is gone.
    return [params = params_, id = thread_id_] {
      ConnectParams p = params;
      // A server that does not answer must not hold this request long.
      p.connect_timeout_seconds = std::min(p.connect_timeout_seconds > 0 ? p.connect_timeout_seconds : 5, 5);
      p.io_timeout_seconds = 5;
      auto c = ConnectMysql(p);
      // KILL QUERY stops the running statement, not the session; the extra connection closes when
      // the closure returns.
      Status st = c ? (*c)->ExecScript(fmt::format("KILL QUERY {}", id)) : Status(tl::unexpected(c.error()));
      // 1094: the session is already gone, which is what was asked for.
      if (!st && st.error().Code() != 1094) log::Warning("cancel statement on the server failed: {}", st.error());
    };
  }

  std::string ServerVersion() override {
    const char* v = mysql_get_server_info(m_);
    return v ? v : "";
  }

  // once keeps a one-shot statement open until return, so affected rows and insert id are read
  // from a live handle.
  Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args, Cache cache) override {
    OneShot once;
    auto st = Run(sql, args, cache, once);
    if (!st) return tl::unexpected(st.error());
    ExecResult r;
    r.affected_rows = static_cast<int64_t>(mysql_stmt_affected_rows((*st)->st));
    r.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id((*st)->st));
    // A statement that returns rows is drained so the connection stays usable.
    if (mysql_stmt_field_count((*st)->st) > 0) mysql_stmt_free_result((*st)->st);
    return r;
  }

  // Every cell is copied into owned strings; a view without data becomes NULL (nullopt), while an
  // empty value keeps a buffer pointer and stays an empty string.
  Result<Rows> Query(std::string_view sql, std::span<const Value> args, Cache cache) override {
    Rows out;
    auto n = Fetch(
        sql, args, cache,
        [&](const Prepared& pr) {
          out.columns = pr.columns;
          out.types = pr.types;
        },
        [&](std::span<const std::string_view> cells) {
          std::vector<std::optional<std::string>> cols(cells.size());
          for (size_t i = 0; i < cells.size(); ++i)
            if (cells[i].data() != nullptr) cols[i].emplace(cells[i]);
          out.rows.emplace_back(std::move(cols));
        });
    if (!n) return tl::unexpected(n.error());
    return out;
  }

  Result<int64_t> QueryRows(std::string_view sql, std::span<const Value> args, Cache cache, RowFn row) override {
    // names_ views the prepared statement's column names, so it holds only while Fetch runs; the
    // RowView handed out is valid for that one callback.
    return Fetch(
        sql, args, cache, [&](const Prepared& pr) { names_.assign(pr.columns.begin(), pr.columns.end()); },
        [&](std::span<const std::string_view> cells) { row(RowView(names_, cells)); });
  }

  Status ExecScript(std::string_view script) override {
    // Several statements per query are switched on only for the script and off again afterwards,
    // unless the connection broke meanwhile.
    if (mysql_set_server_option(m_, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) return tl::unexpected(ConnError());
    Status result = Ok();
    if (mysql_real_query(m_, script.data(), static_cast<unsigned long>(script.size())) != 0) {
      result = tl::unexpected(ConnError());
    } else {
      // Each result is stored and freed in turn; mysql_next_result gives -1 when none is left and
      // a positive value when a later statement failed, which ends the script there.
      for (;;) {
        MYSQL_RES* res = mysql_store_result(m_);
        if (res != nullptr) mysql_free_result(res);
        int st = mysql_next_result(m_);
        if (st == -1) break;
        if (st > 0) {
          result = tl::unexpected(ConnError());
          break;
        }
      }
    }
    if (!broken_) mysql_set_server_option(m_, MYSQL_OPTION_MULTI_STATEMENTS_OFF);
    return result;
  }

 private:
  // Built right after the failing call, since errno, state and text belong to the last call on the
  // handle.
  Error ConnError() {
    unsigned int n = mysql_errno(m_);
    if (IsConnectionError(n)) broken_ = true;
    return MakeError(n, mysql_sqlstate(m_), mysql_error(m_));
  }
  Error StmtError(MYSQL_STMT* st) {
    unsigned int n = mysql_stmt_errno(st);
    if (IsConnectionError(n)) broken_ = true;
    return MakeError(n, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  }

  // Runs the statement, tells on_columns its result's shape, then hands each
  // row's cells to on_row: views into the fetch buffers (NULL without data),
  // valid until the next row. Returns the number of rows.
  template <typename OnColumns, typename OnRow>
  Result<int64_t> Fetch(std::string_view sql, std::span<const Value> args, Cache cache, OnColumns&& on_columns,
                        OnRow&& on_row) {
    OneShot once;
    auto run = Run(sql, args, cache, once);
    if (!run) return tl::unexpected(run.error());
    Prepared& pr = **run;
    MYSQL_STMT* st = pr.st;
    unsigned int ncols = mysql_stmt_field_count(st);
    // A statement without a result set returns 0 rows, and on_columns is not called.
    if (ncols == 0) return 0;
    // The bindings are built on the first run (binds still empty) or when the column count
    // changes; a cached statement otherwise reuses its buffers on later runs.
    if (pr.binds.size() != ncols) {
      pr.columns.clear();
      pr.types.clear();
      MYSQL_RES* meta = mysql_stmt_result_metadata(st);
      // Without metadata the names and types stay empty, while the bindings are still made.
      if (meta != nullptr) {
        MYSQL_FIELD* fields = mysql_fetch_fields(meta);
        for (unsigned int i = 0; i < ncols; ++i) {
          pr.columns.emplace_back(fields[i].name, fields[i].name_length);
          pr.types.push_back(TypeName(fields[i]));
        }
        mysql_free_result(meta);
      }
      // The vectors are filled before the bindings take pointers to their elements.
      pr.binds.assign(ncols, MYSQL_BIND{});
      pr.bufs.assign(ncols, std::vector<char>(kInitialColumnBuffer));
      pr.lengths.assign(ncols, 0);
      pr.nulls.assign(ncols, 0);
      pr.errors.assign(ncols, 0);
      for (unsigned int i = 0; i < ncols; ++i) {
        pr.binds[i].buffer_type = MYSQL_TYPE_STRING;
        pr.binds[i].buffer = pr.bufs[i].data();
        pr.binds[i].buffer_length = static_cast<unsigned long>(pr.bufs[i].size());
        pr.binds[i].length = &pr.lengths[i];
        pr.binds[i].is_null = &pr.nulls[i];
        pr.binds[i].error = &pr.errors[i];
      }
    }
    on_columns(pr);
    // Result buffers are bound again on every run, cached or not.
    if (mysql_stmt_bind_result(st, pr.binds.data()) != 0) {
      auto e = StmtError(st);
      mysql_stmt_free_result(st);
      return tl::unexpected(e);
    }
    cells_.resize(ncols);
    overflow_.resize(ncols);
    int64_t n = 0;
    for (;; ++n) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error; MYSQL_DATA_TRUNCATED falls through to the cells, where truncated
      // columns are found by their length.
      if (rc == 1) {
        auto e = StmtError(st);
        mysql_stmt_free_result(st);
        return tl::unexpected(e);
      }
      for (unsigned int i = 0; i < ncols; ++i) {
        if (pr.nulls[i]) {
          cells_[i] = {};
          continue;
        }
        // lengths holds the full length even when truncated: a 200-byte value in a 64-byte buffer
        // fails this test and is fetched again into a 200-byte string.
        if (pr.lengths[i] <= pr.bufs[i].size()) {
          cells_[i] = std::string_view(pr.bufs[i].data(), pr.lengths[i]);
          continue;
        }
        // Longer than the buffer: fetch this column again in full.
        std::string& full = overflow_[i];
        // Each column has its own overflow string, so a long value's view holds until that column
        // is fetched again on a later row.
        full.assign(pr.lengths[i], '\0');
        MYSQL_BIND b{};
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = full.data();
        b.buffer_length = pr.lengths[i];
        b.length = &len;
        // Offset 0 reads the value from its start.
        if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) {
          auto e = StmtError(st);
          mysql_stmt_free_result(st);
          return tl::unexpected(e);
        }
        cells_[i] = full;
      }
      on_row(std::span<const std::string_view>(cells_));
    }
    // The result is freed here and on every error path, so the connection is ready for the next
    // statement.
    mysql_stmt_free_result(st);
    // Views into these strings must not outlive the call.
    overflow_.clear();  // long values are not held between calls
    return n;
  }

  Result<MYSQL_STMT*> PrepareOn(std::string_view sql) {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (st == nullptr) return tl::unexpected(ConnError());
    // On a failed prepare the handle is closed before returning; a failed init reports the
    // connection's error.
    if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      auto e = StmtError(st);
      mysql_stmt_close(st);
      return tl::unexpected(e);
    }
    return st;
  }

  // The cached statement of `sql`, or with Cache::kNo one prepared afresh
  // and owned by `once`.
  Result<Prepared*> Prepare(std::string_view sql, Cache cache, OneShot& once) {
    // An uncached statement never enters stmts_ and is closed when once goes.
    if (cache == Cache::kNo) {
      auto st = PrepareOn(sql);
      if (!st) return tl::unexpected(st.error());
      once.reset(new Prepared);
      once->st = *st;
      return once.get();
    }
    if (auto it = stmts_.find(sql); it != stmts_.end()) return &it->second;
    // At most kMaxCachedStatements entries: the next statement past the limit empties the cache,
    // and later calls prepare again.
    if (stmts_.size() >= kMaxCachedStatements) {
      for (auto& [_, p] : stmts_) mysql_stmt_close(p.st);
      stmts_.clear();
    }
    auto st = PrepareOn(sql);
    if (!st) return tl::unexpected(st.error());
    Prepared p;
    p.st = *st;
    // Only an insert copies the key into a std::string.
    return &stmts_.emplace(std::string(sql), std::move(p)).first->second;
  }

  // The next run of the same text prepares it afresh.
  void Forget(std::string_view sql) {
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) return;
    mysql_stmt_close(it->second.st);
    stmts_.erase(it);
  }

  Result<Prepared*> Run(std::string_view sql, std::span<const Value> args, Cache cache, OneShot& once) {
    if (broken_) return Fail("connection is broken");
    auto prepared = Prepare(sql, cache, once);
    if (!prepared) return prepared;
    MYSQL_STMT* st = (*prepared)->st;
    // Refused before anything is bound: "a=? AND b=?" with one value gives "statement expects 2
    // values, got 1".
    if (mysql_stmt_param_count(st) != args.size()) {
      return Failf("statement expects {} values, got {}", mysql_stmt_param_count(st), args.size());
    }
    // The member vectors are reused across calls; bindings point into them or straight at the
    // values in args, so neither may change before execute returns.
    auto& binds = binds_;
    auto& times = times_;
    auto& bools = bools_;
    auto& lengths = lengths_;
    binds.resize(args.size());
    times.resize(args.size());
    bools.resize(args.size());
    lengths.resize(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      // Zeroing resets what an earlier call set in the reused binding, such as length and is_null.
      std::memset(&b, 0, sizeof b);
      const Value& v = args[i];
      // std::monostate is bound as SQL NULL.
      if (std::holds_alternative<std::monostate>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        // The binding points at the value inside args; nothing is copied.
        b.buffer = const_cast<int64_t*>(n);
      } else if (auto* d = std::get_if<double>(&v)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(d);
      } else if (auto* f = std::get_if<bool>(&v)) {
        // A bool is sent as one byte, 0 or 1, held in bools_.
        bools[i] = *f ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools[i];
      } else if (auto* s = std::get_if<std::string>(&v)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        // The length is given explicitly, so no terminator is needed and embedded NUL bytes are
        // sent as they are.
        b.buffer_length = static_cast<unsigned long>(s->size());
        lengths[i] = b.buffer_length;
        b.length = &lengths[i];
      } else if (auto* ts = std::get_if<Timestamp>(&v)) {
        std::time_t t = static_cast<std::time_t>(ts->unix_seconds);
        std::tm tm{};
        // The DATETIME carries the process's local wall-clock time: unix second 0 in a UTC zone is
        // sent as 1970-01-01 00:00:00.
        localtime_r(&t, &tm);
        MYSQL_TIME& mt = times[i];
        std::memset(&mt, 0, sizeof mt);
        mt.year = static_cast<unsigned>(tm.tm_year + 1900);
        mt.month = static_cast<unsigned>(tm.tm_mon + 1);
        mt.day = static_cast<unsigned>(tm.tm_mday);
        mt.hour = static_cast<unsigned>(tm.tm_hour);
        mt.minute = static_cast<unsigned>(tm.tm_min);
        mt.second = static_cast<unsigned>(tm.tm_sec);
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &mt;
      }
    }
    // With no values nothing is bound.
    if (!args.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return tl::unexpected(StmtError(st));
    if (mysql_stmt_execute(st) != 0) {
      auto e = StmtError(st);
      // A failed execute drops the cached statement, so the next call prepares it again; a failed
      // bind keeps it.
      if (cache == Cache::kYes) Forget(sql);
      return tl::unexpected(e);
    }
    return *prepared;
  }

  MYSQL* m_;
  const int fd_;
  const unsigned long thread_id_;
  const ConnectParams params_;
  bool broken_ = false;
  std::atomic<bool> aborted_{false};  // set by Abort from another thread
  std::unordered_map<std::string, Prepared, StringHash, std::equal_to<>> stmts_;
  // The row being handed out: its cells, columns longer than their fetch
  // buffer, and the column names for QueryRows.
  std::vector<std::string_view> cells_, names_;
  std::vector<std::string> overflow_;
  // Value bindings, kept across calls.
  std::vector<MYSQL_BIND> binds_;
  std::vector<MYSQL_TIME> times_;
  std::vector<signed char> bools_;
  std::vector<unsigned long> lengths_;
};

}  // namespace

Result<std::unique_ptr<Conn>> ConnectMysql(const ConnectParams& p) {
  static std::once_flag once;
  // The client library is set up once per process, whichever thread connects first.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Fail("mysql_init failed: out of memory");
  // Without a positive connect timeout, 5 seconds applies; read and write timeouts are set only
  // when positive.
  unsigned int timeout = static_cast<unsigned int>(p.connect_timeout_seconds > 0 ? p.connect_timeout_seconds : 5);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (p.io_timeout_seconds > 0) {
    unsigned int io = static_cast<unsigned int>(p.io_timeout_seconds);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io);
  }
  // A Unix socket path selects the socket protocol, with host "localhost"; otherwise TCP to the
  // host.
  unsigned int protocol = p.unix_socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  my_bool no = 0;
  // With reconnect off, a lost connection stays lost and is reported as broken, instead of coming
  // back without its session state.
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &no);
  const char* host = p.unix_socket.empty() ? p.host.c_str() : "localhost";
  const char* socket = p.unix_socket.empty() ? nullptr : p.unix_socket.c_str();
  if (mysql_real_connect(m, host, p.user.c_str(), p.password.c_str(), p.database.c_str(),
                         static_cast<unsigned int>(p.port), socket, 0) == nullptr) {
    // The error is built before mysql_close frees the handle holding its text.
    Error e = MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return tl::unexpected(e);
  }
  // The connection owns m from here on and closes it in its destructor.
  return std::unique_ptr<Conn>(new MysqlConn(m, p));
}

}  // namespace plomb::sql
