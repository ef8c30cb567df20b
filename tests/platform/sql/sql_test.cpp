/*
 * Tests the SQL layer in two tiers. Value helpers, error codes and wrapping, and statement-log
 * formatting run without a server. A suite parameterized over MySQL and PostgreSQL runs against a
 * scratch database, using single connections from Connect and pools built on DB. PlainDialect
 * supplies just enough of Dialect for statements written by hand, and every server case begins
 * with the PLOMB_REQUIRE_SCRATCH check. Pool cases read GetStats (open, opened_total,
 * dropped_total) to tell whether a connection was reused, opened afresh or dropped.
 */
#include "platform/sql/sql.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "db/delayed_proxy.h"
#include "db/log_capture.h"
#include "db/scratch_db.h"
#include "platform/sql/db.h"
#include "platform/sql/errors.h"
#include "platform/sql/statement_log.h"

namespace plomb::sql {
namespace {

using plomb::testing::ScratchDatabase;

// The smallest dialect: enough for statements written by hand here.
class PlainDialect : public Dialect {
 public:
  explicit PlainDialect(Backend b) : b_(b) {}
  std::string_view Name() const override { return "plain"; }
  // Names are appended as given, without quotes, which suits only the plain table and column names
  // these tests write.
  Status QuoteTo(std::string& out, std::string_view s) const override {
    out.append(s);
    return Ok();
  }
  // MySQL placeholders carry no position, while PostgreSQL ones are numbered: n = 3 gives "$3".
  void BindVarTo(std::string& out, int n) const override {
    if (b_ == Backend::kMysql) out.push_back('?');
    else out.append("$" + std::to_string(n));
  }
  bool InsertReturnsId() const override { return b_ == Backend::kPostgres; }
  // Errors pass through untranslated, so server cases see the raw MySQL numbers and SQLSTATEs.
  Error Translate(const Error& e) const override { return e; }
  // Savepoints do nothing here, and no case in this file uses them.
  Status SavePoint(Conn&, std::string_view) const override { return Ok(); }
  Status RollbackTo(Conn&, std::string_view) const override { return Ok(); }

