/*
 * Runs the operations both database kinds share, with each kind's statement texts and log prefix
 * supplying the differences. QueryRowOn builds a statement on a pool, binds the arguments in order
 * and returns the first row or a failure, and ScanYear and TableIsExist read through it.
 * GetShardingMinYear dispatches on the family's base name. The date-column families try their
 * column query and then their table-suffix query, and fall back to the current local year. The
 * other two known families read the suffix query alone.
 */
#include <fmt/format.h>

#include "db/driver_common.h"
#include "platform/log/log.h"

namespace plomb::db {

namespace {
// The first query of a date-column family counts from this year on.
constexpr int64_t kFirstShardingYear = 2010;

// The year in the first column of the first row. SQL NULL (the MIN over no
// table at all) is a failure, not year 0.
Result<int> ScanYear(sql::DB& db, std::string_view statement, std::span<const sql::Value> args) {
  auto row = QueryRowOn(db, statement, args);
  // A failed query and a NULL or unreadable first column both stop here, so a caller never sees
  // year 0 from an empty table.
  if (!row) return tl::unexpected(row.error());
  auto year = row->NotNullInt(0);
  if (!year) return tl::unexpected(year.error());
  return static_cast<int>(*year);
}
}  // namespace

Result<sql::Row> QueryRowOn(sql::DB& db, std::string_view statement, std::span<const sql::Value> args) {
  sql::Stmt stmt(db.dialect(), std::string(statement));
  for (const auto& v : args) stmt.Arg(v);
  auto rows = db.Query(sql::Context::Background(), stmt);
  if (!rows) return tl::unexpected(rows.error());
  // An empty result is a failure rather than an empty row, so callers never read a column of a row
  // that is not there.
  if (rows->rows.empty()) return Fail("no rows in result set");
  return std::move(rows->rows.front());
}

std::shared_ptr<driverInterface> NewDriver(DriverType t, std::shared_ptr<sql::DB> db) {
  switch (t) {
    case DriverTypeMySQL: return std::make_shared<mysqlDriver>(std::move(db));
    case DriverTypeKingBase: return std::make_shared<kbDriver>(std::move(db));
    // Callers must check for null; nothing else signals an unknown kind.
    default: return nullptr;
  }
}

Status commonDriver::CreateTableByOldTable(std::string_view new_table, std::string_view old_table) {
  std::string quoted_new, quoted_old;
  // Both names are quoted by the dialect before they go into the text, so a refused name stops
  // before any statement runs.
  if (auto st = handler_->dialect().QuoteTo(quoted_new, new_table); !st) return st;
  if (auto st = handler_->dialect().QuoteTo(quoted_old, old_table); !st) return st;
  sql::Stmt stmt(handler_->dialect(), fmt::format(fmt::runtime(texts_.create_table_by_old), quoted_new, quoted_old));
  // DDL: nothing to gain from the statement cache.
  auto r = handler_->Exec(sql::Context::Background(), stmt, sql::Cache::kNo);
  if (!r) return tl::unexpected(r.error());
  return Ok();
}

bool commonDriver::TableIsExist(std::string_view name) {
  if (name.empty()) return false;
  const sql::Value args[] = {std::string(name)};
  auto row = QueryRowOn(*handler_, texts_.table_is_exist, args);
  // A failed row lookup and a failed boolean scan collapse into one error path.
  Result<bool> exists = row ? row->Bool(0) : Result<bool>(tl::unexpected(row.error()));
  if (!exists) {
    log::Error("[{}][TableIsExist] scan failed: {}", texts_.kind, exists.error().What());
    // A failure reads as "no table" to the caller, so only the log tells it apart from a real
    // absence.
    return false;
  }
  return *exists;
}

int commonDriver::GetShardingMinYear(const ShardingReferenceTable& refer) {
  const std::string& base = refer.ToString();
  // Names match exactly and case-sensitively; DevicePower and DeviceStatistic share one query, and
  // any other name falls to the 0 below.
  if (base == "DeviceLog") return getDeviceLogMinYear();
  if (base == "SystemLog") return getSystemLogMinYear();
  if (base == "DevicePower" || base == "DeviceStatistic") return getDevicePowerMinYear();
  if (base == "AlarmLog" || base == "ClassHeadcountFlow") return getShardingTableMinYear(base);
  return 0;
}

int commonDriver::getDeviceLogMinYear() {
  return MinYearByColumnThenTables("getDeviceLogMinYear", texts_.device_log_min_year);
}

int commonDriver::getSystemLogMinYear() {
  return MinYearByColumnThenTables("getSystemLogMinYear", texts_.system_log_min_year);
}

int commonDriver::getDevicePowerMinYear() {
  return MinYearByColumnThenTables("getDevicePowerMinYear", texts_.device_power_min_year);
}

// First runs queries[0] with kFirstShardingYear bound, then queries[1] with nothing bound. Each
// failure is logged with its index, [0] or [1]. For example, a date column with no rows from 2010
// on scans NULL, so the suffix query is tried; if that fails too, the current local year is
// returned.
int commonDriver::MinYearByColumnThenTables(std::string_view step, const std::string_view (&queries)[2]) {
  const sql::Value from[] = {int64_t{kFirstShardingYear}};
  auto year = ScanYear(*handler_, queries[0], from);
  if (year) return *year;
  log::Warning("[{}][{}][0] {}", texts_.kind, step, year.error().What());
  year = ScanYear(*handler_, queries[1], {});
  if (year) return *year;
  log::Warning("[{}][{}][1] {}", texts_.kind, step, year.error().What());
  return LocalYear(std::chrono::system_clock::now());
}

int commonDriver::getShardingTableMinYear(std::string_view base) {
  // base is one of the fixed family names, never a caller's text.
  auto year = ScanYear(*handler_, fmt::format(fmt::runtime(texts_.sharding_table_min_year), base), {});
  if (year) return *year;
  log::Warning("[{}][getShardingTableMinYear] scan failed: {}", texts_.kind, year.error().What());
  return LocalYear(std::chrono::system_clock::now());
}

}  // namespace plomb::db
