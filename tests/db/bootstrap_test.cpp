// Start-up and migrations against the real servers.

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/delayed_proxy.h"
#include "db/log_capture.h"
#include "db/migrations_embedded/migrations_embedded.h"
#include "db/mysql/mysql.h"
#include "db/scratch_db.h"

namespace plomb::db {
namespace {

using plomb::testing::LogCapture;
using plomb::testing::ScratchDatabase;

// Fixture parameterised by backend: each instance gets its own ScratchDatabase on that server.
// My() tells the MySQL case from the Postgres one, which the migration paths call kingbase.
class BootstrapTest : public ::testing::TestWithParam<sql::Backend> {
 protected:
  BootstrapTest() : db_(GetParam()) {}
  bool My() const { return GetParam() == sql::Backend::kMysql; }
  // Reads the embedded files under db/migrations/mysql or db/migrations/kingbase. On failure it
  // records a non-fatal expectation and returns a default Source rather than aborting.
  migrate::Source Embedded() const {
    auto src = migrate::Source::FromFiles(EmbeddedMigrations(), std::string("db/migrations/") + (My() ? "mysql" : "kingbase"));
    EXPECT_TRUE(src) << src.error().What();
    return src ? *src : migrate::Source();
  }
  // Opens a new connection for each call. After a recorded failure it returns empty Rows, so a
  // broken query fails the test without crashing the caller.
  sql::Rows Query(const std::string& q) {
    auto c = sql::Connect(db_.Params());
    EXPECT_TRUE(c) << c.error().What();
    if (!c) return {};
    auto r = (*c)->Query(q, {});
    EXPECT_TRUE(r) << q << ": " << r.error().What();
    return r ? *r : sql::Rows{};
  }
  std::string One(const std::string& q) {
    auto r = Query(q);
    return r.rows.empty() ? "<none>" : r.rows[0].Text(0);
  }
  ScratchDatabase db_;
};

TEST_P(BootstrapTest, EmbeddedMigrationsBuildTheVideosTableAndSecondRunIsNoChange) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto cfg = db_.Config();
  ASSERT_TRUE(MigrateWithIOFS(cfg, Embedded()));

  // The columns are filtered per server. MySQL keeps each database as a schema, while on Postgres
  // the scratch database is the catalog and the tables live in public.
  const std::string schema_filter =
      My() ? "table_schema = '" + db_.name() + "'" : "table_schema = 'public' AND table_catalog = '" + db_.name() + "'";
  // After both migrations the videos table has 13 columns.
  EXPECT_EQ(One("SELECT COUNT(*) FROM information_schema.columns WHERE table_name = 'videos' AND " + schema_filter), "13");
  if (My()) {
    // Unique indexes (non_unique = 0) are listed in name order; PRIMARY is MySQL's name for the
    // primary key.
    EXPECT_EQ(One("SELECT GROUP_CONCAT(DISTINCT index_name ORDER BY index_name) FROM information_schema.statistics "
                  "WHERE table_schema = '" + db_.name() + "' AND table_name = 'videos' AND non_unique = 0"),
              "idx_videos_hls_path,idx_videos_uid,PRIMARY");
    EXPECT_EQ(One("SELECT column_comment FROM information_schema.columns WHERE table_schema = '" + db_.name() +
                  "' AND table_name = 'videos' AND column_name = 'task_id'"),
              "任务计划Id");
  } else {
    // pg_indexes has no unique flag, so unique indexes are picked by their definition text.
    // videos_pkey is the primary key, and a total of 5 leaves two non-unique indexes beside the
    // three unique ones.
    EXPECT_EQ(One("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'videos' "
                  "AND indexdef LIKE 'CREATE UNIQUE%'"),
              "idx_videos_hls_path,idx_videos_uid,videos_pkey");
    EXPECT_EQ(One("SELECT count(*) FROM pg_indexes WHERE tablename = 'videos'"), "5");
    // The comment stored on task_id is read through col_description, using task_id's attribute
    // number in pg_attribute.
    EXPECT_EQ(One("SELECT col_description('public.videos'::regclass, "
                  "(SELECT attnum FROM pg_attribute WHERE attrelid = 'public.videos'::regclass AND attname = 'task_id'))"),
              "任务计划Id");
  }
  // After both scripts the version table holds one row at version 2 that is not dirty. MySQL
  // stores dirty as an integer and Postgres as a boolean, hence the two filters.
  EXPECT_EQ(One("SELECT version FROM schema_migrations"), "2");
  EXPECT_EQ(One("SELECT COUNT(*) FROM schema_migrations WHERE " + std::string(My() ? "dirty = 0" : "NOT dirty")), "1");

  // A second start has nothing to do and says so without an error.
  ASSERT_TRUE(MigrateWithIOFS(cfg, Embedded()));
  EXPECT_EQ(One("SELECT version FROM schema_migrations"), "2");