 private:
  Backend b_;
};

// Halves round toward the larger second: 1000.5 s gives 1001, -1.5 s gives -1, and -1.501 s gives
// -2.
TEST(SqlValues, RoundToSecondRoundsHalfUp) {
  using namespace std::chrono;
  struct Case { int64_t ms; int64_t want; } cases[] = {
      {1'000'499, 1000}, {1'000'500, 1001}, {1'000'999, 1001}, {1'000'000, 1000}, {-1'500, -1}, {-1'501, -2}};
  for (const auto& c : cases) {
    system_clock::time_point t{duration_cast<system_clock::duration>(milliseconds(c.ms))};
    EXPECT_EQ(RoundToSecond(t).unix_seconds, c.want) << c.ms;
  }
}

// FormatLocal writes 19 characters in the "2025-08-01 18:18:04" shape. ParseLocal also takes
// fractional seconds, but refuses a date alone, slashes, a trailing Z, or empty text.
TEST(SqlValues, LocalTextRoundTripsAndRejectsGarbage) {
  for (int64_t s : {int64_t{0}, int64_t{1754043484}, int64_t{1700000000}}) {
    auto text = FormatLocal(s);
    ASSERT_EQ(text.size(), 19u) << text;
    auto back = ParseLocal(text);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, s);
  }
  EXPECT_TRUE(ParseLocal("2025-08-01 18:18:04.123"));
  for (const char* bad : {"", "2025-08-01", "2025/08/01 18:18:04", "2025-08-01 18:18:04Z", "x"})
    EXPECT_FALSE(ParseLocal(bad)) << bad;
}

// PackSqlState turns a five-character SQLSTATE into an error code, and UnpackSqlState turns it
// back. Is and SqlState see through Wrap and Translated to the server error inside. A packed
// SQLSTATE is not read as a MySQL error number.
TEST(SqlErrors, SqlStatePacksAndNamedErrorsMatchThroughWrapping) {
  for (const char* s : {"42P01", "23505", "00000", "ZZZZZ", "57P01"}) EXPECT_EQ(UnpackSqlState(PackSqlState(s)), s);
  Error server = Error("ERROR: x (SQLSTATE 23505)").WithCode(PackSqlState("23505"));
  Error wrapped = Wrap("save failed: ", Translated(ErrDuplicatedKey(), server));
  EXPECT_TRUE(Is(wrapped, ErrDuplicatedKey()));
  EXPECT_FALSE(Is(wrapped, ErrRecordNotFound()));
  EXPECT_EQ(SqlState(wrapped), "23505");
  EXPECT_FALSE(MysqlErrorNumber(wrapped));
  EXPECT_EQ(MysqlErrorNumber(Error("Error 1146").WithCode(1146)), 1146);
}

// What shows the named error's own text under the Wrap prefix. Full appends the server's text
// after ": ", and the MySQL number stays reachable beneath both.
TEST(SqlErrors, ATranslatedErrorPrintsItsOwnTextAndKeepsTheServerTextForTheLog) {
  Error server = Error("Error 1062 (23000): Duplicate entry 'x' for key 'idx_videos_uid'").WithCode(1062);
  Error wrapped = Wrap("save failed: ", Translated(ErrDuplicatedKey(), server));
  EXPECT_EQ(Translated(ErrDuplicatedKey(), server).What(), "duplicated key not allowed");
  EXPECT_EQ(wrapped.What(), "save failed: duplicated key not allowed");
  EXPECT_EQ(wrapped.Full(), "save failed: duplicated key not allowed: " + server.What());
  EXPECT_EQ(MysqlErrorNumber(wrapped), 1062);
}

// The expected texts hold terminal color sequences, so any change of color or order shows here;
// 1500 µs is printed as [1.500ms].
TEST(StatementLog, EntriesCarryCallerDurationRowsAndStatement) {
  using std::chrono::microseconds;
  struct Case { StatementOutcome outcome; const char* what; const char* want; } cases[] = {
      {StatementOutcome::kFailed, "table not found: Error 1146",
       "\33[31;1mx.cpp:7 \33[35;1mtable not found: Error 1146\n\33[0m\33[33m[1.500ms] \33[34;1m[rows:0]\33[0m SELECT 1"},
      {StatementOutcome::kSlow, "SLOW SQL >= 500ms",
       "\33[32mx.cpp:7 \33[33mSLOW SQL >= 500ms\n\33[0m\33[31;1m[1.500ms] \33[33m[rows:0]\33[35m SELECT 1\33[0m"},
      {StatementOutcome::kDone, "", "\33[32mx.cpp:7\n\33[0m\33[33m[1.500ms] \33[34;1m[rows:0]\33[0m SELECT 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatStatementEntry(c.outcome, "x.cpp:7", c.what, microseconds(1500), 0, "SELECT 1"), c.want);
  // A CallSite built here records this line, and CallerPosition ends in this file's path and that
  // line.
  CallSite here;
  EXPECT_TRUE(CallerPosition(here).ends_with("tests/platform/sql/sql_test.cpp:" + std::to_string(here.line)))
      << CallerPosition(here);
}

// The parameter picks the backend for both the scratch database and PlainDialect. Open builds a
// pool capped at max_open connections.
class SqlServerTest : public ::testing::TestWithParam<Backend> {
 protected:
  SqlServerTest() : db_(GetParam()) {}
  bool My() const { return GetParam() == Backend::kMysql; }
  std::shared_ptr<DB> Open(int max_open) {
    return std::make_shared<DB>(db_.Params(), std::make_shared<PlainDialect>(GetParam()), max_open);
  }
  ScratchDatabase db_;
};

TEST_P(SqlServerTest, BoundValuesRoundTripUnchanged) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto c = Connect(db_.Params());
  ASSERT_TRUE(c) << c.error().What();
  // utf8mb4 lets MySQL store the non-ASCII characters in the text below.
  ASSERT_TRUE((*c)->ExecScript(My() ? "CREATE TABLE t (i bigint, s varchar(400), n bigint NULL, ts timestamp NULL, "
                                      "b boolean, d double precision) CHARACTER SET utf8mb4"
                                    : "CREATE TABLE t (i bigint, s varchar(400), n bigint NULL, ts timestamp(0) NULL, "
                                      "b boolean, d double precision)"));
  // The text carries quotes, a semicolon, "--", "?" and "$1", so it comes back intact only if it
  // is bound rather than spliced into the statement; the 200 x's add length.
  const std::string text = "it's \"quoted\"; -- 中文 ? $1 " + std::string(200, 'x');
  const int64_t when = 1754043484;
  // The first value is one above the int64 minimum, std::monostate binds NULL, and Timestamp binds
  // a time from Unix seconds.
  Value args[] = {int64_t{-9223372036854775807LL}, text, std::monostate{}, Timestamp{when}, true, 2.5};
  auto ins = (*c)->Exec(My() ? "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)" : "INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6)",
                        args);
  ASSERT_TRUE(ins) << ins.error().What();
  EXPECT_EQ(ins->affected_rows, 1);
  auto rows = (*c)->Query("SELECT i, s, n, ts, b, d FROM t", {});
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->rows.size(), 1u);
  const Row& r = rows->rows[0];
  EXPECT_EQ(*r.Int(0), -9223372036854775807LL);
  EXPECT_EQ(r.Text(1), text);
  EXPECT_TRUE(r.IsNull(2));
  // The timestamp comes back as local text, and ParseLocal turns it back into the same seconds.
  EXPECT_EQ(*ParseLocal(r.Text(3)), when);
  EXPECT_TRUE(*r.Bool(4));
  EXPECT_EQ(r.Text(5), "2.5");
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"i", "s", "n", "ts", "b", "d"}));
}

