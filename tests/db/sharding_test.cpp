// Yearly table families against the real servers. Years are taken from the
// clock, so the tests hold on any date.

#include "db/sharding.h"

#include <ctime>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/dialect_error/dialect_error.h"
#include "db/driver.h"
#include "db/kingbase/kingbase.h"
#include "db/log_capture.h"
#include "db/mysql/mysql.h"
#include "db/scratch_db.h"
#include "platform/sql/errors.h"

namespace plomb::db {
namespace {

using plomb::testing::LogCapture;
using plomb::testing::ScratchDatabase;
using std::chrono::system_clock;

// Takes the year from the clock in local time, so every table name and expected result below is
// relative to the day the tests run.
int ThisYear() { return LocalYear(system_clock::now()); }

// Noon of a day in the middle of the local year.
TimePoint InYear(int year) {
  // A zeroed tm with tm_isdst -1 lets mktime settle daylight saving itself. Month 5 is June
  // because months count from 0, and noon on 15 June stays inside the same local year whatever the
  // zone's offset.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 15;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

TEST(Sharding, NamesTranslationAndTheEmptyNameNeedNoServer) {
  EXPECT_EQ(ShardingReferenceTable("AlarmLog").GetShardingTableName(2024), "AlarmLog2024");
  EXPECT_EQ(ShardingReferenceTable("AlarmLog").ToString(), "AlarmLog");
  EXPECT_EQ(LocalYear(InYear(2016)), 2016);
  // An invalid driver type gives no driver, even with a null pool.
  EXPECT_FALSE(NewDriver(DriverTypeInvalid, nullptr));

  // Each kind pairs a driver type with the backend and dialect its pool needs. It also holds that
  // server's own missing-table error: MySQL's code 1146, or SQLSTATE 42P01 packed into a code for
  // the Postgres-style backend.
  struct Kind {
    DriverType type;
    sql::Backend backend;
    std::shared_ptr<const sql::Dialect> dialect;
    Error missing_table;
  };
  const Kind kinds[] = {
      {DriverTypeMySQL, sql::Backend::kMysql, std::make_shared<mysql::Dialector>(), Error("Error 1146").WithCode(1146)},
      {DriverTypeKingBase, sql::Backend::kPostgres, std::make_shared<kingbase::Dialector>(),
       Error("ERROR: (SQLSTATE 42P01)").WithCode(sql::PackSqlState("42P01"))},
  };
  for (const auto& k : kinds) {
    sql::ConnectParams p;
    p.backend = k.backend;
    p.host = "127.0.0.1";
    p.port = 1;  // nothing listens: a connection attempt would fail
    // A pool of one connection to a port where nothing listens, so any query would have to open a
    // connection, and opened_total would count it.
    auto pool = std::make_shared<sql::DB>(p, k.dialect, 1);
    auto driver = NewDriver(k.type, pool);
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->getType(), k.type);
    LogCapture logs;
    // The empty name is answered false without opening a connection or logging, as the zero
    // opened_total and the empty capture below show.
    EXPECT_FALSE(driver->TableIsExist(""));
    EXPECT_EQ(pool->GetStats().opened_total, 0);
    EXPECT_TRUE(logs.Take().empty());
    // TranslateError maps each server's native missing-table error to the form IsTableNotFound
    // recognises.
    EXPECT_TRUE(IsTableNotFound(driver->TranslateError(k.missing_table)));
  }
}

// Runs each case against a scratch database on a real server, once per backend. SetUp makes that
// database the current one through Initialize, so the free functions (QueryRow, TableIsExist) and
// Driver() all reach it.
class ShardingTest : public ::testing::TestWithParam<sql::Backend> {
 protected:
  ShardingTest() : db_(GetParam()) {}
  void SetUp() override {
    PLOMB_REQUIRE_SCRATCH(db_);
    auto cfg = db_.Config();
    Initialize(cfg);
    ASSERT_TRUE(Current().driver);
  }
  bool My() const { return GetParam() == sql::Backend::kMysql; }
  const char* Kind() const { return My() ? "mysql" : "kingbase"; }
  driverInterface& Driver() { return *Current().driver; }
  // Quotes in the current dialect's style, so one expected string holds on both servers. A failed
  // quote marks the test failed but still returns what was written.
  std::string Q(std::string_view ident) const {
    std::string out;
    EXPECT_TRUE(Current().db->dialect().QuoteTo(out, ident)) << ident;
    return out;
  }
  void Exec(const std::string& text) {
    sql::Stmt s(Current().db->dialect(), text);
    // Runs the statement uncached; on failure the test stops and shows the text together with the
    // server's error.
    auto r = Current().db->Exec({}, s, sql::Cache::kNo);
    ASSERT_TRUE(r) << text << ": " << r.error().What();
  }
  // The yearly layout: eight columns, none declared NOT NULL, so inserts may set id alone.
  void CreateAlarmLog(const std::string& name) {
    Exec("CREATE TABLE " + Q(name) + " (" + Q("id") + " bigint, " + Q("dev_id") + " bigint, " + Q("plat") + " int, " +
         Q("type") + " int, " + Q("level") + " int, " + Q("value") + " varchar(64), " + Q("report_state") + " int, " +
         Q("report_time") + " timestamp NULL)");
  }
  // Builds the exact text GetUnionSQL is expected to emit for one yearly table. It holds the eight
  // quoted columns joined by commas, FROM the quoted table, and a trailing space before UNION ALL
  // or the closing parenthesis.
  std::string AlarmLogPart(int year) const {
    std::string cols;
    for (const char* c : {"id", "dev_id", "plat", "type", "level", "value", "report_state", "report_time"})
      cols += (cols.empty() ? "" : ",") + Q(c);
    return "SELECT " + cols + " FROM " + Q("AlarmLog" + std::to_string(year)) + " ";
  }
  std::vector<std::string> Warnings(LogCapture& logs) { return logs.Texts(log::Level::Warning); }
  ScratchDatabase db_;
};

TEST_P(ShardingTest, UnionSpansTheExistingYearlyTablesAndRuns) {
  const int y = ThisYear();
  // Tables for three years ago and last year, with none for the year between, so the union must
  // list only tables that exist.
  CreateAlarmLog("AlarmLog" + std::to_string(y - 3));
  CreateAlarmLog("AlarmLog" + std::to_string(y - 1));
  Exec("INSERT INTO " + Q("AlarmLog" + std::to_string(y - 3)) + " (" + Q("id") + ") VALUES (1)");
  Exec("INSERT INTO " + Q("AlarmLog" + std::to_string(y - 1)) + " (" + Q("id") + ") VALUES (2)");

  // The range y-3 to now covers y-3..y; y-2 and y have no table, which leaves two parts joined by
  // UNION ALL inside parentheses so the text can stand after FROM.
  const std::string source = ShardingReferenceTable("AlarmLog").GetUnionSQL(InYear(y - 3), system_clock::now());
  EXPECT_EQ(source, "( " + AlarmLogPart(y - 3) + " UNION ALL " + AlarmLogPart(y - 1) + ")");
  auto n = QueryRow("SELECT COUNT(*) FROM " + source + " AS t", {});
  ASSERT_TRUE(n) << n.error().What();
  // Each table holds one row, so COUNT over the union is 2.
  EXPECT_EQ(n->NotNullInt(0), 2);
}

TEST_P(ShardingTest, RangesAreClippedToThisYearAndOneYearIsItsTableUnchecked) {
  const int y = ThisYear();
  CreateAlarmLog("AlarmLog" + std::to_string(y - 1));
  const ShardingReferenceTable alarms("AlarmLog");
  struct Case { std::optional<TimePoint> start, end; std::string want; };
  // With y = 2030: 2029..2032 clips to 2029..2030, where only 2029 exists, giving a one-part
  // union. A range that clips to a single year gives the bare quoted name, unchecked. A start past
  // the clipped end, a range without tables, or an unset end gives an empty string.
  const Case cases[] = {
      {InYear(y - 1), InYear(y + 2), "( " + AlarmLogPart(y - 1) + ")"},  // the years after this one are never asked
      {InYear(y), InYear(y + 3), Q("AlarmLog" + std::to_string(y))},
      {InYear(y - 1), InYear(y - 1), Q("AlarmLog" + std::to_string(y - 1))},
      {InYear(y + 1), InYear(y + 2), ""},  // starts after the clipped end
      {InYear(y - 5), InYear(y - 3), ""},  // no yearly table in the range
      {std::nullopt, InYear(y), ""},
      {InYear(y - 1), std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(alarms.GetUnionSQL(c.start, c.end), c.want);
  // The epoch is a set time, not an unset one.
  EXPECT_EQ(alarms.GetUnionSQL(TimePoint{}, InYear(y)), "( " + AlarmLogPart(y - 1) + ")");
  // No SystemLog yearly table exists in the fresh scratch database, so even a range over past
  // years gives nothing.
  EXPECT_EQ(ShardingReferenceTable("SystemLog").GetUnionSQL(InYear(y - 1), InYear(y)), "");

  // This year's table does not exist yet: its one-year source names it all
  // the same, and a query over it fails until someone creates it.
  auto r = QueryRow("SELECT COUNT(*) FROM " + alarms.GetUnionSQL(InYear(y), InYear(y)) + " AS t", {});
  ASSERT_FALSE(r);
  // The bare name reaches the server, and the server's missing-table error is recognised by
  // IsTableNotFound.
  EXPECT_TRUE(IsTableNotFound(r.error())) << r.error().What();
}

TEST_P(ShardingTest, OnlyPlainBaseNamesReachTheStatement) {
  const int y = ThisYear();
  // Each rejected name is empty, starts with a digit, or holds a space, quote, backtick, dot,
  // semicolon, hyphen or newline. Both the range path and the single-year path must return an
  // empty string rather than quote it.
  for (const char* bad : {"", "1AlarmLog", "Alarm Log", "AlarmLog`; DROP TABLE t; -- ", "AlarmLog\"; DROP TABLE t; --",
                          "AlarmLog'", "db.AlarmLog", "AlarmLog;", "Alarm-Log", "AlarmLog\n"}) {
    EXPECT_EQ(GetUnionSQLByRefer(bad, "*", InYear(y - 2), InYear(y)), "") << bad;
    EXPECT_EQ(GetUnionSQLByRefer(bad, "*", InYear(y), InYear(y)), "") << bad;
  }
  // Leading and inner underscores and a digit before the year are accepted; the given column list
  // '*' is used in place of the eight columns.
  CreateAlarmLog("_Alarm_Log9" + std::to_string(y - 1));
  EXPECT_EQ(GetUnionSQLByRefer("_Alarm_Log9", "*", InYear(y - 1), InYear(y)),
            "( SELECT * FROM " + Q("_Alarm_Log9" + std::to_string(y - 1)) + " )");
}

TEST_P(ShardingTest, TableIsExistReadsTheConnectedDatabaseOnly) {
  // A second scratch database on the same server holds AlarmLog2016, so a lookup that ignored the
  // connected database would wrongly find it.
  ScratchDatabase other(GetParam());
  ASSERT_TRUE(other.created()) << other.error();
  auto conn = sql::Connect(other.Params());
  ASSERT_TRUE(conn) << conn.error().What();
  ASSERT_TRUE((*conn)->ExecScript("CREATE TABLE " + Q("AlarmLog2016") + " (id int)"));
  EXPECT_FALSE(TableIsExist("AlarmLog2016"));
  CreateAlarmLog("AlarmLog2016");
  EXPECT_TRUE(TableIsExist("AlarmLog2016"));
  EXPECT_TRUE(Driver().TableIsExist("AlarmLog2016"));
  LogCapture logs;
  // A quote-bearing name that would make a pasted condition true is answered false, and neither it
  // nor the empty name logs anything.
  EXPECT_FALSE(TableIsExist("AlarmLog2016' OR '1'='1"));
  EXPECT_FALSE(TableIsExist(""));
  EXPECT_TRUE(logs.Take().empty());
}

TEST_P(ShardingTest, EarliestYearOfTableOnlyFamilies) {
  const int y = ThisYear();
  // An unknown family gives 0, not the current year.
  EXPECT_EQ(Driver().GetShardingMinYear(ShardingReferenceTable("Unknown")), 0);
  {
    LogCapture logs;  // no yearly table: MIN gives NULL, which is no year
    EXPECT_EQ(Driver().GetShardingMinYear(ShardingReferenceTable("AlarmLog")), y);
    auto w = Warnings(logs);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with(std::string("[") + Kind() + "][getShardingTableMinYear] scan failed: ")) << w[0];
  }
  CreateAlarmLog("ClassHeadcountFlow2019");
  CreateAlarmLog("ClassHeadcountFlow2016");
  // The smallest year among existing tables wins, whatever the order of creation.
  EXPECT_EQ(Driver().GetShardingMinYear(ShardingReferenceTable("ClassHeadcountFlow")), 2016);

  // Kept as is: the last four characters are the year, whatever precedes
  // them, and MySQL compares catalogue names without case.
  CreateAlarmLog("alarmlog2019");
  // On MySQL, the lower-case alarmlog2019 counts for AlarmLog and gives 2019. KingbaseES keeps
  // case, finds no table and falls back to y.
  EXPECT_EQ(Driver().GetShardingMinYear(ShardingReferenceTable("AlarmLog")), My() ? 2019 : y);
  CreateAlarmLog("AlarmLog20240101");
  // AlarmLog20240101 ends in 0101, read as year 101, which is now the smallest.
  EXPECT_EQ(Driver().GetShardingMinYear(ShardingReferenceTable("AlarmLog")), 101);
}

TEST_P(ShardingTest, EarliestYearOfDateColumnFamiliesFallsBackToTableNames) {
  const int y = ThisYear();
  // Each family names a base table with a date column and the prefix of the yearly tables
  // consulted when that column yields no year. step is the name that appears in the warnings.
  struct Family { const char* refer; const char* table; const char* column; const char* yearly; const char* step; };
  const Family families[] = {
      {"DeviceLog", "DeviceLog", "DateTime", "DeviceLog", "getDeviceLogMinYear"},
      {"SystemLog", "SystemLog", "at", "SystemLog", "getSystemLogMinYear"},
      {"DeviceStatistic", "DeviceStatistic", "StatisticDay", "DevicePower", "getDevicePowerMinYear"},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.refer);
    const ShardingReferenceTable refer(f.refer);
    const std::string prefix = std::string("[") + Kind() + "][" + f.step + "]";
    {
      LogCapture logs;  // neither the base table nor a yearly one
      // With neither table, both steps fail, each logging one warning tagged [0] or [1], and the
      // result falls back to this year.
      EXPECT_EQ(Driver().GetShardingMinYear(refer), y);
      auto w = Warnings(logs);
      ASSERT_EQ(w.size(), 2u);
      EXPECT_TRUE(w[0].starts_with(prefix + "[0] ")) << w[0];
      EXPECT_TRUE(w[1].starts_with(prefix + "[1] ")) << w[1];
    }
    Exec("CREATE TABLE " + Q(f.table) + " (" + Q("id") + " int, " + Q(f.column) + " timestamp NULL)");
    Exec("INSERT INTO " + Q(f.table) + " VALUES (1, '2005-03-01 10:00:00')");
    Exec("CREATE TABLE " + Q(std::string(f.yearly) + "2019") + " (id int)");
    Exec("CREATE TABLE " + Q(std::string(f.yearly) + "2012") + " (id int)");
    {
      LogCapture logs;  // rows only before 2010: the yearly tables decide
      // The lone 2005 row does not count, so step [0] warns once and the yearly tables decide:
      // 2012, the smaller of 2012 and 2019.
      EXPECT_EQ(Driver().GetShardingMinYear(refer), 2012);
      auto w = Warnings(logs);
      ASSERT_EQ(w.size(), 1u);
      EXPECT_TRUE(w[0].starts_with(prefix + "[0] ")) << w[0];
    }
    Exec("INSERT INTO " + Q(f.table) + " VALUES (2, '2019-01-01 00:00:00'), (3, '2016-07-01 08:00:00')");
    LogCapture logs;
    // Once the base table yields a year, its minimum, 2016, is returned without warnings, even
    // though a 2012 yearly table exists.
    EXPECT_EQ(Driver().GetShardingMinYear(refer), 2016);
    EXPECT_TRUE(Warnings(logs).empty());
  }
  // DevicePower asked directly also gives 2016 rather than 2012, the earliest DevicePower yearly
  // table.
  EXPECT_EQ(Driver().GetShardingMinYear(ShardingReferenceTable("DevicePower")), 2016);
}

TEST_P(ShardingTest, CreateTableByOldTableCopiesTheLayout) {
  // Copying from a base table that does not exist fails with a missing-table error.
  auto missing = Driver().CreateTableByOldTable("AlarmLog2016", "AlarmLog");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsTableNotFound(missing.error())) << missing.error().What();

