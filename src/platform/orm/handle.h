#pragma once
// A handle over a connection pool and a dialect, for schema work: it fills
// statement markers (see expr.h), runs statements and raw reads, binds a
// model to a statement, orders models by their foreign keys and hands out
// the dialect's migrator. Handles are small values; a derived handle
// (Session, Table, Limit) shares the pool and settings with its parent.
//
// Every statement runs outside the connection's statement cache: schema
// statements change the shapes cached statements were prepared against.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/dialector.h"
#include "platform/orm/expr.h"
#include "platform/orm/schema.h"
#include "platform/sql/db.h"

namespace plomb::orm {

class Migrator;

// A model handed to a migrator: by value (its model operations are seen), by
// reference (they are not), or only a table name (no description at all).
struct ModelValue {
  std::shared_ptr<Model> model;
  bool by_value = false;
  std::string table;

  static ModelValue ByValue(std::shared_ptr<Model> m) { return ModelValue{std::move(m), true, ""}; }
  static ModelValue ByRef(std::shared_ptr<Model> m) { return ModelValue{std::move(m), false, ""}; }
  static ModelValue TableName(std::string t) { return ModelValue{nullptr, false, std::move(t)}; }
  const std::string& Table() const { return model ? model->Table : table; }
};

// The model operations of a value: only a model handed over by value offers
// them.
std::optional<EnumInfo> getEnumInfo(const ModelValue& value);
std::string getTableComment(const ModelValue& value);

// A statement bound to a model value.
struct Statement {
  Model* Schema = nullptr;  // absent for a table name
  std::string Table;
  std::string TableExpr;  // set when the model names its table by an expression
  const Dialector* dialect = nullptr;
  const NamingStrategy* naming = nullptr;

  // The name quoted by the dialect, or its refusal.
  Result<std::string> Quote(std::string_view name) const;
};

// Receives each statement's final text and values, run or not.
using Recorder = std::function<void(const std::string& sql, const std::vector<sql::Value>& vars)>;

// A column read as an integer; absent when NULL or not a number.
std::optional<int64_t> OptionalInt(const sql::Row& row, size_t i);

// Column index by name, without regard to case; -1 when absent.
int ColumnIndex(const sql::Rows& rows, std::string_view name);

class Handle {
 public:
  Handle(sql::DB& pool, std::shared_ptr<const Dialector> dialect);

  // Settings copied into every derived handle.
  bool DryRun = false;
  std::optional<std::string> TableOptions;

  // Settings shared by every handle of one opening.
  void SetRecorder(Recorder r) { shared_->recorder = std::move(r); }
  void SetContext(sql::Context ctx) { shared_->ctx = std::move(ctx); }
  bool& DisableForeignKeyConstraintWhenMigrating() const { return shared_->disable_fk; }
  bool& IgnoreRelationshipsWhenMigrating() const { return shared_->ignore_relationships; }
  const Config& config() const { return shared_->config; }
  const Dialector& dialect() const { return *shared_->dialect; }
  sql::DB& pool() const { return *shared_->pool; }

  // A handle with a statement of its own, same pool and settings.
  Handle Session() const;
  Handle Table(std::string name) const;
  Handle Limit(int n) const;

  Status Exec(std::string_view sql, Args args = {}) const;
  // Rows of a raw read; no rows in dry run.
  Result<sql::Rows> Raw(std::string_view sql, Args args = {}) const;
  // The first row of a raw read, none when there is none (always in dry run).
  Result<std::optional<sql::Row>> RawRow(std::string_view sql, Args args = {}) const;
  // "SELECT * FROM <table>" with the handle's limit; mode goes in front of
  // the statement's values.
  Result<sql::Rows> Rows(std::optional<QueryExecMode> mode = std::nullopt) const;

  // Runs step with every statement on one connection held for the step.
  // The step may ask for that connection to be closed instead of returned.
  Status Connection(const std::function<Status(Handle&)>& step) const;
  void DiscardConnection() const;

  std::unique_ptr<orm::Migrator> Migrator() const;

  // Binds the value to a statement and runs step on it, holding the model's
  // mutex (column-type rules change the shared description). A table, column,
  // index or constraint name of the value that the dialect refuses to quote
  // fails the call before the step runs.
  Status RunWithValue(const ModelValue& value, const std::function<Status(Statement&)>& step) const;
  // Each model after the models its foreign keys reference; duplicates
  // (same table) removed; models in a cycle keep their input order.
  std::vector<ModelValue> ReorderModels(const std::vector<ModelValue>& values, bool auto_add) const;
  Arg CurrentTable(const Statement& stmt) const;

 private:
  struct Shared {
    sql::DB* pool = nullptr;
    std::shared_ptr<const Dialector> dialect;
    Config config;
    Recorder recorder;
    sql::Context ctx;
    bool disable_fk = false;
    bool ignore_relationships = false;
  };
  struct Held {
    sql::Conn* conn = nullptr;
    bool discard = false;
  };

  // The statement's text and values, recorded; a refused name fails it
  // before it is recorded or run.
  Result<Built> Record(std::string_view sql, Args args) const;
  Result<sql::Rows> Run(const Built& b, bool query) const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Held> held_;  // set inside Connection
  std::string table_;
  int limit_ = -1;
};

}  // namespace plomb::orm
