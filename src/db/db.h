#pragma once
// Database start-up: settings corrected in place, a pool opened over MySQL or
// KingbaseES with retries until the server answers, and schema migrations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/migrate/migrate.h"
#include "platform/sql/db.h"

namespace plomb::db {

struct DatabaseConfig {
  std::string Host;         // a literal IPv4 or IPv6 address
  int64_t Port = 0;
  std::string Driver;       // "mysql" or "kingbase"
  std::string DBName;
  std::string User;
  std::string Password;
  int64_t MaxOpenConn = 0;  // 1 to 64
  std::string LogLevel;     // "info", "warn", "error", "silent"
  // MySQL with Host 127.0.0.1: the server's Unix socket, used when it exists
  // (empty: kDefaultMysqlSocket); otherwise TCP to 127.0.0.1:Port.
  std::string Socket;
  // Bounds in seconds against a database that stops answering; 0 takes the
  // default below. A statement is cancelled (and its connection dropped)
  // after StatementTimeout, a caller gives up waiting for a pooled
  // connection after ConnWaitTimeout, and one read or write on a connection
  // (the migration's included) waits at most IOTimeout.
  int64_t StatementTimeout = 0;
  int64_t ConnWaitTimeout = 0;
  int64_t IOTimeout = 0;
};

enum DriverType : int8_t { DriverTypeInvalid = -1, DriverTypeMySQL = 0, DriverTypeKingBase = 1 };
bool IsValid(DriverType t);
// "mysql", "kingbase", or "" for anything else.
std::string_view ToString(DriverType t);
// "mysql" 0, "kingbase" 1, anything else -1.
DriverType GetDriverType(const DatabaseConfig& c);
bool DriverIsValid(const DatabaseConfig& c);

inline constexpr int64_t kDefaultMaxOpenConn = 10;
inline constexpr int64_t kDefaultMysqlPort = 3306;
inline constexpr int64_t kDefaultKingbasePort = 54321;
inline constexpr std::string_view kDefaultDBName = "rolt";
inline constexpr std::string_view kDefaultMysqlSocket = "/var/run/mysqld/mysqld.sock";
// Far above anything the store runs (single-row statements, short lists),
// so only a server that stopped answering reaches them. The I/O bound stays
// above the migration lock's 30 s wait.
inline constexpr int64_t kDefaultStatementTimeout = 30;
inline constexpr int64_t kDefaultConnWaitTimeout = 30;
inline constexpr int64_t kDefaultIOTimeout = 60;

// Replaces each bad setting by its default, with a warning line each.
void CheckAndSetConfig(DatabaseConfig& c);

// How both the pool and the migration reach the server: the same transport
// for the same settings.
sql::ConnectParams ConnectParamsFor(const DatabaseConfig& c);

class driverInterface;

struct Opened {
  std::shared_ptr<sql::DB> db;
  DriverType type = DriverTypeMySQL;
  // The kind's driver object over db (see db/driver.h).
  std::shared_ptr<driverInterface> driver;
};

// Corrects c, then opens the database, retrying for ever until it answers
// (the calling thread blocks meanwhile). Never fails.
Opened Initialize(DatabaseConfig& c);

// The handle, kind and driver object of the last Initialize (empty before).
const Opened& Current();

// Wait before the next attempt after `failures` failed ones (counted from 1).
std::chrono::milliseconds RetryDelay(int failures);

// One opening attempt on the corrected settings.
Result<std::shared_ptr<sql::DB>> Open(const DatabaseConfig& c);

// Applies the pending up scripts of the source on a connection of its own.
// Nothing pending is success. Errors: "migration error: ..." (cannot connect
// or read the source) and "migration up error: ..." (a script or the version
// table failed, or the database is dirty).
Status MigrateWithIOFS(const DatabaseConfig& c, const migrate::Source& source);
// The same with the scripts of a folder on disk.
Status Migrate(const DatabaseConfig& c, const std::string& path);

namespace detail {
// The retry loop of Initialize, with its clock exposed for tests.
template <typename T>
T RetryForever(const std::function<Result<T>()>& attempt,
               const std::function<void(std::chrono::milliseconds)>& sleep);
}  // namespace detail

}  // namespace plomb::db

#include "platform/log/log.h"

namespace plomb::db::detail {
template <typename T>
T RetryForever(const std::function<Result<T>()>& attempt,
               const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (int failures = 0;; ++failures) {
    auto r = attempt();
    if (r) return std::move(*r);
    log::Error("db initialize failed: {}, retry count:{}", r.error().What(), failures);
    sleep(RetryDelay(failures + 1));
  }
}
}  // namespace plomb::db::detail