// A missing table yields 1146 on MySQL and 42P01 on PostgreSQL, and the connection is neither
// marked Broken nor unusable.
TEST_P(SqlServerTest, ServerErrorCarriesItsCodeAndKeepsTheConnection) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto c = Connect(db_.Params());
  ASSERT_TRUE(c) << c.error().What();
  auto bad = (*c)->Query("SELECT * FROM missing_table", {});
  ASSERT_FALSE(bad);
  if (My()) EXPECT_EQ(MysqlErrorNumber(bad.error()), 1146) << bad.error().What();
  else EXPECT_EQ(SqlState(bad.error()), "42P01") << bad.error().What();
  EXPECT_FALSE((*c)->Broken());
  EXPECT_TRUE((*c)->Query("SELECT 1", {}));
}

TEST_P(SqlServerTest, KilledConnectionsAreDroppedAndTheNextCallSucceeds) {
  PLOMB_REQUIRE_SCRATCH(db_);
  // A pool of one, so every Query reuses the same session until it is dropped.
  auto pool = Open(1);
  Stmt who(pool->dialect());
  who.Raw(My() ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()");
  auto first = pool->Query({}, who);
  ASSERT_TRUE(first) << first.error().What();
  const std::string id = first->rows[0].Text(0);

  // Killed while idle in the pool, from another session.
  auto admin = Connect(db_.Params());
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->ExecScript(My() ? "KILL " + id : "SELECT pg_terminate_backend(" + id + ")"));
  const char* gone = My() ? "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " : "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = ";
  // Polls up to 200 times, 10 ms apart, until the server no longer lists the killed session.
  for (int i = 0; i < 200; ++i) {
    auto n = (*admin)->Query(gone + id, {});
    ASSERT_TRUE(n);
    if (n->rows[0].Text(0) == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The pool must notice that its idle session is dead and serve the call on a new one, with a
  // different id.
  auto second = pool->Query({}, who);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_NE(second->rows[0].Text(0), id);

  // Killed while in use: that call fails, the pool drops it, the next works.
  {
    auto lease = pool->Acquire({});
    ASSERT_TRUE(lease);
    // MySQL kills the session by the id read above, while PostgreSQL ends its own backend from
    // inside the leased connection.
    auto r = My() ? (*lease)->ExecScript("KILL " + second->rows[0].Text(0))
                  : (*lease)->ExecScript("SELECT pg_terminate_backend(pg_backend_pid())");
    EXPECT_FALSE(r);
    EXPECT_TRUE((*lease)->Broken());
  }
  auto third = pool->Query({}, who);
  ASSERT_TRUE(third) << third.error().What();
  // One drop for the session killed while idle and one for the session killed in use; the pool
  // still holds one open connection.
  EXPECT_EQ(pool->GetStats().dropped_total, 2);
  EXPECT_EQ(pool->GetStats().open, 1);
}

// QueryRows hands each row as a RowView, while Query copies the rows. Both must yield the same
// ids, texts, NULLs and column names for each starting point.
TEST_P(SqlServerTest, RowsHandedInPlaceReadAsTheCopiedRowsDo) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto pool = Open(1);
  {
    auto lease = pool->Acquire({});
    ASSERT_TRUE(lease) << lease.error().What();
    ASSERT_TRUE((*lease)->ExecScript("CREATE TABLE t (i bigint, s varchar(400) NULL)"));
    // An empty text, NULL, and a text longer than a first fetch buffer.
    ASSERT_TRUE((*lease)->ExecScript("INSERT INTO t VALUES (1, ''), (2, NULL), (3, '" + std::string(300, 'x') + "')"));
  }
  using Cell = std::optional<std::string>;
  // Twice in a row on the one connection: the second call's cells are its own.
  for (const char* from : {"1", "2", "3"}) {
    Stmt s(pool->dialect());
    s.Raw("SELECT i, s FROM t WHERE i >= ").Raw(from).Raw(" ORDER BY i");
    auto copied = pool->Query({}, s);
    ASSERT_TRUE(copied) << copied.error().What();
    std::vector<std::pair<int64_t, Cell>> seen;
    std::vector<std::string> names;
    // Each cell is copied into owned strings inside the callback, the only place the view is read.
    auto n = pool->QueryRows({}, s, [&](const RowView& r) {
      names = {std::string(r.Name(0)), std::string(r.Name(1))};
      auto i = r.Int(0);
      seen.emplace_back(i ? *i : -1, r.IsNull(1) ? Cell() : Cell(std::string(r.Text(1))));
    });
    ASSERT_TRUE(n) << n.error().What();
    // QueryRows returns the number of rows it handed to the callback.
    ASSERT_EQ(*n, static_cast<int64_t>(copied->rows.size())) << from;
    ASSERT_EQ(seen.size(), copied->rows.size()) << from;
    EXPECT_EQ(names, copied->columns);
    for (size_t k = 0; k < seen.size(); ++k) {
      const Row& r = copied->rows[k];
      EXPECT_EQ(seen[k].first, *r.Int(0)) << from;
      EXPECT_EQ(seen[k].second, r.IsNull(1) ? Cell() : Cell(r.Text(1))) << from << " row " << k;
    }
  }
  Stmt bad(pool->dialect());
  bad.Raw("SELECT * FROM missing_table");
  int handed = 0;
  // A statement that fails never calls the callback.
  auto failed = pool->QueryRows({}, bad, [&](const RowView&) { ++handed; });
  EXPECT_FALSE(failed);
  EXPECT_EQ(handed, 0);
}

// Six threads each run four 20 ms sleeps against a pool of two. Every call must succeed, and no
// more than two connections may ever be opened, so extra callers wait instead of opening more.
TEST_P(SqlServerTest, PoolNeverOpensMoreThanItsLimit) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto pool = Open(2);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        Stmt s(pool->dialect());
        s.Raw(My() ? "SELECT SLEEP(0.02)" : "SELECT pg_sleep(0.02)");
        if (!pool->Query({}, s)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool->GetStats().opened_total, 2);
}

