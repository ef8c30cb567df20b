#pragma once
// The KingbaseES schema migrator: reads tables, columns, indexes and
// constraints from information_schema and pg_catalog, and creates and
// changes tables, columns, indexes, sequences and enum types, on top of the
// model layer's generic migrator.
//
// Every catalogue query is limited to the table's schema (the one named in
// the table name, else the connection's current schema), so a same-named
// table in another schema never mixes into the answers.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/kingbase/kingbase.h"
#include "platform/orm/migrator.h"

namespace plomb::db::kingbase {

// One row of the index query.
struct Index {
  std::string TableName, ColumnName, IndexName;
  bool NonUnique = false;  // set for a unique index
  bool Primary = false;
};

// Statement texts.
inline constexpr std::string_view kColumnQuery =
    "SELECT c.column_name, c.is_nullable = 'YES', c.udt_name, c.character_maximum_length, c.numeric_precision, "
    "c.numeric_precision_radix, c.numeric_scale, c.datetime_precision, 8 * typlen, c.column_default, pd.description, "
    "c.identity_increment FROM information_schema.columns AS c JOIN pg_type AS pgt ON c.udt_name = pgt.typname "
    "AND pgt.typnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = c.udt_schema) "
    "LEFT JOIN pg_catalog.pg_description as pd ON pd.objsubid = c.ordinal_position AND pd.objoid = (SELECT oid FROM "
    "pg_catalog.pg_class WHERE relname = c.table_name AND relnamespace = (SELECT oid FROM pg_catalog.pg_namespace "
    "WHERE nspname = c.table_schema)) where table_catalog = ? AND table_schema = ? AND table_name = ?";
inline constexpr std::string_view kConstraintJoin =
    " FROM information_schema.table_constraints tc JOIN information_schema.constraint_column_usage AS ccu USING "
    "(constraint_schema, constraint_catalog, table_name, constraint_name) JOIN information_schema.columns AS c ON "
    "c.table_schema = tc.constraint_schema AND tc.table_name = c.table_name AND ccu.column_name = c.column_name WHERE "
    "constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND c.table_catalog = ? AND c.table_schema = ? AND c.table_name = ?";
inline constexpr std::string_view kFormattedTypeQuery =
    "SELECT a.attname as column_name, format_type(a.atttypid, a.atttypmod) AS data_type\n"
    "\t\tFROM pg_attribute a JOIN pg_class b ON a.attrelid = b.oid AND relnamespace = (SELECT oid FROM "
    "pg_catalog.pg_namespace WHERE nspname = ?)\n"
    "\t\tWHERE a.attnum > 0 -- hide internal columns\n"
    "\t\tAND NOT a.attisdropped -- hide deleted columns\n"
    "\t\tAND b.relname = ?";
inline constexpr std::string_view kIndexQuery =
    "\nSELECT\n"
    "\tct.relname AS table_name,\n"
    "\tci.relname AS index_name,\n"
    "\ti.indisunique AS non_unique,\n"
    "\ti.indisprimary AS primary,\n"
    "\ta.attname AS column_name\n"
    "FROM\n"
    "\tpg_index i\n"
    "\tLEFT JOIN pg_class ct ON ct.oid = i.indrelid\n"
    "\tLEFT JOIN pg_class ci ON ci.oid = i.indexrelid\n"
    "\tLEFT JOIN pg_attribute a ON a.attrelid = ct.oid\n"
    "\tLEFT JOIN pg_constraint con ON con.conindid = i.indexrelid\n"
    "WHERE\n"
    "\ta.attnum = ANY(i.indkey)\n"
    "\tAND con.oid IS NULL\n"
    "\tAND ct.relkind = 'r'\n"
    "\tAND ct.relname = ?\n"
    "\tAND ct.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = ?)\n"
    "ORDER BY\n"
    "\tci.relname,\n"
    "\tarray_position(i.indkey::int2[], a.attnum)\n";
inline constexpr std::string_view kCommentQuery =
    "SELECT description FROM pg_catalog.pg_description "
    "WHERE objsubid = (SELECT ordinal_position FROM information_schema.columns WHERE table_schema = ? AND table_name = "
    "? AND column_name = ?) "
    "AND objoid = (SELECT oid FROM pg_catalog.pg_class WHERE relname = ? AND relnamespace = "
    "(SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = ?))";
// Any relation of a name in a schema, and for an index the table it belongs to.
inline constexpr std::string_view kRelationQuery =
    "SELECT c.relkind, t.relname FROM pg_catalog.pg_class c "
    "LEFT JOIN pg_catalog.pg_index i ON i.indexrelid = c.oid LEFT JOIN pg_catalog.pg_class t ON t.oid = i.indrelid "
    "WHERE c.relname = ? AND c.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = ?)";
inline constexpr std::string_view kSequenceQuery =
    "SELECT column_default FROM information_schema.columns WHERE table_name = ? AND column_name = ? AND table_schema = ?";

class Migrator final : public orm::GenericMigrator {
 public:
  Migrator(orm::Handle handle, const kingbase::Dialector& dialect);

