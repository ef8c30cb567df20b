// Automatic migration and the single column, constraint and index changes of
// the MySQL migrator; the server's capability flags choose the statements.

#include <algorithm>

#include "db/mysql/integer_type.h"
#include "db/mysql/migrator.h"
#include "platform/orm/text.h"

namespace plomb::db::mysql {

using orm::Args;
using orm::ColumnRef;
using orm::Expr;
using orm::List;
using orm::ModelValue;
using orm::Statement;
using orm::TableRef;

namespace {
// Enum types named in the tags of a model handed over by value are written as
// enums wherever a column definition is, not only when the table is made.
void UseEnumTypes(const ModelValue& value, Statement& stmt) {
  if (stmt.Schema == nullptr) return;
  if (auto enums = getEnumInfo(value)) replaceMySQLEnumType(*enums, stmt);
}

// MySQL column names are the same names in any letter case.
bool SameColumn(std::string_view a, std::string_view b) { return orm::text::Lower(a) == orm::text::Lower(b); }

// Whether an integer column changes type: only to take a type that holds
// all its values and more.
bool Widens(const IntegerType& want, const IntegerType& have) { return Holds(want, have) && !Holds(have, want); }

bool SameRange(const IntegerType& a, const IntegerType& b) { return Holds(a, b) && Holds(b, a); }

// Whether a column's integer type is left out of the comparison with its
// field's: a wider column (re-typing would narrow it), and a 64-bit one
// under a 64-bit field, which MariaDB reports with a display width
// ("bigint(20)") that the field's "bigint" never begins with, though nothing
// wider exists to move to. Any other column of the field's own range is
// compared as written, display width and all: MariaDB re-alters a plain
// "int" column to the same "int" on every run, as it always has.
bool KeepsItsType(const IntegerType& want, const IntegerType& have) {
  if (Widens(want, have)) return false;
  return !SameRange(want, have) || want.bits == 64;
}
}  // namespace

bool migratePrimaryKey(const orm::Field& field) {
  return !orm::text::Contains(field.Tag, "autoIncrement") || orm::text::Contains(field.Tag, "autoIncrement:false");
}

Status Migrator::AutoMigrate(const orm::Models& values) {
  for (const auto& value : DB.ReorderModels(values, true)) {
    auto [query, exec] = GetQueryAndExecTx();
    if (!query.Migrator()->HasTable(value)) {
      if (auto st = exec.Migrator()->CreateTable({value}); !st) return st;
      continue;
    }
    auto st = RunWithValue(value, [&, &query = query, &exec = exec](Statement& stmt) -> Status {
      if (stmt.Schema == nullptr) return Fail("failed to get schema");
      UseEnumTypes(value, stmt);
      auto detail = TableDetail(value);
      if (!detail) return tl::unexpected(detail.error());
      auto qm = query.Migrator();
      auto em = exec.Migrator();
      for (const auto& dbname : stmt.Schema->DBNames) {
        orm::Field* f = stmt.Schema->FieldByDBName(dbname);
        auto it = std::find_if(detail->Columns.begin(), detail->Columns.end(),
                               [&](const orm::ColumnType& c) { return SameColumn(c.Name(), dbname); });
        Status s = it == detail->Columns.end() ? em->AddColumn(value, dbname) : em->MigrateColumn(value, *f, *it);
        if (!s) return s;
      }
      const std::string set = detail->CharSetName.value_or(""), collation = detail->CollationName.value_or("");
      if (!set.empty() && !collation.empty() && !Dialector.CharSet.empty() && !Dialector.Collation.empty() &&
          (set != Dialector.CharSet || collation != Dialector.Collation)) {
        if (auto s = ExecStrict(exec, "ALTER TABLE ? CONVERT TO " + Dialector.getCharSetAndCollate(), {CurrentTable(stmt)});
            !s)
          return s;
      }
      return CreateMissingConstraintsAndIndexes(value, stmt, *qm, *em);
    });
    if (!st) return st;
  }
  return Ok();
}

Status Migrator::MigrateColumn(const ModelValue& value, orm::Field& field, const orm::ColumnType& column) {
  if (field.IgnoreMigration) return GenericMigrator::MigrateColumn(value, field, column);
  std::unique_lock<std::recursive_mutex> lk;
  if (value.model) lk = std::unique_lock(value.model->mu);
  // A copy: type rules store what they derive in the field they are given.
  orm::Field probe = field;
  const std::string definition(orm::text::Trim(FullDataTypeOf(probe).SQL));
  orm::ColumnType seen = column;
  // The definition is compared lower-cased; a column type written in the
  // same letters (an enum's values keep their case) is compared the same way.
  if (column.column_type && definition.starts_with(*column.column_type))
    seen.column_type = orm::text::Lower(*column.column_type);
  auto have = ReadIntegerType(column.column_type.value_or(""));
  auto want = ReadIntegerType(definition);
  if (have && want && KeepsItsType(*want, *have)) {
    // The column keeps its type (see AlterColumn), so it is compared as if
    // it had the field's: only other differences alter it.
    seen.data_type = seen.column_type = orm::text::Lower(definition.substr(0, want->length));
  }
  return GenericMigrator::MigrateColumn(value, field, seen);
}

Status Migrator::ExecStrict(const orm::Handle& h, std::string_view sql, Args args) {
  if (h.DryRun) return h.Exec(sql, std::move(args));
  // One connection for the three statements: the mode is the session's.
  return h.Connection([&](orm::Handle& tx) -> Status {
    auto row = tx.RawRow("SELECT @@SESSION.sql_mode");
    if (!row) return tl::unexpected(row.error());
    const std::string mode = *row ? (*row)->Text(0) : "";
    if (orm::text::Contains(mode, "STRICT_TRANS_TABLES") || orm::text::Contains(mode, "STRICT_ALL_TABLES"))
      return tx.Exec(sql, std::move(args));
    const std::string strict = mode.empty() ? "STRICT_ALL_TABLES" : mode + ",STRICT_ALL_TABLES";
    if (auto s = tx.Exec("SET SESSION sql_mode = " + Dialector.Literal(strict)); !s) return s;
    Status st = tx.Exec(sql, std::move(args));
    Status restored = tx.Exec("SET SESSION sql_mode = " + Dialector.Literal(mode));
    // A session left strict must not go back to the pool.
    if (!restored) tx.DiscardConnection();
    if (!st) return st;
    return restored;
  });
}

Result<orm::Expr> Migrator::KeepWiderInteger(const Statement& stmt, const std::string& column, Expr definition) {
  auto want = ReadIntegerType(definition.SQL);
  if (!want) return definition;
  auto [schema, table] = CurrentSchema(stmt, stmt.Table);
  auto row = DB.RawRow(kColumnTypeQuery, {schema, table, column});
  if (!row) return tl::unexpected(row.error());
  if (!*row) return definition;
  const std::string current = (*row)->Text(0);
  auto have = ReadIntegerType(current);
  // A column of the field's own range takes the field's definition as it is.
  if (!have || Widens(*want, *have) || SameRange(*want, *have)) return definition;
  definition.SQL = current + definition.SQL.substr(want->length);
  return definition;
}

Status Migrator::MigrateColumnUnique(const ModelValue& value, orm::Field& field, const orm::ColumnType& column) {
  if (!column.unique || field.PrimaryKey) return Ok();
  auto [query, exec] = GetQueryAndExecTx();
  return RunWithValue(value, [&, &query = query, &exec = exec](Statement& stmt) -> Status {
    const std::string name = stmt.naming->UniqueName(stmt.Table, field.DBName);
    auto qm = query.Migrator();
    auto em = exec.Migrator();
    if (*column.unique) {
      auto indexes = qm->GetIndexes(value);
      for (const auto& idx : indexes ? *indexes : std::vector<orm::IndexInfo>{}) {
        if (idx.unique.value_or(false) && idx.columns.size() == 1 && SameColumn(idx.columns[0], field.DBName) &&
            idx.name != name && idx.name != field.UniqueIndex) {
          if (auto s = em->DropIndex(value, idx.name); !s) return s;
        }
      }
      bool has = qm->HasConstraint(value, name);
      if (field.Unique && !has) {
        if (auto s = em->CreateConstraint(value, name); !s) return s;
      } else if (!field.Unique && has) {
        if (auto s = em->DropConstraint(value, name); !s) return s;
        if (!field.UniqueIndex.empty())
          if (auto s = em->CreateIndex(value, field.UniqueIndex); !s) return s;
      }
      if (!field.UniqueIndex.empty() && !qm->HasIndex(value, field.UniqueIndex))
        if (auto s = em->CreateIndex(value, field.UniqueIndex); !s) return s;
      return Ok();
    }
    if (field.Unique)
      if (auto s = em->CreateConstraint(value, name); !s) return s;
    if (!field.UniqueIndex.empty())
      if (auto s = em->CreateIndex(value, field.UniqueIndex); !s) return s;
    return Ok();
  });
}

Status Migrator::AddColumn(const ModelValue& value, const std::string& name) {
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    orm::Field* f = stmt.Schema ? stmt.Schema->LookUpField(name) : nullptr;
    if (f == nullptr) return Failf("failed to look up field with name: {}", name);
    if (f->IgnoreMigration) return Ok();
    UseEnumTypes(value, stmt);
    Expr def = FullDataTypeOf(*f);
    std::string sql = "ALTER TABLE ? ADD ? ?";
    Args args{CurrentTable(stmt), ColumnRef{f->DBName, ""}, def};
    if (f->PrimaryKey || orm::text::Contains(orm::text::Lower(def.SQL), "auto_increment")) {
      sql += ", ADD PRIMARY KEY (?)";
      args.emplace_back(ColumnRef{f->DBName, ""});
    } else if (f->Unique) {
      // In the same statement: the column never exists without its
      // uniqueness, and rows that would break it refuse the column whole.
      sql += ", ADD CONSTRAINT ? UNIQUE (?)";
      args.emplace_back(ColumnRef{stmt.naming->UniqueName(stmt.Table, f->DBName), ""});
      args.emplace_back(ColumnRef{f->DBName, ""});
    }
    return DB.Exec(sql, std::move(args));
  });
}