TEST_P(SqlServerTest, WaitingForAConnectionEndsWithTheContext) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto pool = Open(1);
  // The held lease takes the only connection, so the Query below can only wait.
  auto held = pool->Acquire({});
  ASSERT_TRUE(held) << held.error().What();
  Stmt s(pool->dialect());
  s.Raw("SELECT 1");
  auto start = std::chrono::steady_clock::now();
  // The 200 ms deadline ends the wait with "context deadline exceeded" no earlier than about 190
  // ms.
  auto r = pool->Query(Context().WithTimeout(std::chrono::milliseconds(200)), s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "context deadline exceeded");
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(3));

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // A stop requested 50 ms in ends the same wait with "context canceled".
  auto r2 = pool->Query(Context().WithStop(stop.get_token()), s);
  canceller.join();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().What(), "context canceled");
}

// Waits until pred holds or the window closes.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds window) {
  auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The statement running on the server, as the server lists it (`marker` is
// a text only that statement holds).
std::string RunningStatementCount(bool mysql, const std::string& marker) {
  // The monitoring query holds the marker in its own LIKE pattern, so the NOT LIKE clauses keep it
  // from counting itself.
  return mysql ? "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%" + marker + "%' AND info NOT LIKE '%processlist%'"
               : "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + marker + "%' AND query NOT LIKE '%pg_stat_activity%'";
}

TEST_P(SqlServerTest, AStopRequestAbortsTheStatementInFlight) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto pool = Open(1);
  Stmt quick(pool->dialect());
  quick.Raw("SELECT 1");
  ASSERT_TRUE(pool->Query({}, quick));  // the connection is open before the clock starts
  Stmt slow(pool->dialect());
  const std::string marker = plomb::testing::UniqueName("inflight_");
  // The marker is selected as a literal, so the running statement's text carries it where the
  // server lists it.
  slow.Raw(My() ? "SELECT SLEEP(20), '" + marker + "'" : "SELECT pg_sleep(20), '" + marker + "'");
  auto admin = Connect(db_.Params());
  ASSERT_TRUE(admin) << admin.error().What();
  // The stop comes once the server runs the statement, however late that is.
  std::stop_source stop;
  bool seen_running = false;
  std::chrono::steady_clock::time_point stopped_at;
  std::thread canceller([&] {
    // The canceller polls for up to 15 s and requests the stop even if the statement never showed,
    // so the main call cannot wait the full 20 s sleep; seen_running is checked afterwards.
    seen_running = WaitFor([&] {
      auto n = (*admin)->Query(RunningStatementCount(My(), marker), {});
      return n && !n->rows.empty() && n->rows[0].Text(0) != "0";
    }, std::chrono::seconds(15));
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto r = pool->Query(Context().WithStop(stop.get_token()), slow);
  auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_TRUE(seen_running) << "the statement never showed on the server";
  ASSERT_FALSE(r);
  // The cancel error starts with "context canceled: " followed by further detail.
  EXPECT_TRUE(r.error().What().starts_with("context canceled: ")) << r.error().What();
  EXPECT_LT(ended - stopped_at, std::chrono::seconds(5));
  // The pool still serves a plain statement after the cancel.
  auto next = pool->Query({}, quick);
  ASSERT_TRUE(next) << next.error().What();
}

// The server behind a proxy that stops answering, as a stopped server process
// or a host that dropped off the network would.
TEST_P(SqlServerTest, AFrozenServerEndsACallAtItsDeadlineAndThePoolRecovers) {
  PLOMB_REQUIRE_SCRATCH(db_);
  using namespace std::chrono;
  auto params = db_.Params();
  // With no delay set, the proxy forwards to the real server, and the pool is pointed at the
  // proxy's local port.
  plomb::testing::DelayedProxy proxy(params.host, params.port, milliseconds(0));
  params.host = "127.0.0.1";
  params.port = proxy.port();
  auto pool = std::make_shared<DB>(params, std::make_shared<PlainDialect>(GetParam()), 2);
  {
    // Two open connections, idle in the pool when the server freezes.
    auto a = pool->Acquire({});
    auto b = pool->Acquire({});
    // Both leases return to the pool at the end of the block, so two connections sit idle when the
    // freeze begins.
    ASSERT_TRUE(a && b) << (a ? b.error().What() : a.error().What());
  }
  Stmt one(pool->dialect());
  one.Raw("SELECT 1");

  proxy.Freeze();
  auto start = steady_clock::now();
  // The caller's 1.5 s deadline bounds the call even though the server never answers: at least 1.4
  // s and under 5.5 s.
  auto r = pool->Query(Context().WithTimeout(milliseconds(1500)), one);
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("context deadline exceeded")) << r.error().What();
  EXPECT_GE(took, milliseconds(1400));
  EXPECT_LT(took, milliseconds(1500) + seconds(4));

  // A caller without a deadline of its own is bounded by the pool's.
  pool->SetStatementTimeout(seconds(1));
  start = steady_clock::now();
  auto bounded = pool->Query({}, one);
  took = steady_clock::now() - start;
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(bounded.error().What().starts_with("statement cancelled after 1s")) << bounded.error().What();
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, seconds(5));
  // Both connections were dropped; opening a new one ends with the deadline too.
  EXPECT_EQ(pool->GetStats().open, 0);
  start = steady_clock::now();
  // With no connection left, a new connect to the frozen proxy is bounded by the caller's deadline
  // as well.
  auto fresh = pool->Query(Context().WithTimeout(milliseconds(1500)), one);
  took = steady_clock::now() - start;
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error().What().starts_with("context deadline exceeded")) << fresh.error().What();
  EXPECT_LT(took, milliseconds(1500) + seconds(4));

  proxy.Thaw();
  // After Thaw, each attempt gets 3 s and attempts repeat for up to 20 s until one succeeds; the
  // two frozen connections count as drops.
  EXPECT_TRUE(WaitFor([&] { return pool->Query(Context().WithTimeout(seconds(3)), one).has_value(); }, seconds(20)));
  EXPECT_GE(pool->GetStats().dropped_total, 2);
}

