#pragma once
// The driver objects of both kinds: one shape of operations, the statement
// texts and log prefix per kind (internal to this library).

#include <memory>
#include <string_view>

#include "db/driver.h"

namespace plomb::db {

// Statements of one kind of database. Each reads the connected database's
// own catalogue (never a fixed schema name) and, where it takes a value,
// writes "?" (KingbaseES rewrites it to "$1").
struct DriverTexts {
  std::string_view kind;                   // "mysql" or "kingbase", the log prefix
  std::string_view table_is_exist;         // one boolean, the table name bound
  std::string_view create_table_by_old;    // {0}: new table, {1}: old table, both quoted
  // Per family: the earliest year of its date column from the bound year on,
  // then the smallest year suffix of its yearly tables.
  std::string_view device_log_min_year[2];
  std::string_view system_log_min_year[2];
  std::string_view device_power_min_year[2];
  std::string_view sharding_table_min_year;  // {}: a base name from the fixed families
};

class commonDriver : public driverInterface {
 public:
  commonDriver(DriverType t, std::shared_ptr<sql::DB> handler, const DriverTexts& texts)
      : t_(t), handler_(std::move(handler)), texts_(texts) {}
  Status CreateTableByOldTable(std::string_view new_table, std::string_view old_table) override;
  int GetShardingMinYear(const ShardingReferenceTable& refer) override;
  bool TableIsExist(std::string_view name) override;
  DriverType getType() const override { return t_; }

 private:
  int getDeviceLogMinYear();
  int getSystemLogMinYear();
  int getDevicePowerMinYear();
  int getShardingTableMinYear(std::string_view base);
  // The shape the three date-column families share.
  int MinYearByColumnThenTables(std::string_view step, const std::string_view (&queries)[2]);

  const DriverType t_;
  const std::shared_ptr<sql::DB> handler_;
  const DriverTexts& texts_;
};

class mysqlDriver final : public commonDriver {
 public:
  explicit mysqlDriver(std::shared_ptr<sql::DB> handler);
  Error TranslateError(const Error& e) const override;
};

class kbDriver final : public commonDriver {
 public:
  explicit kbDriver(std::shared_ptr<sql::DB> handler);
  Error TranslateError(const Error& e) const override;
};

// The first row of a query on the pool; an error when there is none.
Result<sql::Row> QueryRowOn(sql::DB& db, std::string_view statement, std::span<const sql::Value> args);

}  // namespace plomb::db
