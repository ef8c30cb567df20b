#pragma once
// The MySQL / MariaDB schema migrator: creates, inspects, changes and drops
// the tables of models, on top of the model layer's generic migrator. It
// writes column and table comments, enum column types from a model's enum
// information, and brings a table's character set and collation in line.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/mysql/mysql.h"
#include "platform/orm/migrator.h"

namespace plomb::db::mysql {

// A table's columns with its character set and collation.
struct TableDetail {
  std::vector<orm::ColumnType> Columns;
  std::optional<std::string> CharSetName;
  std::optional<std::string> CollationName;
};

// One row of the index query.
struct Index {
  std::string TableName, ColumnName, IndexName;
  int32_t NonUnique = 0;
};

// Statement texts.
inline constexpr std::string_view kIndexQuery =
    "\nSELECT\n\tTABLE_NAME,\n\tCOLUMN_NAME,\n\tINDEX_NAME,\n\tNON_UNIQUE \nFROM\n\tinformation_schema.STATISTICS "
    "\nWHERE\n\tTABLE_SCHEMA = ? \n\tAND TABLE_NAME = ? \nORDER BY\n\tINDEX_NAME,\n\tSEQ_IN_INDEX";
inline constexpr std::string_view kColumnQueryHead =
    "SELECT column_name, column_default, is_nullable = 'YES', data_type, character_maximum_length, column_type, "
    "column_key, extra, column_comment, numeric_precision, numeric_scale ";
inline constexpr std::string_view kColumnQueryPrecision = ", datetime_precision ";
inline constexpr std::string_view kColumnQueryTail =
    "FROM information_schema.columns WHERE table_schema = ? AND table_name = ? ORDER BY ORDINAL_POSITION";
inline constexpr std::string_view kColumnTypeQuery =
    "SELECT column_type FROM information_schema.columns WHERE table_schema = ? AND table_name = ? AND column_name = ?";
inline constexpr std::string_view kCharSetQuery =
    "SELECT TABLE_COLLATION, SUBSTRING_INDEX(TABLE_COLLATION, '_', 1) AS CHARACTER_SET FROM "
    "information_schema.tables WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?;";
inline constexpr std::string_view kCurrentDatabaseQuery =
    "SELECT SCHEMA_NAME from Information_schema.SCHEMATA where SCHEMA_NAME LIKE ? ORDER BY SCHEMA_NAME=? "
    "DESC,SCHEMA_NAME limit 1";
inline constexpr std::string_view kTablesQuery = "SELECT TABLE_NAME FROM information_schema.tables where TABLE_SCHEMA=?";
inline constexpr std::string_view kTableTypeQuery =
    "SELECT table_schema, table_name, table_type, table_comment FROM information_schema.tables WHERE table_schema = "
    "? AND table_name = ?";

class Migrator final : public orm::GenericMigrator {
 public:
  Migrator(orm::Handle handle, mysql::Dialector dialect);

  // The dialect copy carrying the wanted character set and collation.
  mysql::Dialector Dialector;

  // Part one: definitions, tables, inspection.
  orm::Expr FullDataTypeOf(orm::Field& field) override;
  Status CreateTable(const orm::Models& values) override;
  Status DropTable(const orm::Models& values) override;
  Result<std::vector<orm::ColumnType>> ColumnTypes(const orm::ModelValue& value) override;
  std::string CurrentDatabase() override;
  Result<std::vector<std::string>> GetTables() override;
  Result<std::vector<orm::IndexInfo>> GetIndexes(const orm::ModelValue& value) override;
  Result<orm::TableInfo> TableType(const orm::ModelValue& value) override;
  std::vector<std::string> GetTypeAliases(const std::string& type) override;
  Result<mysql::TableDetail> TableDetail(const orm::ModelValue& value);
  std::pair<std::string, std::string> CurrentSchema(const orm::Statement& stmt, const std::string& table);
  // Whether the server is TiDB, and its major, minor and patch numbers.
  Result<std::tuple<bool, int, int, int>> TiDBVersion();

  // Part two: automatic migration and single changes.
  Status AutoMigrate(const orm::Models& values) override;
  // An integer column that already holds every value of the field's type is
  // compared as if it had that type: only other differences alter it. A
  // column type is compared in the letter case it shares with the field's.
  Status MigrateColumn(const orm::ModelValue& value, orm::Field& field, const orm::ColumnType& column) override;
  Status MigrateColumnUnique(const orm::ModelValue& value, orm::Field& field, const orm::ColumnType& column) override;
  Status AddColumn(const orm::ModelValue& value, const std::string& name) override;
  Status AlterColumn(const orm::ModelValue& value, const std::string& name) override;
  Status RenameColumn(const orm::ModelValue& value, const std::string& old_name, const std::string& new_name) override;
  Status DropConstraint(const orm::ModelValue& value, const std::string& name) override;
  Status CreateIndex(const orm::ModelValue& value, const std::string& name) override;
  Status RenameIndex(const orm::ModelValue& value, const std::string& old_name, const std::string& new_name) override;

 private:
  Status createTable(const orm::Models& values);
  Status ReadColumns(const orm::Statement& stmt, const std::string& schema, const std::string& table,
                     std::vector<orm::ColumnType>& out);
  // Runs a statement that rewrites a table's data (a column's type or
  // character set) on h so that a value that does not fit fails it: when the
  // session's SQL mode is not strict it is made strict for the statement and
  // put back after.
  Status ExecStrict(const orm::Handle& h, std::string_view sql, orm::Args args);
  // The definition with the column's own type in place of an integer type
  // that would not widen it.
  Result<orm::Expr> KeepWiderInteger(const orm::Statement& stmt, const std::string& column, orm::Expr definition);
};

using orm::getEnumInfo;
using orm::getTableComment;
void replaceMySQLEnumType(const orm::EnumInfo& info, orm::Statement& stmt);
std::string trimSingleQuotes(std::string_view s);
// A column default as the server reports it, without its surrounding quotes.
std::string UnquoteColumnDefault(std::string s);
// The text a single string literal stands for ('it''s', 'a\\b', 'x\ny'), as
// MariaDB reports a text default; none for anything else (NULL, 5,
// current_timestamp()).
std::optional<std::string> ReadStringLiteral(std::string_view s);
// True when the field's tag leaves its default to migration.
bool migratePrimaryKey(const orm::Field& field);

}  // namespace plomb::db::mysql