TEST_P(SqlServerTest, ACallerWaitingForAConnectionGivesUpAtThePoolsBound) {
  PLOMB_REQUIRE_SCRATCH(db_);
  using namespace std::chrono;
  auto pool = Open(1);
  // The pool bounds how long a caller without a deadline waits for a free connection, here 1 s,
  // and the error says "no database connection free".
  pool->SetConnWaitTimeout(seconds(1));
  auto held = pool->Acquire({});
  ASSERT_TRUE(held) << held.error().What();
  Stmt one(pool->dialect());
  one.Raw("SELECT 1");
  auto start = steady_clock::now();
  auto r = pool->Query({}, one);  // no deadline of its own
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("no database connection free"), std::string::npos) << r.error().What();
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, seconds(4));
}

// The deadline stops the statement on the server too, not only the wait.
TEST_P(SqlServerTest, AStatementPastItsDeadlineIsCancelledOnTheServer) {
  PLOMB_REQUIRE_SCRATCH(db_);
  using namespace std::chrono;
  auto pool = Open(2);
  Stmt slow(pool->dialect());
  const std::string marker = plomb::testing::UniqueName("slow_");
  // The 60 s sleep, tagged with a marker, outlasts the 1 s deadline by far.
  slow.Raw(My() ? "SELECT SLEEP(60), '" + marker + "'" : "SELECT pg_sleep(60), '" + marker + "'");
  auto start = steady_clock::now();
  auto r = pool->Query(Context().WithTimeout(milliseconds(1000)), slow);
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("context deadline exceeded")) << r.error().What();
  EXPECT_LT(took, seconds(5));
  auto admin = Connect(db_.Params());
  ASSERT_TRUE(admin) << admin.error().What();
  const std::string running = RunningStatementCount(My(), marker);
  // The admin session polls for up to 10 s until no running statement holds the marker, so the
  // statement was stopped on the server and not only abandoned by the client.
  EXPECT_TRUE(WaitFor([&] {
    auto n = (*admin)->Query(running, {});
    return n && !n->rows.empty() && n->rows[0].Text(0) == "0";
  }, seconds(10)));
}

