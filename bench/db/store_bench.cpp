// Round trips per second of the video store's insert and get-by-id on the
// local test servers, beside the bare client library running the same
// prepared statement. Needs the servers of scripts/servers.sh (or the
// PLOMB_TEST_{MYSQL,PGSQL}_* variables).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>

#include "db/db.h"
#include "db/migrations_embedded/migrations_embedded.h"
#include "service/dao/dao.h"
#include "platform/sql/postgres_options.h"
#include "side_by_side.h"

namespace {

using plomb::sql::Backend;

// Returns the variable's value, or `fallback` when the variable is unset or set to an empty
// string.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// One per backend. `ok` is set only after the database has been created and migrated and the store
// opened, and every benchmark skips when it is false.
struct Target {
  plomb::db::DatabaseConfig cfg;
  plomb::service::dao::Dao dao;
  bool ok = false;
};

// Filled lazily by `Get`. A slot, once made, is returned as is even when `ok` is false, so a
// backend that failed setup is not retried by later benchmarks in the run.
std::map<Backend, std::unique_ptr<Target>> g_targets;

// Runs at exit and drops each ready backend's database. It connects to the admin database named by
// the environment, not the one it drops. On the Postgres side `WITH (FORCE)` also ends sessions
// still open on it, such as the store's own.
void DropAll() {
  for (auto& [b, t] : g_targets) {
    if (!t->ok) continue;
    auto p = plomb::db::ConnectParamsFor(t->cfg);
    p.database = b == Backend::kMysql ? Env("PLOMB_TEST_MYSQL_DATABASE", "plomb_test") : Env("PLOMB_TEST_PGSQL_DATABASE", "plomb_test");
    if (auto c = plomb::sql::Connect(p))
      (void)(*c)->ExecScript("DROP DATABASE IF EXISTS " + t->cfg.DBName + (b == Backend::kMysql ? "" : " WITH (FORCE)"));
  }
}

// On the first call for a backend, builds its config from the environment (or the local test
// defaults) and creates a database through the admin connection. It then applies the embedded
// migrations from the driver's directory and opens the store. Any failed step returns early with
// `ok` still false.
Target& Get(Backend b) {
  auto& slot = g_targets[b];
  if (slot) return *slot;
  slot = std::make_unique<Target>();
  auto& t = *slot;
  bool my = b == Backend::kMysql;
  // The driver name also picks the migrations directory, e.g. `db/migrations/kingbase` for the
  // Postgres backend.
  t.cfg.Driver = my ? "mysql" : "kingbase";
  t.cfg.Host = Env(my ? "PLOMB_TEST_MYSQL_HOST" : "PLOMB_TEST_PGSQL_HOST", "127.0.0.1");
  t.cfg.Port = std::atoi(Env(my ? "PLOMB_TEST_MYSQL_PORT" : "PLOMB_TEST_PGSQL_PORT", my ? "13306" : "15432").c_str());
  t.cfg.User = Env(my ? "PLOMB_TEST_MYSQL_USER" : "PLOMB_TEST_PGSQL_USER", "plomb");
  t.cfg.Password = Env(my ? "PLOMB_TEST_MYSQL_PASSWORD" : "PLOMB_TEST_PGSQL_PASSWORD", "plomb-test");
  // Named after the process id (pid 4242 gives `plomb_bench_4242`), so two runs at once do not
  // share or drop each other's database.
  t.cfg.DBName = "plomb_bench_" + std::to_string(::getpid());
  t.cfg.MaxOpenConn = 4;
  t.cfg.Socket = "/nonexistent.sock";
  auto admin = plomb::db::ConnectParamsFor(t.cfg);
  admin.database = Env(my ? "PLOMB_TEST_MYSQL_DATABASE" : "PLOMB_TEST_PGSQL_DATABASE", "plomb_test");
  auto c = plomb::sql::Connect(admin);
  // A failed connect or `CREATE DATABASE` leaves the target unusable and the benchmarks using it
  // skip.
  if (!c || !(*c)->ExecScript("CREATE DATABASE " + t.cfg.DBName)) return t;
  auto src = plomb::migrate::Source::FromFiles(plomb::db::EmbeddedMigrations(), "db/migrations/" + t.cfg.Driver);
  if (!src || !plomb::db::MigrateWithIOFS(t.cfg, *src)) return t;
  auto db = plomb::db::Open(t.cfg);
  if (!db) return t;
  t.dao = plomb::service::dao::Dao(*db);
  t.ok = true;
  // `DropAll` is registered at most once, after the first backend succeeds; it walks the whole map
  // at exit, so it covers a backend set up later as well.
  static bool registered = false;
  if (!registered) std::atexit(DropAll), registered = true;
  return t;
}

// Process id plus a counter (`d4242-1`, `d4242-2`, ...), so each inserted row has a uid unused by
// earlier runs and earlier calls.
std::string Unique(const char* prefix) {
  static uint64_t n = 0;
  return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// This thread's user and kernel CPU per call, beside the rate: the round
// trip is mostly waiting, so the rate alone hides what the client spends.
class CpuPerCall {
 public:
  // Snapshots this thread's usage at construction. Build it just before the timed loop so
  // connecting and preparing are left out.
  CpuPerCall() { ::getrusage(RUSAGE_THREAD, &start_); }
  void Report(benchmark::State& state) const {
    rusage end{};
    ::getrusage(RUSAGE_THREAD, &end);
    // Microseconds between two timevals, e.g. 2 s 100 µs to 3 s 50 µs gives 999950.
    auto us = [](const timeval& a, const timeval& b) { return (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_usec - a.tv_usec); };
    // At least 1, so a benchmark that skipped before its first iteration reports zeros instead of
    // dividing by zero.
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["user_us"] = us(start_.ru_utime, end.ru_utime) / n;
    state.counters["sys_us"] = us(start_.ru_stime, end.ru_stime) / n;
    // Sleeps (waiting for the server) and preemptions per call.
    state.counters["waits"] = static_cast<double>(end.ru_nvcsw - start_.ru_nvcsw) / n;
    // Involuntary context switches, from `ru_nivcsw`, where the line above uses the voluntary
    // ones.
    state.counters["preempted"] = static_cast<double>(end.ru_nivcsw - start_.ru_nivcsw) / n;
  }

 private:
  rusage start_{};
};

// A fixed row whose paths and uid vary only with `uid`. The fields it does not set (Pid, Archived,
// EndedAt, TaskID) keep the model's defaults and are bound as such by the bare inserts.
plomb::service::model::Video Sample(const std::string& uid) {
  plomb::service::model::Video v;
  v.SourceURL = "rtsp://cam/stream";
  v.IndexPath = "/" + uid + "/index.m3u8";
  v.RecordPath = "/" + uid + "/index.mp4";
  v.Uid = uid;
  v.State = 1;
  v.StartedAt = 1754043484;
  return v;
}

// Each iteration builds a fresh sample and saves it through the shared store. Building the sample
// is timed on both sides alike.
void BM_DaoInsert(benchmark::State& state, Backend b) {
  auto& t = Get(b);
  if (!t.ok) return state.SkipWithError("server not reachable");
  CpuPerCall cpu;
  for (auto _ : state) {
    auto v = Sample(Unique("d"));
    if (!t.dao.SaveVideo({}, v)) return state.SkipWithError("insert failed");
  }
  cpu.Report(state);
  // `kIsRate` divides the count by the elapsed time, giving round trips per second.
  state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A store of its own for one run: a fresh session, as the bare side opens
// one per run, with its statement prepared before the clock starts (the
// bare side prepares in its constructor).
std::optional<plomb::service::dao::Dao> FreshStore(const Target& t, int64_t id) {
  // Opens a separate store and runs one get before any timing, so that session's statement already
  // exists when the loop starts. Returns nullopt if opening fails or the row is not found.
  auto db = plomb::db::Open(t.cfg);
  if (!db) return std::nullopt;
  plomb::service::dao::Dao dao(*db);
  auto r = dao.GetVideoById({}, id);
  if (!r || !r->has_value()) return std::nullopt;
  return dao;
}

// Inserts one row through the shared store, then times repeated gets of it through a fresh store,
// matching the bare side's one session per run.
void BM_DaoGetById(benchmark::State& state, Backend b) {
  auto& t = Get(b);
  if (!t.ok) return state.SkipWithError("server not reachable");
  auto v = Sample(Unique("g"));
  if (!t.dao.SaveVideo({}, v)) return state.SkipWithError("insert failed");
  auto dao = FreshStore(t, v.ID);
  if (!dao) return state.SkipWithError("store not opened");
  CpuPerCall cpu;
  for (auto _ : state) {
    auto r = dao->GetVideoById({}, v.ID);
    if (!r || !r->has_value()) return state.SkipWithError("get failed");
    // Keeps the fetched result from being optimised away.
    benchmark::DoNotOptimize(r);
  }
  cpu.Report(state);
  state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- The bare clients, same statements, prepared once.

const char* kMyInsert =
    "INSERT INTO `videos` (`source_url`,`index_path`,`record_path`,`state`,`pid`,`uid`,`archived`,`started_at`,"
    "`ended_at`,`created_at`,`updated_at`,`task_id`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)";
// The store's own get-by-id text ("SELECT *" in its dialect), so both sides
// run the same statement.
const char* kMySelect = "SELECT * FROM `videos` WHERE `id` = ? ORDER BY `id` LIMIT 1";
// `RETURNING` makes the Postgres insert hand back the new id, as `mysql_stmt_insert_id` does on
// the MySQL side.
const char* kPgInsert =
    "INSERT INTO \"videos\" (\"source_url\",\"index_path\",\"record_path\",\"state\",\"pid\",\"uid\",\"archived\","
    "\"started_at\",\"ended_at\",\"created_at\",\"updated_at\",\"task_id\") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12) "
    "RETURNING \"id\"";
const char* kPgSelect = "SELECT * FROM \"videos\" WHERE \"id\" = $1 ORDER BY \"id\" LIMIT 1";

// Forces TCP and utf8mb4 and applies the store's I/O timeout to reads and writes. It returns
// nullptr, with the handle closed, when the connection fails.
MYSQL* MyConnect(const plomb::db::DatabaseConfig& c) {
  MYSQL* m = mysql_init(nullptr);
  unsigned int proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The store's read and write bounds (its client waits for every read then).
  auto p = plomb::db::ConnectParamsFor(c);
  unsigned int io = static_cast<unsigned int>(p.io_timeout_seconds);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io);
  if (!mysql_real_connect(m, c.Host.c_str(), c.User.c_str(), c.Password.c_str(), c.DBName.c_str(),
                          static_cast<unsigned>(c.Port), nullptr, 0)) {
    mysql_close(m);
    return nullptr;
  }
  return m;
}

void BM_BareMysqlInsert(benchmark::State& state) {
  auto& t = Get(Backend::kMysql);
  if (!t.ok) return state.SkipWithError("server not reachable");
  MYSQL* m = MyConnect(t.cfg);
  // The statement is prepared once, before the loop; each iteration only binds and executes it.
  MYSQL_STMT* st = mysql_stmt_init(m);
  mysql_stmt_prepare(st, kMyInsert, std::strlen(kMyInsert));
  CpuPerCall cpu;
  for (auto _ : state) {
    auto v = Sample(Unique("b"));
    // The bind arrays are local to the iteration; they must stay alive until `mysql_stmt_execute`
    // returns, since the client reads them through the stored pointers.
    MYSQL_BIND b[12];
    std::memset(b, 0, sizeof b);
    unsigned long lens[12];
    long long ints[12];
    MYSQL_TIME tm{};
    std::time_t now = std::time(nullptr);
    std::tm lt{};
    localtime_r(&now, &lt);
    tm.year = lt.tm_year + 1900, tm.month = lt.tm_mon + 1, tm.day = lt.tm_mday;
    tm.hour = lt.tm_hour, tm.minute = lt.tm_min, tm.second = lt.tm_sec, tm.time_type = MYSQL_TIMESTAMP_DATETIME;
    // Indexed by column position in `kMyInsert`: 0–2 are the paths, 5 is uid, and a null entry
    // means the column is not a string.
    const std::string* strs[12] = {&v.SourceURL, &v.IndexPath, &v.RecordPath, nullptr, nullptr, &v.Uid,
                                   nullptr,      nullptr,      nullptr,       nullptr, nullptr, nullptr};
    // Entries at string or datetime positions are never read.
    long long vals[12] = {0, 0, 0, v.State, v.Pid, 0, v.Archived, v.StartedAt, v.EndedAt, 0, 0, v.TaskID};
    for (int i = 0; i < 12; ++i) {
      if (strs[i]) {
        b[i].buffer_type = MYSQL_TYPE_STRING;
        b[i].buffer = const_cast<char*>(strs[i]->data());
        b[i].buffer_length = lens[i] = strs[i]->size();
        b[i].length = &lens[i];
      } else if (i == 9 || i == 10) {
        b[i].buffer_type = MYSQL_TYPE_DATETIME;
        b[i].buffer = &tm;
      } else {
        ints[i] = vals[i];
        b[i].buffer_type = MYSQL_TYPE_LONGLONG;
        b[i].buffer = &ints[i];
      }
    }
    // Rebinding on every iteration is needed because the buffers are new each time.
    mysql_stmt_bind_param(st, b);
    if (mysql_stmt_execute(st) != 0) return state.SkipWithError(mysql_stmt_error(st));
    benchmark::DoNotOptimize(mysql_stmt_insert_id(st));
  }
  mysql_stmt_close(st);
  mysql_close(m);
  cpu.Report(state);
  state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One bare get by id: the prepared statement run, every cell fetched as text.
class BareMysqlGet {
 public:
  // Connects and prepares. If either fails, `st_` stays null and every `Once` returns false.
  BareMysqlGet(const plomb::db::DatabaseConfig& cfg, int64_t id) : m_(MyConnect(cfg)), id_(id) {
    if (m_ == nullptr) return;
    st_ = mysql_stmt_init(m_);
    if (mysql_stmt_prepare(st_, kMySelect, std::strlen(kMySelect)) != 0) mysql_stmt_close(st_), st_ = nullptr;
  }
  ~BareMysqlGet() {
    if (st_) mysql_stmt_close(st_);
    if (m_) mysql_close(m_);
  }
  // Binds the id, executes, binds the result columns as text, and drains every row. It succeeds
  // only when exactly one row came back.
  bool Once() {
    if (st_ == nullptr) return false;
    MYSQL_BIND p{};
    long long id = id_;
    p.buffer_type = MYSQL_TYPE_LONGLONG;
    p.buffer = &id;
    mysql_stmt_bind_param(st_, &p);
    if (mysql_stmt_execute(st_) != 0) return false;
    // Thirteen result columns: id plus the twelve columns the insert names.
    MYSQL_BIND r[13];
    std::memset(r, 0, sizeof r);
    char bufs[13][256];
    unsigned long lens[13];
    my_bool nulls[13];
    for (int i = 0; i < 13; ++i) {
      r[i].buffer_type = MYSQL_TYPE_STRING;
      r[i].buffer = bufs[i];
      r[i].buffer_length = sizeof bufs[i];
      r[i].length = &lens[i];
      r[i].is_null = &nulls[i];
    }
    mysql_stmt_bind_result(st_, r);
    int rows = 0;
    while (mysql_stmt_fetch(st_) == 0) ++rows;
    // Frees the result set so the statement can be executed again on the next call.
    mysql_stmt_free_result(st_);
    return rows == 1;
  }

 private:
  MYSQL* m_;
  MYSQL_STMT* st_ = nullptr;
  int64_t id_;
};

// Converts the store's connect parameters into the null-terminated keyword and value arrays that
// `PQconnectdbParams` expects. The pointers stay valid because `o` outlives the call.
PGconn* PgConnect(const plomb::db::DatabaseConfig& c) {
  const auto o = plomb::sql::PostgresOptionsFor(plomb::db::ConnectParamsFor(c));
  std::vector<const char*> keys, vals;
  for (size_t i = 0; i < o.keys.size(); ++i) keys.push_back(o.keys[i].c_str()), vals.push_back(o.values[i].c_str());
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  return PQconnectdbParams(keys.data(), vals.data(), 0);
}

void BM_BarePgInsert(benchmark::State& state) {
  auto& t = Get(Backend::kPostgres);
  if (!t.ok) return state.SkipWithError("server not reachable");
  PGconn* c = PgConnect(t.cfg);
  // Prepares the statement named `ins` once, discarding the result right away.
  PQclear(PQprepare(c, "ins", kPgInsert, 0, nullptr));
  CpuPerCall cpu;
  for (auto _ : state) {
    auto v = Sample(Unique("b"));
    std::string now = plomb::sql::FormatLocal(std::time(nullptr));
    // Numbers are passed as text, because `PQexecPrepared` below gets no formats, which makes
    // every parameter text.
    std::string nums[7] = {std::to_string(v.State),     std::to_string(v.Pid),     std::to_string(v.Archived),
                           std::to_string(v.StartedAt), std::to_string(v.EndedAt), std::to_string(v.TaskID), ""};
    const char* p[12] = {v.SourceURL.c_str(), v.IndexPath.c_str(), v.RecordPath.c_str(), nums[0].c_str(),
                         nums[1].c_str(),     v.Uid.c_str(),       nums[2].c_str(),        nums[3].c_str(),
                         nums[4].c_str(),     now.c_str(),         now.c_str(),            nums[5].c_str()};
    PGresult* r = PQexecPrepared(c, "ins", 12, p, nullptr, nullptr, 0);
    // With `RETURNING`, a successful insert yields `PGRES_TUPLES_OK`, and row 0, column 0 holds
    // the new id.
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    if (ok) benchmark::DoNotOptimize(std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10));
    PQclear(r);
    if (!ok) return state.SkipWithError("insert failed");
  }
  PQfinish(c);
  cpu.Report(state);
  state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One bare get by id: the named prepared statement, text results, every
// cell copied out.
class BarePgGet {
 public:
  // The id is turned into text once, since it is sent as a text parameter on every call.
  BarePgGet(const plomb::db::DatabaseConfig& cfg, int64_t id) : c_(PgConnect(cfg)), id_(std::to_string(id)) {
    PQclear(PQprepare(c_, "get", kPgSelect, 0, nullptr));
  }
  ~BarePgGet() { PQfinish(c_); }
  bool Once() {
    const char* p[1] = {id_.c_str()};
    PGresult* r = PQexecPrepared(c_, "get", 1, p, nullptr, nullptr, 0);
    // Succeeds only with exactly one row, as the MySQL side does.
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    if (ok) {
      // Copies every cell out, as the MySQL side fetches every column into its buffers.
      for (int i = 0; i < PQnfields(r); ++i)
        benchmark::DoNotOptimize(std::string(PQgetvalue(r, 0, i), PQgetlength(r, 0, i)));
    }
    PQclear(r);
    return ok;
  }

 private:
  PGconn* c_;
  std::string id_;
};

// The bare client's gets, one after another.
template <typename Bare>
void BareGets(benchmark::State& state, Backend b) {
  auto& t = Get(b);
  if (!t.ok) return state.SkipWithError("server not reachable");
  auto v = Sample(Unique("bg"));
  if (!t.dao.SaveVideo({}, v)) return state.SkipWithError("insert failed");
  // Connecting and preparing happen here, before `cpu` starts counting.
  Bare get(t.cfg, v.ID);
  CpuPerCall cpu;
  for (auto _ : state) {
    if (!get.Once()) return state.SkipWithError("get failed");
  }
  cpu.Report(state);
  state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareMysqlGetById(benchmark::State& state) { BareGets<BareMysqlGet>(state, Backend::kMysql); }
void BM_BarePgGetById(benchmark::State& state) { BareGets<BarePgGet>(state, Backend::kPostgres); }

// Both sides in one loop, in alternating blocks of calls, so a change of
// the machine's load falls on both alike: reports each side's time per call
// and their rate ratio (ours over bare; over 1 means the store is faster).
template <typename Bare>
void Alternate(benchmark::State& state, Backend b) {
  using Clock = std::chrono::steady_clock;
  auto& t = Get(b);
  if (!t.ok) return state.SkipWithError("server not reachable");
  auto v = Sample(Unique("ag"));
  if (!t.dao.SaveVideo({}, v)) return state.SkipWithError("insert failed");
  // Both clients are ready before the loop, so neither side's setup is timed.
  Bare bare(t.cfg, v.ID);
  auto dao = FreshStore(t, v.ID);
  if (!dao) return state.SkipWithError("store not opened");
  // One call per side per iteration; `calls` counts calls made by each side, not both together.
  constexpr int kBlock = 1;
  Clock::duration ours{}, theirs{};
  int64_t calls = 0;
  bool ours_first = true;  // which side leads swaps every iteration, so neither always follows the other
  for (auto _ : state) {
    for (int half = 0; half < 2; ++half) {
      // True for the first half when ours leads, otherwise for the second. Iteration 1 runs ours
      // then bare, and iteration 2 runs bare then ours.
      const bool run_ours = (half == 0) == ours_first;
      auto t0 = Clock::now();
      for (int i = 0; i < kBlock; ++i) {
        if (run_ours) {
          auto r = dao->GetVideoById({}, v.ID);
          if (!r || !r->has_value()) return state.SkipWithError("get failed");
        } else if (!bare.Once()) {
          return state.SkipWithError("bare get failed");
        }
      }
      (run_ours ? ours : theirs) += Clock::now() - t0;
    }
    ours_first = !ours_first;
    calls += kBlock;
  }
  // At least 1 so a skip before any call does not divide by zero.
  const double n = static_cast<double>(std::max<int64_t>(calls, 1));
  state.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(theirs).count() / n;
  // Bare time over ours: bare 300 µs against ours 250 µs gives 1.2, meaning the store is faster.
  // It is 0 when ours recorded no time.
  state.counters["rate_ratio"] = ours.count() > 0 ? static_cast<double>(theirs.count()) / ours.count() : 0;
}

// Picks the bare client that matches the backend.
void BM_GetByIdAlternating(benchmark::State& state, Backend b) {
  if (b == Backend::kMysql) return Alternate<BareMysqlGet>(state, b);
  Alternate<BarePgGet>(state, b);
}

// The capture names `mysql` and `kingbase` become the `/mysql` and `/kingbase` suffixes that
// `main` pairs by name.
BENCHMARK_CAPTURE(BM_DaoInsert, mysql, Backend::kMysql)->UseRealTime();
BENCHMARK(BM_BareMysqlInsert)->UseRealTime();
BENCHMARK_CAPTURE(BM_DaoGetById, mysql, Backend::kMysql)->UseRealTime();
BENCHMARK(BM_BareMysqlGetById)->UseRealTime();
BENCHMARK_CAPTURE(BM_DaoInsert, kingbase, Backend::kPostgres)->UseRealTime();
BENCHMARK(BM_BarePgInsert)->UseRealTime();
BENCHMARK_CAPTURE(BM_DaoGetById, kingbase, Backend::kPostgres)->UseRealTime();
BENCHMARK(BM_BarePgGetById)->UseRealTime();
BENCHMARK_CAPTURE(BM_GetByIdAlternating, mysql, Backend::kMysql)->UseRealTime();
BENCHMARK_CAPTURE(BM_GetByIdAlternating, kingbase, Backend::kPostgres)->UseRealTime();

}  // namespace

// Pairs each store benchmark with its bare counterpart by name, compared by rate. The alternating
// benchmarks report their own ratio and are not paired.
int main(int argc, char** argv) {
  using plomb::bench::Ratio;
  return plomb::bench::RunSideBySide(argc, argv,
                                     {{"BM_DaoInsert/mysql", "BM_BareMysqlInsert", Ratio::kRate},
                                      {"BM_DaoGetById/mysql", "BM_BareMysqlGetById", Ratio::kRate},
                                      {"BM_DaoInsert/kingbase", "BM_BarePgInsert", Ratio::kRate},
                                      {"BM_DaoGetById/kingbase", "BM_BarePgGetById", Ratio::kRate}});
}
