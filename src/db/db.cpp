/*
 * Prepares and opens the process's database. Settings are first corrected in place, and both the
 * pool and the migration connection are then built from the same ConnectParamsFor output.
 * Initialize wraps Open in an endless retry with growing delays and stores the handle, kind and
 * driver object in a file-level Opened that Current returns.
 */
#include "db/db.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "adapter/utils/utils.h"
#include "db/driver.h"
#include "db/kingbase/kingbase.h"
#include "db/mysql/mysql.h"
#include "platform/log/log.h"

namespace plomb::db {

namespace {
// Holds the result of the last Initialize; it is reset at the start of each call.
Opened g_current;

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}
}  // namespace

bool IsValid(DriverType t) { return t == DriverTypeMySQL || t == DriverTypeKingBase; }

std::string_view ToString(DriverType t) {
  switch (t) {
    case DriverTypeMySQL: return "mysql";
    case DriverTypeKingBase: return "kingbase";
    default: return "";
  }
}

DriverType GetDriverType(const DatabaseConfig& c) {
  if (c.Driver == "mysql") return DriverTypeMySQL;
  if (c.Driver == "kingbase") return DriverTypeKingBase;
  return DriverTypeInvalid;
}

bool DriverIsValid(const DatabaseConfig& c) { return GetDriverType(c) != DriverTypeInvalid; }

void CheckAndSetConfig(DatabaseConfig& c) {
  if (!DriverIsValid(c)) {
    log::Warning("[SYSTEM] invalid db driver: {}, using default mysql", c.Driver);
    c.Driver = "mysql";
  }
  if (!adapter::CheckIPFormat(c.Host)) {
    log::Warning("[SYSTEM] invalid db host: {}, use default 127.0.0.1", c.Host);
    c.Host = "127.0.0.1";
  }
  if (c.DBName.empty()) {
    log::Warning("[SYSTEM] empty db name, use default");
    c.DBName = std::string(kDefaultDBName);
  }
  if (c.User.empty()) {
    log::Warning("[SYSTEM] empty db user, use default root");
    c.User = "root";
  }
  // Chosen after the driver is corrected, so an unknown driver also gets the MySQL port. Ports
  // below 1024 are refused.
  const int64_t port = c.Driver == "kingbase" ? kDefaultKingbasePort : kDefaultMysqlPort;
  if (c.Port < 1024 || c.Port > 65535) {
    log::Warning("[SYSTEM] invalid db port: {}, use default {}", c.Port, port);
    c.Port = port;
  }
  if (c.MaxOpenConn < 1 || c.MaxOpenConn > 64) {
    log::Warning("[SYSTEM] db max open connection limit exceeded, current limit is {}, use default", c.MaxOpenConn);
    c.MaxOpenConn = kDefaultMaxOpenConn;
  }
}

namespace {
int64_t OrDefault(int64_t seconds, int64_t fallback) { return seconds > 0 ? seconds : fallback; }
}  // namespace

sql::ConnectParams ConnectParamsFor(const DatabaseConfig& c) {
  sql::ConnectParams p;
  // A zero or negative IOTimeout takes the 60 s default, and any value is capped at one day.
  p.io_timeout_seconds = static_cast<int>(std::min<int64_t>(OrDefault(c.IOTimeout, kDefaultIOTimeout), 86400));
  p.host = c.Host;
  p.port = static_cast<int>(c.Port);
  p.user = c.User;
  p.password = c.Password;
  p.database = c.DBName;
  if (c.Driver == "kingbase") {
    p.backend = sql::Backend::kPostgres;
    // KingbaseES goes through the Postgres backend, with placeholders rewritten by the kingbase
    // package.
    p.rewrite = kingbase::RewritePlaceholders;
  } else {
    p.backend = sql::Backend::kMysql;
    // The local server by its socket, where accounts authenticated by the
    // socket (Debian's root) work as well as password accounts.
    std::string socket = c.Socket.empty() ? std::string(kDefaultMysqlSocket) : c.Socket;
    if (c.Host == "127.0.0.1" && IsSocket(socket)) p.unix_socket = socket;
  }
  return p;
}

