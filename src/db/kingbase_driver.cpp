// The KingbaseES driver object: its statement texts, in the PostgreSQL
// syntax the server speaks (double-quoted names, "~" for a pattern), and
// error translation.

#include "db/driver_common.h"
#include "db/kingbase/kingbase.h"

namespace plomb::db {

namespace {
constexpr DriverTexts kKingbaseTexts{
    .kind = "kingbase",
    .table_is_exist = R"(SELECT COUNT(*) > 0 FROM "information_schema"."tables" )"
                      R"(WHERE "table_schema"=CURRENT_SCHEMA() AND "table_name"=?;)",
    // LIKE ... INCLUDING ALL also takes the old table's column defaults, so
    // a serial id of the new table draws from the old table's sequence (the
    // old table cannot be dropped while the copy exists).
    .create_table_by_old = "CREATE TABLE IF NOT EXISTS {0} (LIKE {1} INCLUDING ALL)",
    .device_log_min_year =
        {R"(SELECT EXTRACT(YEAR FROM "DateTime") FROM "DeviceLog" WHERE EXTRACT(YEAR FROM "DateTime") >= ? )"
         R"(ORDER BY "DateTime" ASC LIMIT 1;)",
         R"(SELECT MIN(RIGHT("table_name",4)) FROM "information_schema"."tables" )"
         R"(WHERE "table_schema"=CURRENT_SCHEMA() AND "table_name" ~ '^DeviceLog[0-9]+';)"},
    .system_log_min_year =
        {R"(SELECT EXTRACT(YEAR FROM "at") FROM "SystemLog" WHERE EXTRACT(YEAR FROM "at") >= ? )"
         R"(ORDER BY "at" ASC LIMIT 1;)",
         R"(SELECT MIN(RIGHT("table_name",4)) FROM "information_schema"."tables" )"
         R"(WHERE "table_schema"=CURRENT_SCHEMA() AND "table_name" ~ '^SystemLog[0-9]+';)"},
    .device_power_min_year =
        {R"(SELECT EXTRACT(YEAR FROM "StatisticDay") FROM "DeviceStatistic" WHERE EXTRACT(YEAR FROM "StatisticDay") >= ? )"
         R"(ORDER BY "StatisticDay" ASC LIMIT 1 ; )",
         R"(SELECT MIN(RIGHT("table_name",4)) FROM "information_schema"."tables" WHERE "table_schema"= CURRENT_SCHEMA() )"
         R"(AND "table_name" <> 'DevicePower' AND "table_name" LIKE 'DevicePower%';)"},
    .sharding_table_min_year = R"(SELECT MIN(RIGHT("table_name",4)) FROM "information_schema"."tables" )"
                               R"(WHERE "table_schema"=CURRENT_SCHEMA() AND "table_name" ~ '^{}[0-9]+';)",
};
}  // namespace

kbDriver::kbDriver(std::shared_ptr<sql::DB> handler)
    : commonDriver(DriverTypeKingBase, std::move(handler), kKingbaseTexts) {}

Error kbDriver::TranslateError(const Error& e) const { return kingbase::ErrorTranslate(e); }

}  // namespace plomb::db
