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

namespace plomb::sql {
namespace {

using plomb::testing::ScratchDatabase;

// The smallest dialect: enough for statements written by hand here.
class PlainDialect : public Dialect {
 public:
  explicit PlainDialect(Backend b) : b_(b) {}
  std::string_view Name() const override { return "plain"; }
  void QuoteTo(std::string& out, std::string_view s) const override { out.append(s); }
  void BindVarTo(std::string& out, int n) const override {
    if (b_ == Backend::kMysql) out.push_back('?');
    else out.append("$" + std::to_string(n));
  }
  bool InsertReturnsId() const override { return b_ == Backend::kPostgres; }
  Error Translate(const Error& e) const override { return e; }
  Status SavePoint(Conn&, std::string_view) const override { return Ok(); }
  Status RollbackTo(Conn&, std::string_view) const override { return Ok(); }

 private:
  Backend b_;
};

TEST(SqlValues, RoundToSecondRoundsHalfUp) {
  using namespace std::chrono;
  struct Case { int64_t ms; int64_t want; } cases[] = {
      {1'000'499, 1000}, {1'000'500, 1001}, {1'000'999, 1001}, {1'000'000, 1000}, {-1'500, -1}, {-1'501, -2}};
  for (const auto& c : cases) {
    system_clock::time_point t{duration_cast<system_clock::duration>(milliseconds(c.ms))};
    EXPECT_EQ(RoundToSecond(t).unix_seconds, c.want) << c.ms;
  }
}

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

TEST(SqlErrors, ATranslatedErrorPrintsItsOwnTextAndKeepsTheServerTextForTheLog) {
  Error server = Error("Error 1062 (23000): Duplicate entry 'x' for key 'idx_videos_uid'").WithCode(1062);
  Error wrapped = Wrap("save failed: ", Translated(ErrDuplicatedKey(), server));
  EXPECT_EQ(Translated(ErrDuplicatedKey(), server).What(), "duplicated key not allowed");
  EXPECT_EQ(wrapped.What(), "save failed: duplicated key not allowed");
  EXPECT_EQ(wrapped.Full(), "save failed: duplicated key not allowed: " + server.What());
  EXPECT_EQ(MysqlErrorNumber(wrapped), 1062);
}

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
  ASSERT_TRUE((*c)->ExecScript(My() ? "CREATE TABLE t (i bigint, s varchar(400), n bigint NULL, ts timestamp NULL, "
                                      "b boolean, d double precision) CHARACTER SET utf8mb4"
                                    : "CREATE TABLE t (i bigint, s varchar(400), n bigint NULL, ts timestamp(0) NULL, "
                                      "b boolean, d double precision)"));
  const std::string text = "it's \"quoted\"; -- 中文 ? $1 " + std::string(200, 'x');
  const int64_t when = 1754043484;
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
  EXPECT_EQ(*ParseLocal(r.Text(3)), when);
  EXPECT_TRUE(*r.Bool(4));
  EXPECT_EQ(r.Text(5), "2.5");
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"i", "s", "n", "ts", "b", "d"}));
}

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
  for (int i = 0; i < 200; ++i) {
    auto n = (*admin)->Query(gone + id, {});
    ASSERT_TRUE(n);
    if (n->rows[0].Text(0) == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto second = pool->Query({}, who);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_NE(second->rows[0].Text(0), id);

  // Killed while in use: that call fails, the pool drops it, the next works.
  {
    auto lease = pool->Acquire({});
    ASSERT_TRUE(lease);
    auto r = My() ? (*lease)->ExecScript("KILL " + second->rows[0].Text(0))
                  : (*lease)->ExecScript("SELECT pg_terminate_backend(pg_backend_pid())");
    EXPECT_FALSE(r);
    EXPECT_TRUE((*lease)->Broken());
  }
  auto third = pool->Query({}, who);
  ASSERT_TRUE(third) << third.error().What();
  EXPECT_EQ(pool->GetStats().dropped_total, 2);
  EXPECT_EQ(pool->GetStats().open, 1);
}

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
  auto held = pool->Acquire({});
  ASSERT_TRUE(held) << held.error().What();
  Stmt s(pool->dialect());
  s.Raw("SELECT 1");
  auto start = std::chrono::steady_clock::now();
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
  auto r2 = pool->Query(Context().WithStop(stop.get_token()), s);
  canceller.join();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().What(), "context canceled");
}

TEST_P(SqlServerTest, AStopRequestAbortsTheStatementInFlight) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto pool = Open(1);
  Stmt quick(pool->dialect());
  quick.Raw("SELECT 1");
  ASSERT_TRUE(pool->Query({}, quick));  // the connection is open before the clock starts
  Stmt slow(pool->dialect());
  slow.Raw(My() ? "SELECT SLEEP(20)" : "SELECT pg_sleep(20)");
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = pool->Query(Context().WithStop(stop.get_token()), slow);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("context canceled: ")) << r.error().What();
  EXPECT_LT(took, std::chrono::seconds(5));
  auto next = pool->Query({}, quick);
  ASSERT_TRUE(next) << next.error().What();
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