TEST_P(SqlServerTest, ServerNoticesGoToTheLoggerAtDebugNotToStandardError) {
  PLOMB_REQUIRE_SCRATCH(db_);
  if (My()) GTEST_SKIP() << "MySQL sends no notices";
  auto c = Connect(db_.Params());
  ASSERT_TRUE(c) << c.error().What();
  plomb::testing::LogCapture logs;
  const log::Level level = log::GetLevel();
  // Debug must be on for the notice to be logged. The old level is restored before the asserts, so
  // a failing assert cannot leave Debug set for later cases.
  log::SetLevel(log::Level::Debug);
  ::testing::internal::CaptureStderr();
  // The second CREATE finds the table already there, so only it draws a notice.
  auto st = (*c)->ExecScript("CREATE TABLE IF NOT EXISTS n (i int); CREATE TABLE IF NOT EXISTS n (i int)");
  std::string err = ::testing::internal::GetCapturedStderr();
  log::SetLevel(level);
  ASSERT_TRUE(st) << st.error().What();
  // libpq's own printer would start a line with the notice itself.
  EXPECT_FALSE(err.starts_with("NOTICE:") || err.find("\nNOTICE:") != std::string::npos) << err;
  auto debug = logs.Texts(log::Level::Debug);
  // Exactly one Debug line, the server's notice text.
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "NOTICE:  relation \"n\" already exists, skipping");
}

TEST_P(SqlServerTest, PasswordsWithBlanksAndQuotesConnect) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto admin = Connect(db_.Params());
  ASSERT_TRUE(admin);
  const std::string user = plomb::testing::UniqueName("plomb_u_");
  // The password holds blanks, a double quote, a single quote and an @.
  const std::string password = "p a\"s's @x";
  // In the SQL literal, the single quote is doubled.
  std::string quoted = "'p a\"s''s @x'";
  ASSERT_TRUE((*admin)->ExecScript(My() ? "CREATE USER '" + user + "'@'%' IDENTIFIED BY " + quoted + "; GRANT ALL ON " + db_.name() + ".* TO '" + user + "'@'%'"
                                        : "CREATE ROLE " + user + " LOGIN PASSWORD " + quoted));
  auto p = db_.Params();
  p.user = user;
  p.password = password;
  auto c = Connect(p);
  EXPECT_TRUE(c) << c.error().What();
  // Replacing c lets go of the new user's connection before the user is dropped at the end.
  c = tl::unexpected(Error("closed"));
  p.password = "wrong";
  auto denied = Connect(p);
  ASSERT_FALSE(denied);
  // The refusal's text must not contain the password string.
  EXPECT_EQ(denied.error().What().find(password), std::string::npos);
  (void)(*admin)->ExecScript(My() ? "DROP USER '" + user + "'@'%'" : "DROP ROLE " + user);
}

