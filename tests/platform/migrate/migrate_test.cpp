/*
 * Source::FromFiles picks numbered up and down scripts from one folder and orders them by version.
 * Runner applies them to a scratch MySQL or Postgres database, keeping a version and a dirty flag.
 * Each runner test opens one connection, runs Up against sources that grow or shrink, and reads
 * Version after each step.
 */
#include "platform/migrate/migrate.h"

#include <gtest/gtest.h>

#include "db/scratch_db.h"

namespace plomb::migrate {
namespace {

using plomb::testing::ScratchDatabase;

TEST(MigrationSource, ReadsTheFilesDirectlyBelowItsRootInVersionOrder) {
  const File files[] = {
      {"m/mysql/10_late.up.sql", "c"},  {"m/mysql/2_two.up.sql", "b"},   {"m/mysql/2_two.down.sql", "-b"},
      {"m/mysql/1_one.up.sql", "a"},    {"m/mysql/sub/3_x.up.sql", "x"}, {"m/kingbase/1_one.up.sql", "k"},
      {"m/mysqlx/5_y.up.sql", "y"},
  };
  // Only files directly in "m/mysql" count: sub/3_x and the m/mysqlx file are left out, leaving
  // versions 1, 2 and 10, ordered by number so 10 comes after 2, with 2_two's up and down scripts
  // paired in one migration.
  auto src = Source::FromFiles(files, "m/mysql");
  ASSERT_TRUE(src) << src.error().What();
  ASSERT_EQ(src->migrations().size(), 3u);
  EXPECT_EQ(src->migrations()[0].version, 1);
  EXPECT_EQ(src->migrations()[1].title, "two");
  EXPECT_EQ(src->migrations()[1].down, "-b");
  EXPECT_EQ(src->migrations()[2].version, 10);
  // ListFiles gives plain names in text order, "10_late" before "1_one", down scripts included.
  EXPECT_EQ(ListFiles(files, "m/mysql"),
            (std::vector<std::string>{"10_late.up.sql", "1_one.up.sql", "2_two.down.sql", "2_two.up.sql"}));
  EXPECT_TRUE(ListFiles(files, "m/oracle").empty());
}

TEST(MigrationSource, RefusesMissingFoldersAndMalformedNames) {
  const File ok[] = {{"m/a/1_x.up.sql", ""}};
  auto missing = Source::FromFiles(ok, "m/oracle");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().What().find("m/oracle"), std::string::npos);
  // Refused in turn: a version that is not a number, no title after the version, no up or down
  // part, and a negative version.
  for (const char* bad : {"m/a/x_one.up.sql", "m/a/1.up.sql", "m/a/1_one.sql", "m/a/-1_one.up.sql"}) {
    const File files[] = {{bad, ""}};
    EXPECT_FALSE(Source::FromFiles(files, "m/a")) << bad;
  }
  // Two up scripts with the same version are refused.
  const File dup[] = {{"m/a/1_x.up.sql", ""}, {"m/a/1_y.up.sql", ""}};
  EXPECT_FALSE(Source::FromFiles(dup, "m/a"));
}

class RunnerTest : public ::testing::TestWithParam<sql::Backend> {
 protected:
  RunnerTest() : db_(GetParam()) {}
  ScratchDatabase db_;
};

TEST_P(RunnerTest, AppliesPendingScriptsOnceAndRefusesADirtyDatabase) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto conn = sql::Connect(db_.Params());
  ASSERT_TRUE(conn) << conn.error().What();
  Runner runner(**conn);
  std::vector<File> files = {
      {"m/1_a.up.sql", "CREATE TABLE a (x int);\nCREATE TABLE a2 (y int);"},
      {"m/1_a.down.sql", "DROP TABLE a;"},
      {"m/2_b.up.sql", "INSERT INTO a VALUES (1);"},
  };
  auto src = Source::FromFiles(files, "m");
  ASSERT_TRUE(src);

  auto v0 = runner.Version();
  EXPECT_FALSE(v0);  // no version table yet
  ASSERT_TRUE(runner.Up(*src));
  auto v = runner.Version();
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_TRUE(v->present);
  EXPECT_EQ(v->version, 2);
  EXPECT_FALSE(v->dirty);

  // With nothing pending, Up reports an error that IsNoChange recognises rather than a plain
  // success.
  auto again = runner.Up(*src);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsNoChange(again.error()));

  // The first statement of 3_bad is valid and the second is not; the failure leaves version 3
  // marked dirty, and a further Up is refused with the dirty message.
  files.push_back({"m/3_bad.up.sql", "INSERT INTO a VALUES (2);\nTHIS IS NOT SQL;"});
  auto src3 = Source::FromFiles(files, "m");
  ASSERT_TRUE(src3);
  auto failed = runner.Up(*src3);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().What().find("migration 3_bad failed"), std::string::npos) << failed.error().What();
  v = runner.Version();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 3);
  EXPECT_TRUE(v->dirty);

  auto refused = runner.Up(*src3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "Dirty database version 3. Fix and force version.");
}

// The database stands at version 2, which the one-file source does not have, so Up fails naming
// that version.
TEST_P(RunnerTest, AVersionUnknownToTheSourceIsAnError) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto conn = sql::Connect(db_.Params());
  ASSERT_TRUE(conn);
  Runner runner(**conn);
  const File two[] = {{"m/1_a.up.sql", "CREATE TABLE a (x int);"}, {"m/2_b.up.sql", "CREATE TABLE b (x int);"}};
  ASSERT_TRUE(runner.Up(*Source::FromFiles(two, "m")));
  const File one[] = {{"m/1_a.up.sql", "CREATE TABLE a (x int);"}};
  auto r = runner.Up(*Source::FromFiles(one, "m"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "no migration found for version 2");
}

// Names each instance "MySQL" or "Postgres" after its backend.
INSTANTIATE_TEST_SUITE_P(Servers, RunnerTest, ::testing::Values(sql::Backend::kMysql, sql::Backend::kPostgres),
                         [](const auto& info) { return std::string(info.param == sql::Backend::kMysql ? "MySQL" : "Postgres"); });

}  // namespace
}  // namespace plomb::migrate