  // Reading (information_schema and pg_catalog).
  std::string CurrentDatabase() override;
  // The schema (a bound text, or CURRENT_SCHEMA() written into the SQL) and
  // the table of a table name.
  std::pair<orm::Arg, std::string> CurrentSchema(const orm::Statement& stmt, const std::string& table);
  Result<std::vector<std::string>> GetTables() override;
  bool HasTable(const orm::ModelValue& value) override;
  bool HasColumn(const orm::ModelValue& value, const std::string& name) override;
  bool HasIndex(const orm::ModelValue& value, const std::string& name) override;
  bool HasConstraint(const orm::ModelValue& value, const std::string& name) override;
  Result<std::vector<orm::ColumnType>> ColumnTypes(const orm::ModelValue& value) override;
  // A one-row sample of the table, for the client's description of its columns.
  Result<sql::Rows> GetRows(const orm::Arg& schema, const std::string& table);
  Result<std::vector<orm::IndexInfo>> GetIndexes(const orm::ModelValue& value) override;
  std::vector<std::string> GetTypeAliases(const std::string& type) override;

  // Changing.
  Status CreateTable(const orm::Models& values) override;
  Status DropTable(const orm::Models& values) override;
  Status AddColumn(const orm::ModelValue& value, const std::string& name) override;
  Status MigrateColumn(const orm::ModelValue& value, orm::Field& field, const orm::ColumnType& column) override;
  Status AlterColumn(const orm::ModelValue& value, const std::string& name) override;
  Status DropColumn(const orm::ModelValue& value, const std::string& name) override;
  Status RenameColumn(const orm::ModelValue& value, const std::string& old_name, const std::string& new_name) override;
  Status CreateIndex(const orm::ModelValue& value, const std::string& name) override;
  Status RenameIndex(const orm::ModelValue& value, const std::string& old_name, const std::string& new_name) override;
  Status DropIndex(const orm::ModelValue& value, const std::string& name) override;
  std::vector<orm::Arg> BuildIndexOptions(const std::vector<orm::IndexOption>& opts, const orm::Statement& stmt) override;
  Status CreateSequence(const orm::Handle& tx, const orm::Statement& stmt, const orm::Field& field,
                        const std::string& type);
  Status UpdateSequence(const orm::Handle& tx, const orm::Statement& stmt, const orm::Field& field,
                        const std::string& type);
  Status DeleteSequence(const orm::Handle& tx, const orm::Statement& stmt, const orm::Field& field,
                        const orm::Expr& column_type);

 private:
  Result<sql::Rows> queryRaw(std::string_view sql, orm::Args args);
  int64_t Count(std::string_view sql, orm::Args args);
  Result<bool> createEnum(const orm::Models& values);
  Status createTable(const orm::Models& values);
  Status modifyColumn(const orm::Statement& stmt, const orm::Field& field, const orm::Expr& type,
                      const orm::ColumnType& column);
  Result<std::string> getColumnSequenceName(const orm::Handle& tx, const orm::Statement& stmt,
                                            const orm::Field& field);
  // The schema a sequence of the statement's table lives in, by name.
  Result<std::string> SchemaName(const orm::Statement& stmt);
  // The schema that qualifies an index name: the one the table name gives,
  // else none (the index is found beside the table, in the search path).
  std::string IndexSchema(const orm::Statement& stmt);
  void resetPreparedStmts() {}  // the handle never caches statements: nothing to forget
  const kingbase::Dialector& kb() const { return static_cast<const kingbase::Dialector&>(*dialector); }
};

// A column default without its cast and surrounding quotes:
// 'abc'::character varying gives abc, 'it''s'::text gives it's.
std::string parseDefaultValueValue(std::string_view text);
// The value of the SQL string literal that text begins with ('...' or
// E'...'), and in rest what follows it; none when text begins with no
// complete literal.
std::optional<std::string> ReadStringLiteral(std::string_view text, std::string_view* rest);
// The name an identifier stands for: "MoodType" (in quotes) is MoodType.
std::string UnquotedIdentifier(std::string_view ident);
using orm::getEnumInfo;
using orm::getTableComment;

}  // namespace plomb::db::kingbase