// Waits until the server no longer lists the session `id`.
bool SessionGone(Conn& admin, bool mysql, const std::string& id) {
  // Polls every 10 ms, for up to 20 s, uncached, until the session id is no longer listed.
  const std::string q = (mysql ? "SELECT COUNT(*) FROM information_schema.processlist WHERE id = "
                               : "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = ") + id;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    auto n = admin.Query(q, {}, Cache::kNo);
    if (n && n->rows[0].Text(0) == "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A cached read on the single connection first fixes the table's shape. After each rename, add and
// drop of a column, an uncached read must report the new columns, and none of this may drop or
// reopen the connection.
TEST_P(SqlServerTest, UncachedStatementsSeeTheTableShapeAfterDdl) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto pool = Open(1);  // one connection: the cached statement and the DDL share it
  auto run = [&](const std::string& text) {
    Stmt s(pool->dialect(), text);
    auto r = pool->Exec({}, s, Cache::kNo);
    ASSERT_TRUE(r) << text << ": " << r.error().What();
  };
  auto columns = [&](Cache cache) -> std::vector<std::string> {
    Stmt s(pool->dialect(), "SELECT * FROM t");
    auto r = pool->Query({}, s, cache);
    if (!r) return {"error: " + r.error().What()};
    return r->columns;
  };
  run("CREATE TABLE t (a bigint, b bigint)");
  run("INSERT INTO t VALUES (1, 2)");
  ASSERT_EQ(columns(Cache::kYes), (std::vector<std::string>{"a", "b"}));
  run("ALTER TABLE t RENAME COLUMN b TO c");
  EXPECT_EQ(columns(Cache::kNo), (std::vector<std::string>{"a", "c"}));
  run("ALTER TABLE t ADD COLUMN d bigint");
  EXPECT_EQ(columns(Cache::kNo), (std::vector<std::string>{"a", "c", "d"}));
  run("ALTER TABLE t DROP COLUMN a");
  EXPECT_EQ(columns(Cache::kNo), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(pool->GetStats().dropped_total, 0);
  EXPECT_EQ(pool->GetStats().opened_total, 1);
}

TEST_P(SqlServerTest, UncachedStatementsBindValuesAndLeaveNoStatementBehind) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto p = db_.Params();
  // Written with "?" as on MySQL; on PostgreSQL the rewrite numbers them.
  p.rewrite = [](std::string_view sql) -> Result<std::string> {
    std::string out;
    int n = 0;
    // Numbers each "?" in order: "SELECT ?, ?" becomes "SELECT $1, $2".
    for (char ch : sql) ch == '?' ? out += "$" + std::to_string(++n) : out += ch;
    return out;
  };
  auto c = Connect(p);
  ASSERT_TRUE(c) << c.error().What();
  // Statements the session holds: prepared minus closed on MySQL (the
  // reading itself counts once on both sides), named ones on PostgreSQL.
  auto held = [&]() -> int64_t {
    auto r = (*c)->Query(My() ? "SELECT (SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                                "VARIABLE_NAME = 'COM_STMT_PREPARE') - (SELECT VARIABLE_VALUE FROM "
                                "information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'COM_STMT_CLOSE')"
                              : "SELECT COUNT(*) FROM pg_prepared_statements",
                         {}, Cache::kNo);
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r->rows[0].NotNullInt(0) : -1;
  };
  // A failing uncached statement leaves the connection usable.
  auto bad = (*c)->Query("SELECT * FROM missing_table", {}, Cache::kNo);
  EXPECT_FALSE(bad);
  EXPECT_FALSE((*c)->Broken());
  const int64_t before = held();
  for (int64_t i = 0; i < 3; ++i) {
    Value args[] = {i};
    auto r = (*c)->Query("SELECT ? + 1", args, Cache::kNo);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r->rows[0].NotNullInt(0), i + 1);
    Value row[] = {i, std::string("x")};
    auto e = (*c)->Exec("SELECT ?, ?", row, Cache::kNo);
    ASSERT_TRUE(e) << e.error().What();
  }
  // After three uncached queries and three uncached execs, the session holds the same number of
  // statements as before, so none were left behind.
  EXPECT_EQ(held(), before);
}

TEST_P(SqlServerTest, ADiscardedLeaseClosesItsConnection) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto pool = Open(1);
  Stmt who(pool->dialect(), My() ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()");
  auto lease = pool->Acquire({});
  ASSERT_TRUE(lease) << lease.error().What();
  auto first = (*lease)->Query(who.sql(), {});
  ASSERT_TRUE(first) << first.error().What();
  const std::string id = first->rows[0].Text(0);

  // A caller waiting for the only connection gets a fresh one.
  Result<Rows> second = tl::unexpected(Error("not run"));
  // The waiter blocks on the only connection, which the main thread still holds through the lease;
  // the 30 s deadline bounds it.
  std::thread waiter([&] { second = pool->Query(Context().WithTimeout(std::chrono::seconds(30)), who); });
  // Discard closes the leased connection, which frees the slot, and the waiter gets a new session
  // with a different id.
  lease->Discard();
  waiter.join();
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_NE(second->rows[0].Text(0), id);

  auto admin = Connect(db_.Params());
  ASSERT_TRUE(admin) << admin.error().What();
  // The old session disappears from the server's list. The counters show two opens and no drop, so
  // a discard is not counted as a drop.
  EXPECT_TRUE(SessionGone(**admin, My(), id));
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.opened_total, 2);
  EXPECT_EQ(stats.dropped_total, 0);
}

