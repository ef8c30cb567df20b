#pragma once
// What the database layer does differently per kind of database beyond the
// dialect: table existence and copies, the earliest year of a yearly table
// family, and error translation. One driver object is made per Initialize
// over its pool.

#include <memory>
#include <string_view>

#include "db/db.h"
#include "db/sharding.h"
#include "platform/sql/db.h"

namespace plomb::db {

class driverInterface {
 public:
  virtual ~driverInterface() = default;
  // Creates new_table with the layout of old_table, unless a table named
  // new_table exists. Errors are translated (a missing old table gives
  // ErrTableNotFound).
  virtual Status CreateTableByOldTable(std::string_view new_table, std::string_view old_table) = 0;
  // The earliest year of the family, this year when it cannot be read (a
  // warning says why), 0 for a family this layer does not know.
  virtual int GetShardingMinYear(const ShardingReferenceTable& refer) = 0;
  // Whether the connected database (schema) has the table; false for "" (no
  // query) and on a failure, which is logged.
  virtual bool TableIsExist(std::string_view name) = 0;
  virtual Error TranslateError(const Error& e) const = 0;
  virtual DriverType getType() const = 0;
};

// The driver object of the kind over the pool; null for an invalid kind.
std::shared_ptr<driverInterface> NewDriver(DriverType t, std::shared_ptr<sql::DB> db);

}  // namespace plomb::db