Status Migrator::AlterColumn(const ModelValue& value, const std::string& name) {
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    orm::Field* f = stmt.Schema ? stmt.Schema->LookUpField(name) : nullptr;
    if (f == nullptr) return Failf("failed to look up field with name: {}", name);
    UseEnumTypes(value, stmt);
    auto def = KeepWiderInteger(stmt, f->DBName, FullDataTypeOf(*f));
    if (!def) return tl::unexpected(def.error());
    if (Dialector.config.DontSupportRenameColumnUnique) {
      if (size_t p = def->SQL.find(" UNIQUE "); p != std::string::npos) def->SQL.replace(p, 8, " ");
    }
    return ExecStrict(DB, "ALTER TABLE ? MODIFY COLUMN ? ?", {CurrentTable(stmt), ColumnRef{f->DBName, ""}, *def});
  });
}

Status Migrator::RenameColumn(const ModelValue& value, const std::string& old_name, const std::string& new_name) {
  if (!Dialector.config.DontSupportRenameColumn) return GenericMigrator::RenameColumn(value, old_name, new_name);
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    std::string o = old_name, n = new_name;
    orm::Field* chosen = nullptr;
    if (stmt.Schema != nullptr) {
      if (orm::Field* f = stmt.Schema->LookUpField(old_name)) {
        o = f->DBName;
        chosen = f;
      }
      if (orm::Field* f = stmt.Schema->LookUpField(new_name)) {
        n = f->DBName;
        chosen = f;
      }
    }
    if (chosen == nullptr) return Failf("failed to look up field with name: {}", new_name);
    UseEnumTypes(value, stmt);
    auto def = KeepWiderInteger(stmt, o, FullDataTypeOf(*chosen));
    if (!def) return tl::unexpected(def.error());
    return ExecStrict(DB, "ALTER TABLE ? CHANGE ? ? ?", {CurrentTable(stmt), ColumnRef{o, ""}, ColumnRef{n, ""}, *def});
  });
}