// ReadRows takes the idle connection without checking it. After that session is killed while idle,
// the next read must still return its single row from a new session, at the cost of one drop and
// one more open.
TEST_P(SqlServerTest, AReadTakesAnIdleConnectionUncheckedAndStillLosesNoCallToASessionKilledWhileIdle) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto pool = Open(1);
  Stmt who(pool->dialect(), My() ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()");
  auto read_id = [&](std::string& out) {
    return pool->ReadRows({}, who, [&](const RowView& r) { out = std::string(r.Text(0)); });
  };
  std::string id;
  ASSERT_TRUE(read_id(id));
  auto admin = Connect(db_.Params());
  ASSERT_TRUE(admin) << admin.error().What();
  ASSERT_TRUE((*admin)->ExecScript(My() ? "KILL " + id : "SELECT pg_terminate_backend(" + id + ")"));
  ASSERT_TRUE(SessionGone(**admin, My(), id));

  std::string again;
  auto n = read_id(again);
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, id);
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.dropped_total, 1);
  EXPECT_EQ(stats.opened_total, 2);
  EXPECT_EQ(stats.open, 1);
}

TEST_P(SqlServerTest, ResultsNameEachColumnsServerType) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto c = Connect(db_.Params());
  ASSERT_TRUE(c) << c.error().What();
  struct Col { const char* mysql_def; const char* pg_def; const char* mysql_type; const char* pg_type; };
  const Col cols[] = {
      {"bigint", "bigint", "BIGINT", "INT8"},
      {"int", "int", "INT", "INT4"},
      {"varchar(10)", "varchar(10)", "VARCHAR", "VARCHAR"},
      {"text", "text", "TEXT", "TEXT"},
      {"timestamp NULL", "timestamp(0)", "TIMESTAMP", "TIMESTAMP"},
      {"datetime", "date", "DATETIME", "DATE"},
      {"double", "double precision", "DOUBLE", "FLOAT8"},
      {"decimal(10,2)", "numeric(10,2)", "DECIMAL", "NUMERIC"},
      {"boolean", "boolean", "TINYINT", "BOOL"},
  };
  std::string create = "CREATE TABLE t (", select = "SELECT ";
  std::vector<std::string> want;
  // Builds columns c0 to c8 from the table, and for each one the type name the backend is expected
  // to report.
  for (size_t i = 0; i < std::size(cols); ++i) {
    const std::string name = "c" + std::to_string(i);
    create += (i ? ", " : "") + name + " " + (My() ? cols[i].mysql_def : cols[i].pg_def);
    select += (i ? ", " : "") + name;
    want.push_back(My() ? cols[i].mysql_type : cols[i].pg_type);
  }
  ASSERT_TRUE((*c)->ExecScript(create + (My() ? ") CHARACTER SET utf8mb4" : ")")));
  select += " FROM t";
  for (Cache cache : {Cache::kYes, Cache::kNo}) {
    // The table is empty, and the types are checked for cached and uncached statements alike; on
    // MySQL, boolean is reported as TINYINT.
    auto r = (*c)->Query(select, {}, cache);  // no rows: the types come with the shape
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->types, want);
    EXPECT_EQ(r->types.size(), r->columns.size());
  }
}

TEST_P(SqlServerTest, NotNullScansRefuseTheNullOfAnEmptyMinimum) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto c = Connect(db_.Params());
  ASSERT_TRUE(c) << c.error().What();
  ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t (i bigint, s varchar(10))"));
  // Over an empty table, MIN gives NULL, while COUNT gives 0, which is not NULL.
  auto r = (*c)->Query("SELECT MIN(i), MIN(s), COUNT(*) FROM t", {});
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->rows.size(), 1u);
  const Row& row = r->rows[0];
  EXPECT_FALSE(row.NotNullInt(0));
  EXPECT_FALSE(row.NotNullText(1));
  EXPECT_EQ(row.NotNullInt(2), 0);
  // The lenient scans read the same NULLs as 0 and "", where the NotNull scans refuse them.
  EXPECT_EQ(*row.Int(0), 0);  // the lenient scans keep reading NULL as 0 / ""
  EXPECT_EQ(row.Text(1), "");

  ASSERT_TRUE((*c)->ExecScript("INSERT INTO t VALUES (2016, '2016'), (2019, 'x')"));
  r = (*c)->Query("SELECT MIN(i), MIN(s), COUNT(*) FROM t", {});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->rows[0].NotNullInt(0), 2016);
  // MIN over texts compares as text, so "2016" comes before "x".
  EXPECT_EQ(r->rows[0].NotNullText(1), "2016");
  EXPECT_EQ(r->rows[0].NotNullInt(2), 2);
  EXPECT_FALSE(Row({std::string("x")}).NotNullInt(0));  // not a number is still an error
}

// The name generator gives each instance a readable backend name, MySQL or Postgres.
INSTANTIATE_TEST_SUITE_P(Servers, SqlServerTest, ::testing::Values(Backend::kMysql, Backend::kPostgres),
                         [](const auto& info) { return std::string(info.param == Backend::kMysql ? "MySQL" : "Postgres"); });

}  // namespace
}  // namespace plomb::sql
