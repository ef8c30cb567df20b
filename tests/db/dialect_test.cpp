/*
 * Checks the two SQL dialects, MySQL and kingbase, which speaks the PostgreSQL protocol. The
 * offline tests cover how each quotes identifiers and writes placeholders, how MySQL version
 * strings set capability flags, how times are rounded, and how server error codes become named
 * errors. The parameterised ServerDialectTest then runs against real servers through
 * ScratchDatabase. It forces errors with triggers, exercises save points, and reads
 * information_schema to check that names passed as identifiers reach the server as exactly their
 * parts and never as extra statement text.
 */
#include <gtest/gtest.h>

#include "db/dialect_error/dialect_error.h"
#include "db/kingbase/kingbase.h"
#include "db/mysql/mysql.h"
#include "db/scratch_db.h"
#include "platform/orm/handle.h"
#include "platform/orm/migrator.h"
#include "platform/sql/db.h"
#include "platform/sql/errors.h"

namespace plomb::db {
namespace {

using plomb::testing::ScratchDatabase;

// Returns the quoted form, or the word refused when QuoteTo reports failure, so both outcomes
// compare as strings.
std::string Quote(const sql::Dialect& d, std::string_view s) {
  std::string out;
  if (auto st = d.QuoteTo(out, s); !st) return "refused";
  return out;
}

TEST(MysqlDialect, QuotesEachPartInBackQuotes) {
  mysql::Dialector d;
  const std::string long_name(200, 'n');
  // A name already in back quotes is kept rather than quoted twice, an inner back quote is
  // doubled, and a dot splits the parts. A 200-character name is accepted.
  struct Case { std::string in, want; } cases[] = {
      {"users", "`users`"},       {"db.users", "`db`.`users`"}, {"`users`", "`users`"},
      {"a`b", "`a``b`"},          {"`db`.`users`", "`db`.`users`"}, {long_name, "`" + long_name + "`"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(d, c.in), c.want) << c.in;
  sql::Stmt s(d);
  // Bind appends a placeholder and records the value; MySQL writes each placeholder as a bare ?.
  s.Raw("a = ").Bind(int64_t{1}).Raw(" AND b = ").Bind(std::string("x"));
  EXPECT_EQ(s.sql(), "a = ? AND b = ?");
}

TEST(KingbaseDialect, QuotesInDoubleQuotesAndNumbersPlaceholders) {
  kingbase::Dialector d;
  struct Case { std::string in, want; } cases[] = {
      {"users", "\"users\""}, {"public.users", "\"public\".\"users\""}, {"\"users\"", "\"users\""}, {"a\"b", "\"a\"\"b\""}};
  for (const auto& c : cases) EXPECT_EQ(Quote(d, c.in), c.want) << c.in;
  // With WithoutQuotingCheck set, names are written bare and only a plain dotted identifier
  // passes. A semicolon, blank, quote, leading digit, trailing dot, dash or empty name is refused.
  d.config.WithoutQuotingCheck = true;
  EXPECT_EQ(Quote(d, "public.users"), "public.users");
  for (const char* unsafe : {"users; DROP TABLE x", "a b", "\"users\"", "1a", "a.", "", "a-b"})
    EXPECT_EQ(Quote(d, unsafe), "refused") << unsafe;
  sql::Stmt s(d);
  // Placeholders are numbered in bind order, starting at $1.
  s.Bind(int64_t{1}).Raw(",").Bind(int64_t{2}).Raw(",").Bind(int64_t{3});
  EXPECT_EQ(s.sql(), "$1,$2,$3");
}

TEST(Statement, AKeptTextIsReadInPlaceAndCopiedBeforeAnAppend) {
  kingbase::Dialector d;
  const std::string kept = "SELECT 1 WHERE a = $1";
  // Over reads the given text in place, and Arg only adds an argument, so sql() still points into
  // kept's own buffer.
  auto s = sql::Stmt::Over(d, kept);
  s.Arg(int64_t{7});
  EXPECT_EQ(s.sql().data(), kept.data());
  EXPECT_EQ(s.args().size(), 1u);
  // The first append copies the text, so kept stays unchanged. The new Bind numbers on from the
  // argument already held, giving $2.
  s.Raw(" AND b = ").Bind(int64_t{8});
  EXPECT_EQ(s.sql(), "SELECT 1 WHERE a = $1 AND b = $2");
  EXPECT_EQ(kept, "SELECT 1 WHERE a = $1");
}

// Each row gives the flags Initialize sets for one version string. MariaDB 10.6 sets WithReturning
// and 10.4 does not. Only the TiDB string sets DontSupportRenameColumnUnique, and 5.5 sets every
// flag except those two.
TEST(MysqlDialect, VersionDecidesTheCapabilityFlags) {
  struct Case {
    const char* version;
    bool rename_index, rename_column, for_share, drop_constraint, datetime_precision, returning, tidb;
  } cases[] = {
      {"5.7.44", false, true, true, true, false, false, false},
      {"8.0.36", false, false, false, false, false, false, false},
      {"10.6.12-MariaDB", true, true, true, false, false, true, false},
      {"10.4.32-MariaDB", true, true, true, false, false, false, false},
      {"5.5.62", true, true, true, true, true, false, false},
      {"8.0.11-TiDB-v7.5.0", false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    mysql::Dialector d;
    d.Initialize(c.version);
    EXPECT_EQ(d.config.ServerVersion, c.version);
    EXPECT_EQ(d.config.DontSupportRenameIndex, c.rename_index) << c.version;
    EXPECT_EQ(d.config.DontSupportRenameColumn, c.rename_column) << c.version;
    EXPECT_EQ(d.config.DontSupportForShareClause, c.for_share) << c.version;
    EXPECT_EQ(d.config.DontSupportDropConstraint, c.drop_constraint) << c.version;
    EXPECT_EQ(d.config.DisableDatetimePrecision, c.datetime_precision) << c.version;
    EXPECT_EQ(d.config.WithReturning, c.returning) << c.version;
    EXPECT_EQ(d.config.DontSupportRenameColumnUnique, c.tidb) << c.version;
  }
}

// Parts compare as numbers, so 10.11 is above 10.5. Missing parts count as zero, so 10.5.0 equals
// 10.5 and 10 is below it. A trailing suffix such as -MariaDB does not stop the comparison.
TEST(MysqlDialect, CheckVersionComparesNumericParts) {
  struct Case { const char* v; const char* min; bool want; } cases[] = {
      {"10.5", "10.5", true},  {"10.5.0", "10.5", true}, {"10.4.32-MariaDB", "10.5", false},
      {"10.11.2-MariaDB-1", "10.5", true}, {"9", "10.5", false}, {"10", "10.5", false}, {"11.0.1", "10.5", true}};
  for (const auto& c : cases) EXPECT_EQ(mysql::CheckVersion(c.v, c.min), c.want) << c.v;
}

TEST(MysqlDialect, ClockRoundsToWholeSecondsHalfUp) {
  using namespace std::chrono;
  // Turns milliseconds since the epoch into a system_clock time point.
  auto at = [](int64_t ms) { return system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(ms))); };
  // The second argument is the number of fractional digits kept. With 0, 500 ms rounds up and 499
  // ms rounds down; with 1, 250 ms becomes 300 ms; with 10, a millisecond time is left as it is.
  EXPECT_EQ(mysql::RoundTime(at(43'200'500), 0), at(43'201'000));
  EXPECT_EQ(mysql::RoundTime(at(43'200'499), 0), at(43'200'000));
  EXPECT_EQ(mysql::RoundTime(at(43'200'250), 1), at(43'200'300));
  EXPECT_EQ(mysql::RoundTime(at(43'200'499), 10), at(43'200'499));
  // A clock from NowFunc(0) reads only whole seconds.
  auto now = mysql::NowFunc(0)();
  EXPECT_EQ(duration_cast<nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000, 0);
}

TEST(KingbaseRewrite, NumbersEachQuestionMarkInOrder) {
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "?,";
  // Every ? is replaced in order, even inside quotes and comments. An existing $1 is left as it
  // is, so the first ? still becomes $1.
  struct Case { std::string in, want; } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"a = ? AND b = ?", "a = $1 AND b = $2"},
      {"x = '?'", "x = '$1'"},
      {"a = $1 AND b = ?", "a = $1 AND b = $1"},
      {"名字 = ? -- 中文", "名字 = $1 -- 中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(*kingbase::RewritePlaceholders(c.in), c.want) << c.in;
  auto r = kingbase::RewritePlaceholders(twelve);
  ASSERT_TRUE(r);
  // Twelve markers grow the text by 15 bytes: one for each of $1 to $9 (9 bytes) and two for each
  // of $10 to $12 (6 bytes).
  EXPECT_EQ(r->size(), twelve.size() + 15);
  EXPECT_NE(r->find("$10,"), std::string::npos);
  EXPECT_TRUE(r->ends_with("$12,"));
  std::string ninety_nine(99, '?');
  // 99 markers are the most accepted; a hundredth is refused with the message below.
  EXPECT_TRUE(kingbase::RewritePlaceholders(ninety_nine)->ends_with("$98$99"));
  auto refused = kingbase::RewritePlaceholders(ninety_nine + "?");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "can not support 100 params, please change this code");
}

TEST(Translate, KnownServerCodesBecomeNamedErrors) {
  // MySQL errors are matched on the number carried by WithCode. A missing table becomes the
  // message table not found, an unmapped number such as 1064 keeps its code, and an error without
  // a code passes through with its text.
  auto my = [](int n) { return mysql::ErrorTranslate(Error("server").WithCode(n)); };
  EXPECT_TRUE(sql::Is(my(1062), sql::ErrDuplicatedKey()));
  EXPECT_TRUE(sql::Is(my(1451), sql::ErrForeignKeyViolated()));
  EXPECT_TRUE(sql::Is(my(1452), sql::ErrForeignKeyViolated()));
  EXPECT_TRUE(IsTableNotFound(my(1146)));
  EXPECT_EQ(my(1146).Message(), "table not found");
  EXPECT_EQ(my(1064).Code(), 1064);
  EXPECT_EQ(mysql::ErrorTranslate(Error("plain")).What(), "plain");
  // Kingbase errors carry the five-character SQLSTATE packed into the code by PackSqlState.
  // SqlState unpacks it again, and 40001 stays unmapped.
  auto kb = [](const char* s) { return kingbase::ErrorTranslate(Error("server").WithCode(sql::PackSqlState(s))); };
  EXPECT_TRUE(sql::Is(kb("23505"), sql::ErrDuplicatedKey()));
  EXPECT_TRUE(sql::Is(kb("23503"), sql::ErrForeignKeyViolated()));
  EXPECT_TRUE(sql::Is(kb("42703"), sql::ErrInvalidField()));
  EXPECT_TRUE(sql::Is(kb("23514"), sql::ErrCheckConstraintViolated()));
  EXPECT_TRUE(IsTableNotFound(kb("42P01")));
  EXPECT_EQ(sql::SqlState(kb("40001")), "40001");
  EXPECT_FALSE(IsTableNotFound(kb("40001")));
  EXPECT_EQ(kingbase::ErrorTranslate(Error("plain")).What(), "plain");
}

class ServerDialectTest : public ::testing::TestWithParam<sql::Backend> {
 protected:
  ServerDialectTest() : db_(GetParam()) {}
  bool My() const { return GetParam() == sql::Backend::kMysql; }
  // Each call makes a new dialect object, which the pool and the handle take as a shared pointer.
  std::shared_ptr<const orm::Dialector> Dialect() const {
    if (My()) return std::make_shared<mysql::Dialector>();
    return std::make_shared<kingbase::Dialector>();
  }
  // The server's identifier quote character.
  std::string Q() const { return My() ? "`" : "\""; }
  ScratchDatabase db_;
};

// A trigger raises the error number / SQLSTATE, so the real server's error
// goes through the translation.
TEST_P(ServerDialectTest, ForcedServerErrorsAreTranslated) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto admin = sql::Connect(db_.Params());
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->ExecScript("CREATE TABLE t (x int)"));
  if (!My()) {
    // On Postgres a trigger function raises its first trigger argument as the SQLSTATE; on MySQL
    // the trigger body uses SIGNAL with an error number.
    ASSERT_TRUE((*admin)->ExecScript(
        "CREATE FUNCTION raise_code() RETURNS trigger AS $$ BEGIN "
        "RAISE EXCEPTION 'forced' USING ERRCODE = TG_ARGV[0]; END $$ LANGUAGE plpgsql"));
  }
  sql::DB pool(db_.Params(), Dialect(), 2);
  pool.SetLogMode(sql::LogMode::kSilent);
  // Each row gives the MySQL number and the SQLSTATE to force, plus the named error expected. A
  // null means the error must pass through untranslated, keeping its number or state.
  struct Case { int number; const char* state; const Error* want; } cases[] = {
      {1062, "23505", &sql::ErrDuplicatedKey()},
      {1452, "23503", &sql::ErrForeignKeyViolated()},
      {1146, "42P01", &ErrTableNotFound()},
      {0, "42703", &sql::ErrInvalidField()},
      {0, "23514", &sql::ErrCheckConstraintViolated()},
      {1064, "40001", nullptr},
  };
  for (const auto& c : cases) {
    // Rows with number 0 have no MySQL form and run only on Postgres.
    if (My() && c.number == 0) continue;
    (void)(*admin)->ExecScript("DROP TRIGGER IF EXISTS force_error" + std::string(My() ? "" : " ON t"));
    std::string trigger =
        My() ? "CREATE TRIGGER force_error BEFORE INSERT ON t FOR EACH ROW SIGNAL SQLSTATE '45000' SET MYSQL_ERRNO = " +
                   std::to_string(c.number) + ", MESSAGE_TEXT = 'forced'"
             : std::string("CREATE TRIGGER force_error BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION raise_code('") +
                   c.state + "')";
    ASSERT_TRUE((*admin)->ExecScript(trigger)) << trigger;
    sql::Stmt s(pool.dialect());
    s.Raw("INSERT INTO t VALUES (").Bind(int64_t{1}).Raw(")");
    // The insert fires the trigger, so the statement fails with the forced server error after
    // translation.
    auto r = pool.Exec({}, s);
    ASSERT_FALSE(r) << c.state;
    if (c.want) {
      EXPECT_TRUE(sql::Is(r.error(), *c.want)) << r.error().What();
      // The translated error also carries the named error's own message.
      EXPECT_EQ(r.error().Message(), c.want->Message());
    } else if (My()) {
      EXPECT_EQ(r.error().Code(), c.number) << r.error().What();
    } else {
      EXPECT_EQ(sql::SqlState(r.error()), c.state) << r.error().What();
    }
  }
  // A real missing table, not only a forced one.
  sql::Stmt missing(pool.dialect());
  // Ident quotes the name through the dialect.
  missing.Raw("SELECT * FROM ").Ident("no_such_table");
  auto r = pool.Query({}, missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTableNotFound(r.error())) << r.error().What();
}