// The server behind a proxy that stops answering, as a stopped server process
// or a host that dropped off the network would.
TEST_P(SqlServerTest, AFrozenServerEndsACallAtItsDeadlineAndThePoolRecovers) {
  PLOMB_REQUIRE_SCRATCH(db_);
  using namespace std::chrono;
  auto params = db_.Params();
  plomb::testing::DelayedProxy proxy(params.host, params.port, milliseconds(0));
  params.host = "127.0.0.1";
  params.port = proxy.port();
  auto pool = std::make_shared<DB>(params, std::make_shared<PlainDialect>(GetParam()), 2);
  {
    // Two open connections, idle in the pool when the server freezes.
    auto a = pool->Acquire({});
    auto b = pool->Acquire({});
    ASSERT_TRUE(a && b) << (a ? b.error().What() : a.error().What());
  }
  Stmt one(pool->dialect());
  one.Raw("SELECT 1");

  proxy.Freeze();
  auto start = steady_clock::now();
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
  auto fresh = pool->Query(Context().WithTimeout(milliseconds(1500)), one);
  took = steady_clock::now() - start;
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error().What().starts_with("context deadline exceeded")) << fresh.error().What();
  EXPECT_LT(took, milliseconds(1500) + seconds(4));

  proxy.Thaw();
  EXPECT_TRUE(WaitFor([&] { return pool->Query(Context().WithTimeout(seconds(3)), one).has_value(); }, seconds(20)));
  EXPECT_GE(pool->GetStats().dropped_total, 2);
}

TEST_P(SqlServerTest, ACallerWaitingForAConnectionGivesUpAtThePoolsBound) {
  PLOMB_REQUIRE_SCRATCH(db_);
  using namespace std::chrono;
  auto pool = Open(1);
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
  slow.Raw(My() ? "SELECT SLEEP(60), '" + marker + "'" : "SELECT pg_sleep(60), '" + marker + "'");
  auto start = steady_clock::now();
  auto r = pool->Query(Context().WithTimeout(milliseconds(1000)), slow);
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("context deadline exceeded")) << r.error().What();
  EXPECT_LT(took, seconds(5));
  auto admin = Connect(db_.Params());
  ASSERT_TRUE(admin) << admin.error().What();
  const std::string running =
      My() ? "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%" + marker + "%' AND info NOT LIKE '%processlist%'"
           : "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + marker + "%' AND query NOT LIKE '%pg_stat_activity%'";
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
  log::SetLevel(log::Level::Debug);
  ::testing::internal::CaptureStderr();
  auto st = (*c)->ExecScript("CREATE TABLE IF NOT EXISTS n (i int); CREATE TABLE IF NOT EXISTS n (i int)");
  std::string err = ::testing::internal::GetCapturedStderr();
  log::SetLevel(level);
  ASSERT_TRUE(st) << st.error().What();
  // libpq's own printer would start a line with the notice itself.
  EXPECT_FALSE(err.starts_with("NOTICE:") || err.find("\nNOTICE:") != std::string::npos) << err;
  auto debug = logs.Texts(log::Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "NOTICE:  relation \"n\" already exists, skipping");
}

TEST_P(SqlServerTest, PasswordsWithBlanksAndQuotesConnect) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto admin = Connect(db_.Params());
  ASSERT_TRUE(admin);
  const std::string user = plomb::testing::UniqueName("plomb_u_");
  const std::string password = "p a\"s's @x";
  std::string quoted = "'p a\"s''s @x'";
  ASSERT_TRUE((*admin)->ExecScript(My() ? "CREATE USER '" + user + "'@'%' IDENTIFIED BY " + quoted + "; GRANT ALL ON " + db_.name() + ".* TO '" + user + "'@'%'"
                                        : "CREATE ROLE " + user + " LOGIN PASSWORD " + quoted));
  auto p = db_.Params();
  p.user = user;
  p.password = password;
  auto c = Connect(p);
  EXPECT_TRUE(c) << c.error().What();
  c = tl::unexpected(Error("closed"));
  p.password = "wrong";
  auto denied = Connect(p);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().What().find(password), std::string::npos);
  (void)(*admin)->ExecScript(My() ? "DROP USER '" + user + "'@'%'" : "DROP ROLE " + user);
}

INSTANTIATE_TEST_SUITE_P(Servers, SqlServerTest, ::testing::Values(Backend::kMysql, Backend::kPostgres),
                         [](const auto& info) { return std::string(info.param == Backend::kMysql ? "MySQL" : "Postgres"); });

}  // namespace
}  // namespace plomb::sql
