#pragma once
// Table families split by year: a base table (AlarmLog) and yearly tables
// named by the base name and the four-digit year (AlarmLog2024). Names the
// yearly tables and builds one query source over those of a time range, on
// the database of the last Initialize (before it: "", false, errors).
// Years are local calendar years.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace plomb::db {

using TimePoint = std::chrono::system_clock::time_point;

// The base name of a family of yearly tables.
class ShardingReferenceTable {
 public:
  explicit ShardingReferenceTable(std::string base) : base_(std::move(base)) {}
  const std::string& ToString() const { return base_; }
  // The base name followed by the year in decimal: AlarmLog2024.
  std::string GetShardingTableName(int year) const;
  // The query source over the yearly tables from start to end with the
  // family's columns, for AlarmLog and ClassHeadcountFlow; "" for any other
  // family or when a time is unset.
  std::string GetUnionSQL(std::optional<TimePoint> start, std::optional<TimePoint> end) const;

 private:
  std::string base_;
};

// Whether the connected database has the table.
bool TableIsExist(std::string_view name);

// The first row of a query on the pool; an error when there is none.
Result<sql::Row> QueryRow(std::string_view statement, std::span<const sql::Value> args);

// A query source over the yearly tables of `base` from the year of start to
// the year of end (at most this year), `columns` selected from each:
// - one year: that yearly table's name alone, quoted, whether or not it
//   exists;
// - several: "( SELECT <columns> FROM <table> " per existing table, joined by
//   " UNION ALL ", then ")"; "" when none exists or start is after end.
// `base` must be a plain identifier (letters, digits, "_", not starting with
// a digit), else the answer is ""; `columns` is written as given.
std::string GetUnionSQLByRefer(std::string_view base, std::string_view columns, TimePoint start, TimePoint end);

// The local calendar year of t.
int LocalYear(TimePoint t);

}  // namespace plomb::db
