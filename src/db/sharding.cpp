#include "db/sharding.h"

#include <ctime>

#include "db/driver_common.h"

namespace plomb::db {

namespace {
// The families whose yearly tables a query source spans, with the columns
// it selects.
struct UnionFamily {
  std::string_view base;
  std::initializer_list<std::string_view> columns;
};
const UnionFamily kUnionFamilies[] = {
    {"AlarmLog", {"id", "dev_id", "plat", "type", "level", "value", "report_state", "report_time"}},
    {"ClassHeadcountFlow", {"id", "space_id", "datetime", "seat_count", "headcount"}},
};

// Letters, digits and "_", not starting with a digit: a base name that is
// safe between quotes and after "FROM" on both servers.
bool PlainIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

int LocalYear(TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_year + 1900;
}

std::string ShardingReferenceTable::GetShardingTableName(int year) const { return base_ + std::to_string(year); }

std::string ShardingReferenceTable::GetUnionSQL(std::optional<TimePoint> start, std::optional<TimePoint> end) const {
  const auto& db = Current().db;
  if (!start || !end || !db) return "";
  for (const auto& family : kUnionFamilies) {
    if (family.base != base_) continue;
    std::string columns;
    for (std::string_view c : family.columns) {
      if (!columns.empty()) columns.push_back(',');
      if (!db->dialect().QuoteTo(columns, c)) return "";
    }
    return GetUnionSQLByRefer(base_, columns, *start, *end);
  }
  return "";
}

bool TableIsExist(std::string_view name) {
  const auto& driver = Current().driver;
  return driver && driver->TableIsExist(name);
}

Result<sql::Row> QueryRow(std::string_view statement, std::span<const sql::Value> args) {
  const auto& db = Current().db;
  if (!db) return Fail("database is not initialized");
  return QueryRowOn(*db, statement, args);
}

std::string GetUnionSQLByRefer(std::string_view base, std::string_view columns, TimePoint start, TimePoint end) {
  const auto& db = Current().db;
  const auto& driver = Current().driver;
  if (!PlainIdentifier(base) || !db || !driver) return "";
  const ShardingReferenceTable family{std::string(base)};
  const int start_year = LocalYear(start);
  const int end_year = std::min(LocalYear(end), LocalYear(std::chrono::system_clock::now()));
  if (start_year == end_year) {
    // Not checked: on 1 January the new year's table does not exist until
    // someone creates it (nothing here does), and a query over this source
    // fails with "table not found" until then.
    std::string name;
    if (!db->dialect().QuoteTo(name, family.GetShardingTableName(start_year))) return "";
    return name;
  }
  std::string parts;
  for (int year = start_year; year <= end_year; ++year) {
    const std::string table = family.GetShardingTableName(year);
    if (!driver->TableIsExist(table)) continue;
    if (!parts.empty()) parts += " UNION ALL ";
    parts += "SELECT ";
    parts += columns;
    parts += " FROM ";
    if (!db->dialect().QuoteTo(parts, table)) return "";
    parts += " ";
  }
  if (parts.empty()) return "";
  return "( " + parts + ")";
}

}  // namespace plomb::db
