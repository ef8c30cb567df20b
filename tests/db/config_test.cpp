/*
 * Tests the database settings helpers. CheckAndSetConfig replaces empty or out-of-range fields
 * with defaults and logs a warning for each one it replaces. Driver names map to DriverType
 * values, and ConnectParamsFor builds the transport parameters shared by queries and migrations.
 * RetryDelay and detail::RetryForever give the back-off used while a server is unreachable.
 * LogCapture records log lines so that their exact texts can be compared.
 */
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/log_capture.h"

namespace plomb::db {
namespace {

using plomb::testing::LogCapture;

// An empty config triggers six warnings in field order. The password stays empty and is neither
// warned about nor replaced.
TEST(CheckAndSetConfig, EmptySettingsTakeEveryDefaultWithSixWarnings) {
  LogCapture logs;
  DatabaseConfig c;
  CheckAndSetConfig(c);
  EXPECT_EQ(c.Driver, "mysql");
  EXPECT_EQ(c.Host, "127.0.0.1");
  EXPECT_EQ(c.DBName, "rolt");
  EXPECT_EQ(c.User, "root");
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(c.Port, 3306);
  EXPECT_EQ(c.MaxOpenConn, kDefaultMaxOpenConn);
  EXPECT_EQ(logs.Texts(log::Level::Warning),
            (std::vector<std::string>{"[SYSTEM] invalid db driver: , using default mysql",
                                      "[SYSTEM] invalid db host: , use default 127.0.0.1",
                                      "[SYSTEM] empty db name, use default", "[SYSTEM] empty db user, use default root",
                                      "[SYSTEM] invalid db port: 0, use default 3306",
                                      "[SYSTEM] db max open connection limit exceeded, current limit is 0, use default"}));
}

TEST(CheckAndSetConfig, ReplacesOnlyWhatIsOutOfRange) {
  struct Case {
    const char *driver, *host;
    int64_t port, max_open;
    const char *want_driver, *want_host;
    int64_t want_port, want_max;
  } cases[] = {
      {"mysql", "10.0.0.5", 3307, 8, "mysql", "10.0.0.5", 3307, 8},
      {"KINGBASE", "localhost", 1023, 65, "mysql", "127.0.0.1", 3306, kDefaultMaxOpenConn},
      {"kingbase", "::1", 65536, -1, "kingbase", "::1", 54321, kDefaultMaxOpenConn},
      {"kingbase", "fe80::1", 1024, 1, "kingbase", "fe80::1", 1024, 1},
      {"mysql", "192.168.1.300", 65535, 64, "mysql", "127.0.0.1", 65535, 64},
  };
  for (const auto& k : cases) {
    DatabaseConfig c;
    c.Driver.assign(k.driver);
    c.Host.assign(k.host);
    c.Port = k.port;
    c.MaxOpenConn = k.max_open;
    // DBName and User are set so that only the fields under test are judged.
    c.DBName.assign("d");
    c.User.assign("u");
    CheckAndSetConfig(c);
    EXPECT_EQ(c.Driver, k.want_driver) << k.driver;
    EXPECT_EQ(c.Host, k.want_host) << k.host;
    EXPECT_EQ(c.Port, k.want_port) << k.port;
    EXPECT_EQ(c.MaxOpenConn, k.want_max) << k.max_open;
    EXPECT_EQ(c.DBName, "d");
  }
}

TEST(DriverType, NamesAndValidity) {
  DatabaseConfig c;
  c.Driver = "mysql";
  EXPECT_EQ(GetDriverType(c), DriverTypeMySQL);
  c.Driver = "kingbase";
  EXPECT_EQ(GetDriverType(c), DriverTypeKingBase);
  EXPECT_TRUE(DriverIsValid(c));
  c.Driver = "Kingbase";
  // Only the exact lower-case names are recognised.
  EXPECT_EQ(GetDriverType(c), DriverTypeInvalid);
  EXPECT_FALSE(DriverIsValid(c));
  EXPECT_EQ(ToString(DriverTypeMySQL), "mysql");
  EXPECT_EQ(ToString(DriverTypeKingBase), "kingbase");
  // An enum value with no name gives an empty string.
  EXPECT_EQ(ToString(static_cast<DriverType>(7)), "");
  EXPECT_FALSE(IsValid(DriverTypeInvalid));
}

TEST(ConnectParams, TheSameTransportServesQueriesAndMigrations) {
  DatabaseConfig c;
  c.Driver = "mysql";
  c.Host = "127.0.0.1";
  c.Port = 13306;
  c.Socket = "/nonexistent/mysqld.sock";
  EXPECT_EQ(ConnectParamsFor(c).unix_socket, "");  // no socket there: TCP
  c.Host = "10.0.0.5";
  EXPECT_EQ(ConnectParamsFor(c).host, "10.0.0.5");
  c.Driver = "kingbase";
  // A password with blanks and quotes is carried unchanged in the params.
  c.Password = "with blank 'and' quotes";
  auto p = ConnectParamsFor(c);
  EXPECT_EQ(p.backend, sql::Backend::kPostgres);
  EXPECT_EQ(p.password, c.Password);
  // For kingbase a rewrite hook turns ? placeholders into numbered $n ones.
  ASSERT_TRUE(p.rewrite);
  EXPECT_EQ(*p.rewrite("a = ?"), "a = $1");
}

TEST(RetryDelay, GrowsWithTheFailureCount) {
  using std::chrono::milliseconds;
  // The delay steps up at failure counts 10, 50 and 200: 500 ms below 10, 1 s up to 49, 2 s up to
  // 199, and 5 s from 200 on.
  struct Case { int n; milliseconds want; } cases[] = {
      {1, milliseconds(500)}, {9, milliseconds(500)},    {10, milliseconds(1000)}, {49, milliseconds(1000)},
      {50, milliseconds(2000)}, {199, milliseconds(2000)}, {200, milliseconds(5000)}, {100000, milliseconds(5000)}};
  for (const auto& c : cases) EXPECT_EQ(RetryDelay(c.n), c.want) << c.n;
}

TEST(RetryForever, RetriesUntilTheFourthAttemptAnswers) {
  LogCapture logs;
  int attempts = 0;
  std::vector<std::chrono::milliseconds> waits;
  // The first three attempts fail and the fourth returns 42.
  std::function<Result<int>()> attempt = [&]() -> Result<int> {
    if (++attempts < 4) return Fail("dial tcp: connection refused");
    return 42;
  };
  // The sleep function is passed in, so waits are recorded instead of slept. Each failure logs its
  // error with a zero-based retry count before waiting.
  int got = detail::RetryForever<int>(attempt, [&](std::chrono::milliseconds d) { waits.push_back(d); });
  EXPECT_EQ(got, 42);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(500)));
  EXPECT_EQ(logs.Texts(log::Level::Error),
            (std::vector<std::string>{"db initialize failed: dial tcp: connection refused, retry count:0",
                                      "db initialize failed: dial tcp: connection refused, retry count:1",
                                      "db initialize failed: dial tcp: connection refused, retry count:2"}));
}

}  // namespace
}  // namespace plomb::db