TEST_P(ServerDialectTest, SavePointsReportTheirStatementsFailure) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto c = sql::Connect(db_.Params());
  ASSERT_TRUE(c);
  auto d = Dialect();
  // Outside a transaction PostgreSQL refuses save points; MySQL refuses a
  // roll-back to one that does not exist.
  if (!My()) {
    // On Postgres a save point outside a transaction fails.
    EXPECT_FALSE(d->SavePoint(**c, "sp1"));
  }
  ASSERT_TRUE((*c)->ExecScript(My() ? "START TRANSACTION" : "BEGIN"));
  EXPECT_TRUE(d->SavePoint(**c, "sp1"));
  EXPECT_TRUE(d->RollbackTo(**c, "sp1"));
  // Rolling back to an unknown save point fails, and a name that is not a plain identifier is
  // refused.
  EXPECT_FALSE(d->RollbackTo(**c, "nope"));
  EXPECT_FALSE(d->SavePoint(**c, "bad name; DROP TABLE x"));
  (void)(*c)->ExecScript("ROLLBACK");
}

// The text a name becomes must never carry statement text of its own: a name
// with no reading as quoted identifiers is refused before anything runs.
TEST_P(ServerDialectTest, ANameThatWouldLeaveItsQuotesIsRefusedAndNothingRuns) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto admin = sql::Connect(db_.Params());
  ASSERT_TRUE(admin);
  // The table and the index are the targets a smuggled statement would reach; the counts at the
  // end check that both still exist.
  ASSERT_TRUE((*admin)->ExecScript("CREATE TABLE victim (x int)"));
  ASSERT_TRUE((*admin)->ExecScript("CREATE INDEX victim_idx ON victim (x)"));
  sql::DB pool(db_.Params(), Dialect(), 2);
  pool.SetLogMode(sql::LogMode::kSilent);
  orm::Handle h(pool, Dialect());
  std::vector<std::string> seen;
  // The recorder sees every statement text the handle sends, so the loop below can check that none
  // carries the injected tail.
  h.SetRecorder([&](const std::string& s, const std::vector<sql::Value>&) { seen.push_back(s); });

  // The name starts with a lone quote and then tries to close it and continue with a comma, a name
  // and a comment; DropTable must refuse it.
  auto dropped = h.Migrator()->DropTable({orm::ModelValue::TableName(Q() + ". , victim --")});
  EXPECT_FALSE(dropped);
  // A real index named "." for the first half of the next name to find.
  ASSERT_TRUE((*admin)->ExecScript("CREATE INDEX " + Q() + "." + Q() + " ON victim (x)"));
  auto index = h.Migrator()->DropIndex(orm::ModelValue::TableName("victim"), Q() + ". , victim_idx --");
  EXPECT_FALSE(index);
  sql::Stmt raw(pool.dialect());
  raw.Raw("DROP TABLE IF EXISTS ").Ident(Q() + ". , victim --");
  // Ident records the refusal on the statement, and executing that statement fails.
  EXPECT_TRUE(raw.error());
  EXPECT_FALSE(pool.Exec({}, raw));
  // A quote that is not at the start of a ColumnRef stays inside one column name, so this adds a
  // single column whose name is the whole text.
  auto column = h.Exec("ALTER TABLE ? ADD ? int", {orm::TableRef{"victim"}, orm::ColumnRef{"y" + Q() + " int, z", ""}});
  EXPECT_TRUE(column) << "a quote inside a name is part of the name";
  for (const auto& s : seen) EXPECT_EQ(s.find("victim --"), std::string::npos) << s;

  const std::string schema = My() ? "DATABASE()" : "current_schema()";
  auto count = [&](const std::string& q) {
    auto r = (*admin)->Query(q, {}, sql::Cache::kNo);
    EXPECT_TRUE(r) << q;
    return r && !r->rows.empty() ? r->rows[0].Text(0) : "";
  };
  // The table, the index and the new column are read back from the catalogue. The victim objects
  // survive, and the last column's name is the literal text given.
  EXPECT_EQ(count("SELECT count(*) FROM information_schema.tables WHERE table_schema = " + schema +
                  " AND table_name = 'victim'"),
            "1");
  EXPECT_EQ(count(My() ? "SELECT count(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                         "index_name = 'victim_idx'"
                       : "SELECT count(*) FROM pg_indexes WHERE indexname = 'victim_idx'"),
            "1");
  EXPECT_EQ(count("SELECT column_name FROM information_schema.columns WHERE table_schema = " + schema +
                  " AND table_name = 'victim' ORDER BY ordinal_position DESC LIMIT 1"),
            "y" + Q() + " int, z");
}

