#pragma once
// Schema migrators: the interface every database kind's migrator offers, the
// records they read from a server's catalogue, and GenericMigrator, the base
// that implements what the kinds share.
//
// Calls between operations follow one rule: a base operation calls the
// base's own operations directly (never through the handle, where a kind
// that overrides the operation by calling the base would recurse); "the
// handle's migrator" is the kind's migrator over a (derived) handle, so a
// call through it reaches the kind's own operation where there is one.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/orm/expr.h"
#include "platform/orm/handle.h"
#include "platform/orm/schema.h"

namespace plomb::orm {

// One existing column; every value may be absent.
struct ColumnType {
  std::optional<std::string> name, data_type, column_type, comment, default_value;
  std::optional<int64_t> length, decimal_size, scale;
  std::optional<bool> nullable, primary_key, unique, auto_increment;
  // The client's own description of the column of that name, when matched.
  std::optional<std::string> driver_name, driver_type;

  std::string Name() const { return name ? *name : driver_name.value_or(""); }
  std::string DatabaseTypeName() const { return data_type ? *data_type : driver_type.value_or(""); }
};

struct IndexInfo {
  std::string table, name;
  std::vector<std::string> columns;
  std::optional<bool> primary_key, unique;
};

struct TableInfo {
  std::string schema, name, type;
  std::optional<std::string> comment;
};

// The constraint a name means in a model.
struct GuessedConstraint {
  const ForeignKey* foreign_key = nullptr;
  const CheckConstraint* check = nullptr;
  const UniqueConstraint* unique = nullptr;
  bool found() const { return foreign_key || check || unique; }
  std::string Name() const;
  // "CONSTRAINT ? ..." with its arguments.
  std::pair<std::string, Args> Build() const;
};

using Models = std::vector<ModelValue>;

class Migrator {
 public:
  virtual ~Migrator() = default;

  virtual Status AutoMigrate(const Models& values) = 0;
  virtual std::string CurrentDatabase() = 0;
  virtual std::string DataTypeOf(Field& field) = 0;
  virtual Expr FullDataTypeOf(Field& field) = 0;
  virtual std::vector<std::string> GetTypeAliases(const std::string& type) = 0;

  virtual Status CreateTable(const Models& values) = 0;
  virtual Status DropTable(const Models& values) = 0;
  virtual bool HasTable(const ModelValue& value) = 0;
  virtual Status RenameTable(const ModelValue& old_value, const ModelValue& new_value) = 0;
  virtual Result<std::vector<std::string>> GetTables() = 0;
  virtual Result<TableInfo> TableType(const ModelValue& value) = 0;

  virtual Status AddColumn(const ModelValue& value, const std::string& name) = 0;
  virtual Status DropColumn(const ModelValue& value, const std::string& name) = 0;
  virtual Status AlterColumn(const ModelValue& value, const std::string& name) = 0;
  virtual Status MigrateColumn(const ModelValue& value, Field& field, const ColumnType& column) = 0;
  virtual Status MigrateColumnUnique(const ModelValue& value, Field& field, const ColumnType& column) = 0;
  virtual bool HasColumn(const ModelValue& value, const std::string& name) = 0;
  virtual Status RenameColumn(const ModelValue& value, const std::string& old_name, const std::string& new_name) = 0;
  virtual Result<std::vector<ColumnType>> ColumnTypes(const ModelValue& value) = 0;

  virtual Status CreateView(const std::string& name) = 0;
  virtual Status DropView(const std::string& name) = 0;

  virtual Status CreateConstraint(const ModelValue& value, const std::string& name) = 0;
  virtual Status DropConstraint(const ModelValue& value, const std::string& name) = 0;
  virtual bool HasConstraint(const ModelValue& value, const std::string& name) = 0;

  virtual Status CreateIndex(const ModelValue& value, const std::string& name) = 0;
  virtual Status DropIndex(const ModelValue& value, const std::string& name) = 0;
  virtual bool HasIndex(const ModelValue& value, const std::string& name) = 0;
  virtual Status RenameIndex(const ModelValue& value, const std::string& old_name, const std::string& new_name) = 0;
  virtual Result<std::vector<IndexInfo>> GetIndexes(const ModelValue& value) = 0;
  virtual std::vector<Arg> BuildIndexOptions(const std::vector<IndexOption>& opts, const Statement& stmt) = 0;
};

class GenericMigrator : public Migrator {
 public:
  GenericMigrator(Handle db, const Dialector* dialect, bool create_index_after_create_table)
      : DB(std::move(db)), dialector(dialect), CreateIndexAfterCreateTable(create_index_after_create_table) {}

  Status AutoMigrate(const Models& values) override;
  std::string CurrentDatabase() override;
  std::string DataTypeOf(Field& field) override;
  Expr FullDataTypeOf(Field& field) override;

  bool HasTable(const ModelValue& value) override;
  Status RenameTable(const ModelValue& old_value, const ModelValue& new_value) override;
  Result<TableInfo> TableType(const ModelValue& value) override;

  Status AddColumn(const ModelValue& value, const std::string& name) override;
  Status DropColumn(const ModelValue& value, const std::string& name) override;
  Status MigrateColumn(const ModelValue& value, Field& field, const ColumnType& column) override;
  Status MigrateColumnUnique(const ModelValue& value, Field& field, const ColumnType& column) override;
  bool HasColumn(const ModelValue& value, const std::string& name) override;
  Status RenameColumn(const ModelValue& value, const std::string& old_name, const std::string& new_name) override;

  Status CreateView(const std::string& name) override;
  Status DropView(const std::string& name) override;

  Status CreateConstraint(const ModelValue& value, const std::string& name) override;
  Status DropConstraint(const ModelValue& value, const std::string& name) override;
  bool HasConstraint(const ModelValue& value, const std::string& name) override;

  Status DropIndex(const ModelValue& value, const std::string& name) override;
  bool HasIndex(const ModelValue& value, const std::string& name) override;
  std::vector<Arg> BuildIndexOptions(const std::vector<IndexOption>& opts, const Statement& stmt) override;

  // Schema and table of a name: "schema.table" splits, anything else is in
  // the current database.
  std::pair<std::string, std::string> CurrentSchema(const Statement& stmt, const std::string& table);
  std::pair<GuessedConstraint, std::string> GuessConstraintInterfaceAndTable(const Statement& stmt,
                                                                             const std::string& name);
  // A handle for probes (never dry run) and one for changes.
  std::pair<Handle, Handle> GetQueryAndExecTx();
  Status RunWithValue(const ModelValue& value, const std::function<Status(Statement&)>& step) {
    return DB.RunWithValue(value, step);
  }
  Arg CurrentTable(const Statement& stmt) const { return DB.CurrentTable(stmt); }

  // Pieces of CREATE TABLE both kinds write alike, each item followed by
  // ",": "? ?" per column and the key of the fields tagged primaryKey; the
  // foreign keys (unless migration leaves them out), unique and check
  // constraints.
  void WriteColumnsAndKey(const Statement& stmt, std::string& sql, Args& args);
  void WriteConstraints(const Statement& stmt, std::string& sql, Args& args);
  // The last steps of an automatic migration: the foreign keys, checks and
  // indexes the table lacks.
  Status CreateMissingConstraintsAndIndexes(const ModelValue& value, const Statement& stmt, Migrator& query,
                                            Migrator& exec);

  Handle DB;
  const Dialector* dialector;
  bool CreateIndexAfterCreateTable;
};

// The failure of operations a kind does not offer.
Error NotSupported(std::string_view what);

}  // namespace plomb::orm