Status Migrator::DropConstraint(const ModelValue& value, const std::string& name) {
  if (!Dialector.config.DontSupportDropConstraint) return GenericMigrator::DropConstraint(value, name);
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    auto [c, table] = GuessConstraintInterfaceAndTable(stmt, name);
    if (c.foreign_key) return DB.Exec("ALTER TABLE ? DROP FOREIGN KEY ?", {TableRef{table}, ColumnRef{c.Name(), ""}});
    if (c.check) return DB.Exec("ALTER TABLE ? DROP CHECK ?", {TableRef{table}, ColumnRef{c.Name(), ""}});
    // A unique constraint is an index of that name on MySQL.
    if (c.unique) return DB.Exec("ALTER TABLE ? DROP INDEX ?", {TableRef{table}, ColumnRef{c.Name(), ""}});
    if (GenericMigrator::HasConstraint(value, name))
      return DB.Exec("ALTER TABLE ? DROP FOREIGN KEY ?", {TableRef{table}, ColumnRef{name, ""}});
    if (GenericMigrator::HasIndex(value, name))
      return DB.Exec("ALTER TABLE ? DROP INDEX ?", {TableRef{table}, ColumnRef{name, ""}});
    return Ok();
  });
}

Status Migrator::CreateIndex(const ModelValue& value, const std::string& name) {
  if (GenericMigrator::HasIndex(value, name)) return Ok();
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    if (stmt.Schema == nullptr) return Fail("failed to get schema");
    const orm::Index* idx = stmt.Schema->LookIndex(name);
    if (idx == nullptr) return Failf("failed to create index with name {}", name);
    std::string sql = "CREATE ";
    if (!idx->Class.empty()) sql += idx->Class + " ";
    sql += "INDEX ? ON ??";
    Args args{ColumnRef{idx->Name, ""}, CurrentTable(stmt), List{DB.Migrator()->BuildIndexOptions(idx->Fields, stmt)}};
    if (!idx->Type.empty()) sql += " USING " + idx->Type;
    if (!idx->Comment.empty()) {
      sql += " COMMENT ?";
      args.emplace_back(Expr{Dialector.Literal(trimSingleQuotes(idx->Comment)), {}});
    }
    if (!idx->Option.empty()) sql += " " + idx->Option;
    return DB.Exec(sql, std::move(args));
  });
}