  // The base table's id is generated by the server, in each dialect's own form.
  Exec(My() ? "CREATE TABLE `AlarmLog` (id bigint AUTO_INCREMENT PRIMARY KEY, dev_id bigint)"
            : R"(CREATE TABLE "AlarmLog" (id bigserial PRIMARY KEY, dev_id bigint))");
  ASSERT_TRUE(Driver().CreateTableByOldTable("AlarmLog2016", "AlarmLog"));
  ASSERT_TRUE(Driver().CreateTableByOldTable("AlarmLog2016", "AlarmLog"));  // exists: nothing to do
  EXPECT_TRUE(TableIsExist("AlarmLog2016"));
  Exec("INSERT INTO " + Q("AlarmLog2016") + " (dev_id) VALUES (7)");
  auto row = QueryRow("SELECT id, dev_id FROM " + Q("AlarmLog2016"), {});
  ASSERT_TRUE(row) << row.error().What();
  // The copy's first row gets id 1, so the generated default came across with the layout.
  EXPECT_EQ(row->NotNullInt(0), 1);
  EXPECT_EQ(row->NotNullInt(1), 7);

  // Kept as is: on KingbaseES the copy draws its ids from the base table's
  // sequence, so the base table can no longer be dropped on its own.
  sql::Stmt drop(Current().db->dialect(), "DROP TABLE " + Q("AlarmLog"));
  auto dropped = Current().db->Exec({}, drop, sql::Cache::kNo);
  if (My()) {
    EXPECT_TRUE(dropped) << dropped.error().What();
  } else {
    ASSERT_FALSE(dropped);
    EXPECT_EQ(sql::SqlState(dropped.error()), "2BP01") << dropped.error().What();
  }
}

// Runs every ShardingTest case on MySQL and on the Postgres-style backend, naming each instance
// after its backend.
INSTANTIATE_TEST_SUITE_P(Servers, ShardingTest, ::testing::Values(sql::Backend::kMysql, sql::Backend::kPostgres),
                         [](const auto& info) { return std::string(info.param == sql::Backend::kMysql ? "MySQL" : "Postgres"); });

}  // namespace
}  // namespace plomb::db
