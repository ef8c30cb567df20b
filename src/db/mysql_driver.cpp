// The MySQL driver object: MySQL's statement texts and error translation.

#include "db/driver_common.h"
#include "db/mysql/mysql.h"

namespace plomb::db {

namespace {
// MySQL statement texts for the shared driver. table_is_exist binds the table name to "?" within
// the current schema. create_table_by_old takes the new name as {0} and the old one as {1}. In
// each min_year pair, the first query finds the earliest year at or after "?" in the base table,
// and the second finds the smallest last-four-character suffix of that family's yearly table
// names, compared as text. DevicePower uses LIKE and leaves out the base table by name.
// sharding_table_min_year gets the base name in {}.
constexpr DriverTexts kMysqlTexts{
    .kind = "mysql",
    .table_is_exist = "SELECT COUNT(*) > 0 FROM `INFORMATION_SCHEMA`.`TABLES` "
                      "WHERE `TABLE_SCHEMA`=DATABASE() AND `TABLE_NAME`=?;",
    .create_table_by_old = "CREATE TABLE IF NOT EXISTS {0} LIKE {1}",
    .device_log_min_year =
        {"SELECT EXTRACT(YEAR FROM `DateTime`) FROM `DeviceLog` WHERE EXTRACT(YEAR FROM `DateTime`) >= ? "
         "ORDER BY `DateTime` ASC LIMIT 1;",
         "SELECT MIN(RIGHT(`TABLE_NAME`,4)) FROM `INFORMATION_SCHEMA`.`TABLES` "
         "WHERE `TABLE_SCHEMA`=DATABASE() AND `TABLE_NAME` REGEXP '^DeviceLog[0-9]+';"},
    .system_log_min_year =
        {"SELECT EXTRACT(YEAR FROM `at`) FROM `SystemLog` WHERE EXTRACT(YEAR FROM `at`) >= ? "
         "ORDER BY `at` ASC LIMIT 1;",
         "SELECT MIN(RIGHT(`TABLE_NAME`,4)) FROM `INFORMATION_SCHEMA`.`TABLES` "
         "WHERE `TABLE_SCHEMA`=DATABASE() AND `TABLE_NAME` REGEXP '^SystemLog[0-9]+';"},
    .device_power_min_year =
        {"SELECT EXTRACT(YEAR FROM `StatisticDay`) FROM `DeviceStatistic` WHERE EXTRACT(YEAR FROM `StatisticDay`)>=? "
         "ORDER BY `StatisticDay` ASC LIMIT 1 ; ",
         "SELECT MIN(RIGHT(`TABLE_NAME`,4)) FROM `INFORMATION_SCHEMA`.`TABLES` WHERE `TABLE_SCHEMA`= DATABASE() "
         "AND `TABLE_NAME` <> 'DevicePower' AND `TABLE_NAME` LIKE 'DevicePower%';"},
    .sharding_table_min_year = "SELECT MIN(RIGHT(`TABLE_NAME`,4)) FROM `INFORMATION_SCHEMA`.`TABLES` "
                               "WHERE `TABLE_SCHEMA`=DATABASE() AND `TABLE_NAME` REGEXP '^{}[0-9]+';",
};
}  // namespace

// Passes the MySQL driver type, the database handle and the texts above to commonDriver.
mysqlDriver::mysqlDriver(std::shared_ptr<sql::DB> handler)
    : commonDriver(DriverTypeMySQL, std::move(handler), kMysqlTexts) {}

// Uses the same error-number translation as the dialect's Translate.
Error mysqlDriver::TranslateError(const Error& e) const { return mysql::ErrorTranslate(e); }

}  // namespace plomb::db