  // A dirty version is refused.
  auto c = sql::Connect(db_.Params());
  ASSERT_TRUE(c);
  // Marking the recorded version dirty makes the next migration refuse to run, with the exact
  // message below.
  ASSERT_TRUE((*c)->ExecScript("UPDATE schema_migrations SET dirty = true"));
  auto dirty = MigrateWithIOFS(cfg, Embedded());
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().What(), "migration up error: Dirty database version 2. Fix and force version.");
}

TEST_P(BootstrapTest, MigratingADatabaseWithoutVersionTableKeepsExistingRows) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto src = Embedded();
  auto c = sql::Connect(db_.Params());
  ASSERT_TRUE(c);
  // Only version 1 is applied, by hand, so no schema_migrations table exists yet. The inserted row
  // leaves task_id out.
  ASSERT_TRUE((*c)->ExecScript(src.migrations()[0].up));
  ASSERT_TRUE((*c)->ExecScript(
      "INSERT INTO videos (uid, source_url, index_path, state, archived, created_at, updated_at) "
      "VALUES ('u1', 'rtsp://cam', '/u1/index.m3u8', 2, 0, '2025-08-01 18:18:04', '2025-08-01 18:18:04')"));
  // Migrating then must keep the row. Its task_id stays NULL, which COUNT(task_id) skips, hence 0.
  ASSERT_TRUE(MigrateWithIOFS(db_.Config(), src));
  EXPECT_EQ(One("SELECT uid FROM videos"), "u1");
  EXPECT_EQ(One("SELECT COUNT(task_id) FROM videos"), "0");
  EXPECT_EQ(One("SELECT version FROM schema_migrations"), "2");
}

// A database restored from a dump holds the whole schema (task_id included)
// but no version table: every script runs again over its own result.
TEST_P(BootstrapTest, EveryMigrationAppliesOverTheSchemaItCreates) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto src = Embedded();
  // Exactly two scripts are expected; the steps below hold references to them.
  ASSERT_EQ(src.migrations().size(), 2u);
  const std::string v1 = src.migrations()[0].up, v2 = src.migrations()[1].up;
  auto c = sql::Connect(db_.Params());
  ASSERT_TRUE(c);
  // The steps refer to v1 and v2, which outlive the loop. Running each script over the schema it
  // or the other script already made checks that both can be repeated.
  struct Step { const char* what; const std::string& script; } steps[] = {
      {"version 1", v1}, {"version 2", v2}, {"version 1 over version 2", v1}, {"version 2 again", v2},
      {"version 1 again", v1}};
  for (const auto& s : steps) {
    auto st = (*c)->ExecScript(s.script);
    ASSERT_TRUE(st) << s.what << ": " << st.error().What();
  }
  ASSERT_TRUE((*c)->ExecScript(
      "INSERT INTO videos (uid, source_url, index_path, state, archived, created_at, updated_at, task_id) "
      "VALUES ('u1', 'rtsp://cam', '/u1/index.m3u8', 0, 1, '2025-08-01 18:18:04', '2025-08-01 18:18:04', 7)"));

  // The restored dump: the full schema and its rows, no version table.
  auto first = MigrateWithIOFS(db_.Config(), src);
  // With the full schema in place but no version table, the migration must still succeed, record
  // version 2 clean, and keep the row's task_id of 7.
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(One("SELECT version FROM schema_migrations"), "2");
  EXPECT_EQ(One("SELECT COUNT(*) FROM schema_migrations WHERE " + std::string(My() ? "dirty = 0" : "NOT dirty")), "1");
  EXPECT_EQ(One("SELECT task_id FROM videos WHERE uid = 'u1'"), "7");
  // A further run after that must also succeed.
  auto again = MigrateWithIOFS(db_.Config(), src);
  EXPECT_TRUE(again) << again.error().What();
}

TEST_P(BootstrapTest, InitializeOpensTheDatabaseAndReportsItsKind) {
  PLOMB_REQUIRE_SCRATCH(db_);
  LogCapture logs;
  auto cfg = db_.Config();
  // A MaxOpenConn of 0 is out of range. Initialize writes the default back into cfg and applies it
  // to the opened handle, as the next checks show.
  cfg.MaxOpenConn = 0;
  Opened o = Initialize(cfg);
  ASSERT_TRUE(o.db);
  EXPECT_EQ(o.type, My() ? DriverTypeMySQL : DriverTypeKingBase);
  EXPECT_EQ(cfg.MaxOpenConn, kDefaultMaxOpenConn);
  EXPECT_EQ(o.db->MaxOpenConns(), kDefaultMaxOpenConn);
  // Current() returns the same handle that Initialize opened.
  EXPECT_EQ(Current().db, o.db);
  EXPECT_EQ(o.db->dialect().Name(), My() ? "mysql" : "kingbase");
  if (My()) {
    // On MySQL the dialect has learned the server version during start-up.
    EXPECT_FALSE(static_cast<const mysql::Dialector&>(o.db->dialect()).config.ServerVersion.empty());
  }
  auto lines = logs.Texts(log::Level::Info);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "initDBHandler success"), lines.end());
}