Status Migrator::RenameIndex(const ModelValue& value, const std::string& old_name, const std::string& new_name) {
  if (!Dialector.config.DontSupportRenameIndex) {
    return RunWithValue(value, [&](Statement& stmt) -> Status {
      return DB.Exec("ALTER TABLE ? RENAME INDEX ? TO ?",
                     {CurrentTable(stmt), ColumnRef{old_name, ""}, ColumnRef{new_name, ""}});
    });
  }
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    if (auto s = GenericMigrator::DropIndex(value, old_name); !s) return s;
    const orm::Index* old_idx = stmt.Schema ? stmt.Schema->LookIndex(old_name) : nullptr;
    const orm::Index* new_idx = stmt.Schema ? stmt.Schema->LookIndex(new_name) : nullptr;
    if (new_idx == nullptr && old_idx != nullptr) {
      std::string sql = "CREATE ";
      if (!old_idx->Class.empty()) sql += old_idx->Class + " ";
      sql += "INDEX ? ON ??";
      if (!old_idx->Type.empty()) sql += " USING " + old_idx->Type;
      return DB.Exec(sql, {ColumnRef{new_name, ""}, CurrentTable(stmt),
                           List{GenericMigrator::BuildIndexOptions(old_idx->Fields, stmt)}});
    }
    return CreateIndex(value, new_name);
  });
}

}  // namespace plomb::db::mysql