namespace {
void SetBounds(sql::DB& db, const DatabaseConfig& c) {
  db.SetLogMode(sql::ParseLogMode(c.LogLevel));
  db.SetStatementTimeout(std::chrono::seconds(OrDefault(c.StatementTimeout, kDefaultStatementTimeout)));
  db.SetConnWaitTimeout(std::chrono::seconds(OrDefault(c.ConnWaitTimeout, kDefaultConnWaitTimeout)));
}
}  // namespace

Result<std::shared_ptr<sql::DB>> Open(const DatabaseConfig& c) {
  const int max_open = static_cast<int>(c.MaxOpenConn);
  if (c.Driver == "kingbase") {
    auto dialect = std::make_shared<kingbase::Dialector>();
    auto db = std::make_shared<sql::DB>(ConnectParamsFor(c), dialect, max_open);
    SetBounds(*db, c);
    // For KingbaseES a ping is the only check that the server answers.
    if (auto st = db->Ping(sql::Context::Background()); !st) return tl::unexpected(st.error());
    return db;
  }
  auto dialect = std::make_shared<mysql::Dialector>();
  auto db = std::make_shared<sql::DB>(ConnectParamsFor(c), dialect, max_open);
  SetBounds(*db, c);
  {
    // The version query runs on its own connection inside this block, and that connection's scope
    // ends before the handle is returned.
    auto conn = db->Acquire(sql::Context::Background());
    if (!conn) return tl::unexpected(conn.error());
    auto rows = (*conn)->Query("SELECT VERSION()", {});
    if (!rows) return tl::unexpected(rows.error());
    if (rows->rows.empty()) return Fail("SELECT VERSION() returned no row");
    // Written before the handle is shared with anyone.
    dialect->Initialize(rows->rows[0].Text(0));
  }
  return db;
}

std::chrono::milliseconds RetryDelay(int failures) {
  using std::chrono::milliseconds;
  // Failure counts 1 to 9 wait 0.5 s, 10 to 49 wait 1 s, 50 to 199 wait 2 s, and from 200 on wait
  // 5 s.
  if (failures < 10) return milliseconds(500);
  if (failures < 50) return milliseconds(1000);
  if (failures < 200) return milliseconds(2000);
  return milliseconds(5000);
}

Opened Initialize(DatabaseConfig& c) {
  CheckAndSetConfig(c);
  g_current = Opened{};
  DriverType type = GetDriverType(c);
  if (!IsValid(type)) log::Panic("invalid driver: {}", c.Driver);
  g_current.type = type;
  // Captures c by reference, so every attempt uses the settings corrected above, and each failure
  // is logged before the retry.
  std::function<Result<std::shared_ptr<sql::DB>>()> attempt = [&c]() -> Result<std::shared_ptr<sql::DB>> {
    auto db = Open(c);
    if (!db) {
      log::Error("{}", db.error().What());
      return db;
    }
    log::Info("initDBHandler success");
    return db;
  };
  g_current.db = detail::RetryForever<std::shared_ptr<sql::DB>>(
      attempt, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  // The driver object is built only after a handle exists, so it never wraps an empty pool.
  g_current.driver = NewDriver(type, g_current.db);
  return g_current;
}

const Opened& Current() { return g_current; }

Status MigrateWithIOFS(const DatabaseConfig& c, const migrate::Source& source) {
  // Connects on its own rather than through the pool, with the same transport and I/O bound.
  auto conn = sql::Connect(ConnectParamsFor(c));
  if (!conn) return FailWrap("migration error: ", conn.error());
  migrate::Runner runner(**conn, "plomb-schema-migrations");
  auto st = runner.Up(source);
  // An error that means nothing was pending counts as success.
  if (!st && !migrate::IsNoChange(st.error())) return FailWrap("migration up error: ", st.error());
  return Ok();
}

Status Migrate(const DatabaseConfig& c, const std::string& path) {
  auto src = migrate::Source::FromDirectory(path);
  if (!src) return FailWrap("migration error: ", src.error());
  return MigrateWithIOFS(c, *src);
}

}  // namespace plomb::db