TEST_P(BootstrapTest, ADatabaseThatAnswersLateIsWaitedFor) {
  PLOMB_REQUIRE_SCRATCH(db_);
  LogCapture logs;
  auto cfg = db_.Config();
  // The proxy refuses connections for 5 seconds, so Initialize must keep retrying until the port
  // starts listening.
  plomb::testing::DelayedProxy proxy(cfg.Host, static_cast<int>(cfg.Port), std::chrono::seconds(5));
  cfg.Port = proxy.port();
  auto start = std::chrono::steady_clock::now();
  Opened o = Initialize(cfg);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(o.db);
  // The wait must be at least the delay less a 100 ms margin, and under 9 s so that a retry loop
  // that never ends shows up.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));
  auto all = logs.Take();
  int retries = 0;
  for (auto& [level, text] : all) {
    // Each failed attempt logs an error with this prefix, and no log line may contain the
    // password.
    if (level == log::Level::Error && text.starts_with("db initialize failed: ")) ++retries;
    EXPECT_EQ(text.find(cfg.Password), std::string::npos) << text;
  }
  EXPECT_GE(retries, 8);  // about ten attempts half a second apart
  // The migration goes through the same proxied port.
  ASSERT_TRUE(MigrateWithIOFS(cfg, Embedded()));
}

// The settings' bounds reach the opened handle: a server that stops
// answering costs a caller without a deadline the statement bound, not for ever.
TEST_P(BootstrapTest, TheOpenedHandleBoundsStatementsByTheSettings) {
  PLOMB_REQUIRE_SCRATCH(db_);
  using namespace std::chrono;
  auto cfg = db_.Config();
  // With a zero delay the proxy listens at once; it is here only so it can be frozen later.
  plomb::testing::DelayedProxy proxy(cfg.Host, static_cast<int>(cfg.Port), milliseconds(0));
  cfg.Port = proxy.port();
  // The timeout is in seconds, so the frozen call must be cancelled after about 1 s.
  cfg.StatementTimeout = 1;
  Opened o = Initialize(cfg);
  ASSERT_TRUE(o.db);
  sql::Stmt one(o.db->dialect());
  one.Raw("SELECT 1");
  // One statement succeeds first, so the connection is open before the freeze.
  ASSERT_TRUE(o.db->Query({}, one));
  proxy.Freeze();
  auto start = steady_clock::now();
  // The empty first argument is the caller without a deadline; only the handle's own statement
  // bound can end this call.
  auto r = o.db->Query({}, one);
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("statement cancelled after 1s")) << r.error().What();
  EXPECT_LT(took, seconds(5));
  proxy.Thaw();
}

// Each fixture test runs once per server, and the name generator gives the readable suffixes MySQL
// and Postgres.
INSTANTIATE_TEST_SUITE_P(Servers, BootstrapTest, ::testing::Values(sql::Backend::kMysql, sql::Backend::kPostgres),
                         [](const auto& info) { return std::string(info.param == sql::Backend::kMysql ? "MySQL" : "Postgres"); });

// With host 127.0.0.1 the local server is reached by its socket, for the
// queries and the migration alike, so an account that only authenticates by
// socket (Debian's root) works for both.
TEST(MysqlSocket, RootBySocketInitializesAndMigrates) {
  // The socket path defaults to /tmp/plomb-servers/mysql.sock unless PLOMB_SERVERS_DIR is set and
  // non-empty. Without a socket file there the test is skipped.
  const char* dir = std::getenv("PLOMB_SERVERS_DIR");
  std::string sock = std::string(dir && *dir ? dir : "/tmp/plomb-servers") + "/mysql.sock";
  struct stat st {};
  if (::stat(sock.c_str(), &st) != 0) GTEST_SKIP() << "no local MariaDB socket at " << sock;
  ScratchDatabase scratch(sql::Backend::kMysql);
  PLOMB_REQUIRE_SCRATCH(scratch);
  DatabaseConfig cfg;
  cfg.Driver = "mysql";
  cfg.Host = "127.0.0.1";
  cfg.Port = 1;  // replaced; the socket does not use it
  cfg.User = "root";
  cfg.DBName = scratch.name();
  cfg.Socket = sock;
  Opened o = Initialize(cfg);
  ASSERT_TRUE(o.db);
  EXPECT_EQ(ConnectParamsFor(cfg).unix_socket, sock);
  auto src = migrate::Source::FromFiles(EmbeddedMigrations(), "db/migrations/mysql");
  ASSERT_TRUE(src);
  EXPECT_TRUE(MigrateWithIOFS(cfg, *src));
  sql::Stmt s(o.db->dialect());
  s.Raw("SELECT CURRENT_USER()");
  auto who = o.db->Query({}, s);
  ASSERT_TRUE(who) << who.error().What();
  // rfind at position 0 only tests for a prefix, so any root@host account passes.
  EXPECT_EQ(who->rows[0].Text(0).rfind("root@", 0), 0u) << who->rows[0].Text(0);
}

}  // namespace
}  // namespace plomb::db