// Names made of the quote, the dot, a blank and a letter reach the server as
// exactly the parts they were made of.
TEST_P(ServerDialectTest, GeneratedNamesReachTheServerAsTheirParts) {
  PLOMB_REQUIRE_SCRATCH(db_);
  auto admin = sql::Connect(db_.Params());
  ASSERT_TRUE(admin);
  sql::DB pool(db_.Params(), Dialect(), 2);
  pool.SetLogMode(sql::LogMode::kSilent);
  orm::Handle h(pool, Dialect());
  const char q = Q()[0];
  // Every string of length 1 to 3 over the quote, the dot, a blank and a letter is generated: 4 +
  // 16 + 64 = 84 names, fewer on MySQL where those ending in a blank are left out.
  const std::string alphabet = {q, '.', ' ', 'a'};
  std::vector<std::string> parts{""};
  std::vector<std::string> names;
  for (int len = 1; len <= 3; ++len) {
    std::vector<std::string> next;
    for (const auto& p : parts)
      for (char c : alphabet) next.push_back(p + c);
    parts = next;
    // MySQL refuses column names that end in a blank.
    for (const auto& p : parts) {
      if (!(My() && p.back() == ' ')) names.push_back(p);
    }
  }
  // Wraps a part in the quote character and doubles each quote inside it; on MySQL, for example,
  // a`b becomes `a``b`.
  auto quoted = [&](const std::string& part) {
    std::string s(1, q);
    for (char c : part) {
      if (c == q) s.push_back(q);
      s.push_back(c);
    }
    return s + q;
  };
  // Each name written bare when it can be, else in its quotes.
  std::string text = "CREATE TABLE ? (";
  orm::Args args{orm::TableRef{"gen"}};
  for (const auto& n : names) {
    // A name with no dot that does not start with a quote can be passed bare; any other is passed
    // quoted so that the whole name stays one part.
    const bool bare = n.find('.') == std::string::npos && n.front() != q;
    text += "? int,";
    args.emplace_back(orm::ColumnRef{bare ? n : quoted(n), ""});
  }
  // Replaces the last comma with the closing parenthesis.
  text.back() = ')';
  auto st = h.Exec(text, std::move(args));
  ASSERT_TRUE(st) << st.error().What();
  const std::string schema = My() ? "DATABASE()" : "current_schema()";
  auto rows = (*admin)->Query("SELECT column_name FROM information_schema.columns WHERE table_schema = " + schema +
                                  " AND table_name = 'gen' ORDER BY ordinal_position",
                              {}, sql::Cache::kNo);
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& r : rows->rows) got.push_back(r.Text(0));
  // Columns come back in creation order with exactly the generated names.
  EXPECT_EQ(got, names);

  // A qualified name: a schema whose name holds a quote and a dot.
  std::string space = My() ? db_.name() : std::string("s") + q + "c.h";
  if (!My()) {
    ASSERT_TRUE(h.Exec("CREATE SCHEMA ?", {orm::TableRef{quoted(space)}}));
  }
  // After the quoted schema and the dot, the table part is written bare with a quote and a blank
  // inside, and it must stay one name.
  st = h.Exec("CREATE TABLE ? (x int)", {orm::TableRef{quoted(space) + ".t" + q + " a"}});
  ASSERT_TRUE(st) << st.error().What();
  auto found = (*admin)->Query("SELECT table_name FROM information_schema.tables WHERE table_schema = '" +
                                   (My() ? space : std::string("s") + q + "c.h") + "' AND table_name <> 'gen'",
                               {}, sql::Cache::kNo);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->rows.size(), 1u);
  // Exactly one other table exists in that schema, and its name is the table part as written.
  EXPECT_EQ(found->rows[0].Text(0), std::string("t") + q + " a");
}

// As in the bootstrap tests, each test runs once per server under the suffix MySQL or Postgres.
INSTANTIATE_TEST_SUITE_P(Servers, ServerDialectTest, ::testing::Values(sql::Backend::kMysql, sql::Backend::kPostgres),
                         [](const auto& info) { return std::string(info.param == sql::Backend::kMysql ? "MySQL" : "Postgres"); });

}  // namespace
}  // namespace plomb::db
