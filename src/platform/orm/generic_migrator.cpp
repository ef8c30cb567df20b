/*
 * Implements the dialect-neutral schema migrator. Each operation binds a model value to a
 * statement through RunWithValue, maps field, index and constraint names through the model, and
 * writes DDL or information_schema counts through the handle DB, with markers filled as expr.h
 * describes. AutoMigrate drives the rest: it orders models by foreign keys, creates missing tables
 * whole, and for existing tables adds or alters columns, then creates missing constraints and
 * indexes. The existence checks return a count, so any failure or dry run reads as absent. Column
 * and constraint work goes through DB.Migrator() or the exec session, so the dialect's own
 * migrator is the one that runs.
 */
#include <algorithm>
#include <cctype>

#include "platform/orm/migrator.h"
#include "platform/orm/text.h"

namespace plomb::orm {

// Every unsupported operation fails with this message; NotSupported("CreateView") gives
// "CreateView is not supported".
Error NotSupported(std::string_view what) { return Error(std::string(what) + " is not supported"); }

// Checks the kinds in the same order as Build, so the name and the clause always come from the
// same constraint; empty when none is set.
std::string GuessedConstraint::Name() const {
  if (foreign_key) return foreign_key->Name;
  if (check) return check->Name;
  if (unique) return unique->Name;
  return "";
}

std::pair<std::string, Args> GuessedConstraint::Build() const {
  if (foreign_key) {
    List cols, refs;
    for (const auto& c : foreign_key->Columns) cols.Items.emplace_back(ColumnRef{c, ""});
    for (const auto& c : foreign_key->RefColumns) refs.Items.emplace_back(ColumnRef{c, ""});
    std::string text = "CONSTRAINT ? FOREIGN KEY ? REFERENCES ??";
    if (!foreign_key->OnDelete.empty()) text += " ON DELETE " + foreign_key->OnDelete;
    if (!foreign_key->OnUpdate.empty()) text += " ON UPDATE " + foreign_key->OnUpdate;
    return {text, Args{ColumnRef{foreign_key->Name, ""}, cols, TableRef{foreign_key->RefTable}, refs}};
  }
  // The check's text goes in as an Expr, so it is written as it stands inside the parentheses
  // rather than bound as a value.
  if (check) return {"CONSTRAINT ? CHECK (?)", Args{ColumnRef{check->Name, ""}, Expr{check->Constraint, {}}}};
  // A unique constraint here covers the single column of its field.
  if (unique) return {"CONSTRAINT ? UNIQUE (?)", Args{ColumnRef{unique->Name, ""}, ColumnRef{unique->field->DBName, ""}}};
  return {"", {}};
}

// Two independent sessions: one for reads and one for changes. The read session has DryRun turned
// off, so existence checks still query the database; the exec session keeps the parent's DryRun.
std::pair<Handle, Handle> GenericMigrator::GetQueryAndExecTx() {
  Handle query = DB.Session();
  Handle exec = DB.Session();
  query.DryRun = false;
  return {query, exec};
}

std::string GenericMigrator::CurrentDatabase() {
  auto r = DB.RawRow("SELECT DATABASE()");
  // Empty when the read fails or returns no row, as it does in dry run.
  if (!r || !*r) return "";
  return (*r)->Text(0);
}

// A name of the form schema.table is split in two; any other name, including one with more dots,
// is paired with the current database. The statement is not read.
std::pair<std::string, std::string> GenericMigrator::CurrentSchema(const Statement&, const std::string& table) {
  if (table.find('.') != std::string::npos) {
    auto parts = text::Split(table, '.');
    if (parts.size() == 2) return {parts[0], parts[1]};
  }
  return {GenericMigrator::CurrentDatabase(), table};
}

// A declared type takes precedence over the dialect's mapping.
std::string GenericMigrator::DataTypeOf(Field& field) {
  if (!field.DeclaredType.empty()) return field.DeclaredType;
  return dialector->DataTypeOf(field);
}

// Builds text such as "varchar(64) NOT NULL DEFAULT 'x'". A value default is written through the
// dialect's Literal and a string default is appended verbatim. The string "(-)" yields no DEFAULT
// clause, and neither does HasDefaultValue with no value and an empty string.
Expr GenericMigrator::FullDataTypeOf(Field& field) {
  Expr e{GenericMigrator::DataTypeOf(field), {}};
  if (field.NotNull) e.SQL += " NOT NULL";
  if (field.HasDefaultValue && (field.DefaultValueInterface || !field.DefaultValue.empty())) {
    if (field.DefaultValueInterface) {
      e.SQL += " DEFAULT " + dialector->Literal(*field.DefaultValueInterface);
    } else if (field.DefaultValue != "(-)") {
      e.SQL += " DEFAULT " + field.DefaultValue;
    }
  }
  return e;
}

namespace {
// Reads the first column of a count query. It is 0 when the read failed, returned no row, or the
// column is not an integer, so every failure means absent.
int64_t Count(const Result<std::optional<sql::Row>>& r) {
  if (!r || !*r) return 0;
  auto n = (*r)->Int(0);
  return n ? *n : 0;
}
}  // namespace

bool GenericMigrator::HasTable(const ModelValue& value) {
  // The step's status and any refused name are dropped: count stays 0 and the table reads as
  // missing.
  int64_t count = 0;
  (void)RunWithValue(value, [&](Statement& stmt) -> Status {
    auto [schema, table] = GenericMigrator::CurrentSchema(stmt, stmt.Table);
    // Restricting to BASE TABLE keeps views from counting as tables.
    count = Count(DB.RawRow(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ? AND table_type = ?",
        {schema, table, "BASE TABLE"}));
    return Ok();
  });
  return count > 0;
}

Status GenericMigrator::RenameTable(const ModelValue& old_value, const ModelValue& new_value) {
  // A model's table expression, when it has one, replaces the quoted name on that side and is
  // written verbatim.
  Arg old_table = TableRef{old_value.Table()}, new_table = TableRef{new_value.Table()};
  if (old_value.model && !old_value.model->TableExpr.empty()) old_table = Expr{old_value.model->TableExpr, {}};
  if (new_value.model && !new_value.model->TableExpr.empty()) new_table = Expr{new_value.model->TableExpr, {}};
  return DB.Exec("ALTER TABLE ? RENAME TO ?", {old_table, new_table});
}

Result<TableInfo> GenericMigrator::TableType(const ModelValue&) { return tl::unexpected(NotSupported("TableType")); }
Status GenericMigrator::CreateView(const std::string&) { return tl::unexpected(NotSupported("CreateView")); }
Status GenericMigrator::DropView(const std::string&) { return tl::unexpected(NotSupported("DropView")); }

// Fails when the value has no model or LookUpField finds no field. An ignored field succeeds
// without a statement.
Status GenericMigrator::AddColumn(const ModelValue& value, const std::string& name) {
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    if (stmt.Schema == nullptr) return Fail("failed to get schema");
    Field* f = stmt.Schema->LookUpField(name);
    if (f == nullptr) return Failf("failed to look up field with name: {}", name);
    if (f->IgnoreMigration) return Ok();
    // The type text comes from the dialect's migrator and goes in as an Expr, so NOT NULL and
    // DEFAULT are written as text.
    return DB.Exec("ALTER TABLE ? ADD ? ?",
                   {CurrentTable(stmt), ColumnRef{f->DBName, ""}, DB.Migrator()->FullDataTypeOf(*f)});
  });
}

Status GenericMigrator::DropColumn(const ModelValue& value, const std::string& name) {
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    // When no model or field matches, the given name is used as the column.
    std::string col = name;
    if (stmt.Schema != nullptr)
      if (Field* f = stmt.Schema->LookUpField(name)) col = f->DBName;
    return DB.Exec("ALTER TABLE ? DROP COLUMN ?", {CurrentTable(stmt), ColumnRef{col, ""}});
  });
}

Status GenericMigrator::RenameColumn(const ModelValue& value, const std::string& old_name, const std::string& new_name) {
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    // Each side is mapped to its column name separately; a name that no field matches is used as
    // given.
    std::string o = old_name, n = new_name;
    if (stmt.Schema != nullptr) {
      if (Field* f = stmt.Schema->LookUpField(old_name)) o = f->DBName;
      if (Field* f = stmt.Schema->LookUpField(new_name)) n = f->DBName;
    }
    return DB.Exec("ALTER TABLE ? RENAME COLUMN ? TO ?", {CurrentTable(stmt), ColumnRef{o, ""}, ColumnRef{n, ""}});
  });
}

bool GenericMigrator::HasColumn(const ModelValue& value, const std::string& name) {
  int64_t count = 0;
  (void)RunWithValue(value, [&](Statement& stmt) -> Status {
    // Same lookup as DropColumn, then a count in information_schema.columns; any failure reads as
    // absent.
    std::string col = name;
    if (stmt.Schema != nullptr)
      if (Field* f = stmt.Schema->LookUpField(name)) col = f->DBName;
    auto [schema, table] = GenericMigrator::CurrentSchema(stmt, stmt.Table);
    count = Count(DB.RawRow(
        "SELECT count(*) FROM INFORMATION_SCHEMA.columns WHERE table_schema = ? AND table_name = ? AND column_name = ?",
        {schema, table, col}));
    return Ok();
  });
  return count > 0;
}

Status GenericMigrator::MigrateColumn(const ModelValue& value, Field& field, const ColumnType& column) {
  // Ignored fields are never altered, and their unique state is not checked either.
  if (field.IgnoreMigration) return Ok();
  // The column-type rules below store what they derive in the field.
  std::unique_lock<std::recursive_mutex> lk;
  // The mutex is recursive because MigrateColumnUnique below calls RunWithValue, which locks the
  // same mutex again on this thread. A table-name value takes no lock.
  if (value.model) lk = std::unique_lock(value.model->mu);
  auto migrator = DB.Migrator();
  // Both sides are lowercased. full includes NOT NULL and DEFAULT, so it equals real only when the
  // field has neither.
  const std::string full = text::Lower(text::Trim(migrator->FullDataTypeOf(field).SQL));
  const std::string real = text::Lower(column.DatabaseTypeName());
  bool same = full == real;
  bool alter = false;

  // For a non-key field whose full type does not begin with the database type, an alias of the
  // database type that begins the full type still counts as the same; otherwise the column is
  // altered. Example: full "int not null" against real "integer" matches when
  // GetTypeAliases("integer") lists "int".
  if (!field.PrimaryKey && !full.starts_with(real)) {
    for (const auto& alias : migrator->GetTypeAliases(real)) {
      if (full.starts_with(alias)) {
        same = true;
        break;
      }
    }
    alter = !same;
  }

  if (!same) {
    int64_t length = column.length.value_or(0);
    // When both sizes are positive and differ, the column is altered. Otherwise a full type with
    // exactly one run of digits is compared with the reported length. Example: Size 0, type
    // "varchar(64)" and a column length of 255 give runs {"64"} against "255", so the column is
    // altered. Key fields and columns without a reported length skip that second test.
    if (length != field.Size) {
      if (length > 0 && field.Size > 0) {
        alter = true;
      } else {
        auto runs = text::DigitRuns(full);
        if (!field.PrimaryKey && runs.size() == 1 && runs[0] != std::to_string(length) && column.length) alter = true;
      }
    }
    // A precision difference alters the column only when text::HasNumberBetweenNonDigits finds the
    // field's precision in its type text, e.g. decimal(10,2) with Precision 10.
    if (column.decimal_size && *column.decimal_size != field.Precision) {
      if (text::HasNumberBetweenNonDigits(GenericMigrator::DataTypeOf(field), field.Precision)) alter = true;
    }
  }

  // Alters a nullable column whose field is NOT NULL: nullable true equals NotNull true. A NOT
  // NULL column under a nullable field is left alone, and so are key fields.
  if (column.nullable && *column.nullable == field.NotNull && *column.nullable && !field.PrimaryKey) alter = true;

  // Defaults are compared for non-key fields and for keys not tagged autoIncrement, or tagged
  // autoIncrement:false.
  const bool migrate_pk = field.Tag.find("autoIncrement") == std::string::npos ||
                          field.Tag.find("autoIncrement:false") != std::string::npos;
  if (!field.PrimaryKey || migrate_pk) {
    // A field default of the text null, in any case, counts as no default, so it matches a column
    // with none.
    bool field_default = field.HasDefaultValue &&
                         (field.DefaultValueInterface || text::Lower(field.DefaultValue) != "null");
    bool column_default = column.default_value.has_value();
    const std::string dv = column.default_value.value_or("");
    // When exactly one side has a default, the column is altered; when both or neither do, the
    // comparison depends on the field's kind.
    if (field_default != column_default) {
      alter = true;
    } else {
      std::string_view kind = KindWord(field.FieldKind);
      if (kind == "time") {
        // Time defaults are compared without a trailing "()" and without case, so
        // CURRENT_TIMESTAMP() matches current_timestamp.
        auto cut = [](std::string s) {
          if (s.ends_with("()")) s.resize(s.size() - 2);
          return text::Lower(s);
        };
        if (cut(dv) != cut(field.DefaultValue)) alter = true;
      } else if (kind == "bool") {
        // Booleans are compared after loose parsing, so two spellings that parse to the same value
        // match.
        alter = text::ParseBoolLoose(dv) != text::ParseBoolLoose(field.DefaultValue);
      } else if (kind == "int" || kind == "uint" || kind == "string" || kind == "smallint") {
        // Integer, string and small-int kinds compare the default text exactly. They also require
        // the full type to begin with the column's full type text, or with its type name when the
        // database reported no full type.
        std::string col_type = column.column_type.value_or("");
        if (col_type.empty()) col_type = column.DatabaseTypeName();
        alter = dv != field.DefaultValue || !full.starts_with(col_type);
      } else {
        // Other kinds compare the default text and require the full type to begin with the
        // database type name.
        alter = dv != field.DefaultValue || !full.starts_with(real);
      }
    }
  }

  // A differing comment alters only non-key columns, and only when the database reported a
  // comment.
  if (column.comment && *column.comment != field.Comment && !field.PrimaryKey) alter = true;

  if (alter) {
    // Unique state is reconciled whether or not the column was altered, but not after a failed
    // alter.
    if (auto st = migrator->AlterColumn(value, field.DBName); !st) return st;
  }
  return migrator->MigrateColumnUnique(value, field, column);
}

// Nothing happens when the database did not report uniqueness or the field is a key. The
// constraint name comes from the naming strategy for the table and column, and the exec session's
// migrator makes the change. A column that is unique in the database but not in the model loses
// its constraint, and the reverse gains one; matching states are left alone.
Status GenericMigrator::MigrateColumnUnique(const ModelValue& value, Field& field, const ColumnType& column) {
  if (!column.unique || field.PrimaryKey) return Ok();
  bool unique = *column.unique;
  Handle exec = GetQueryAndExecTx().second;
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    std::string name = stmt.naming->UniqueName(stmt.Table, field.DBName);
    if (unique && !field.Unique) return exec.Migrator()->DropConstraint(value, name);
    if (!unique && field.Unique) return exec.Migrator()->CreateConstraint(value, name);
    return Ok();
  });
}

std::pair<GuessedConstraint, std::string> GenericMigrator::GuessConstraintInterfaceAndTable(const Statement& stmt,
                                                                                            const std::string& name) {
  // Looks the name up first as a constraint name, in this order: foreign keys (skipping those of
  // ignored fields), checks, uniques. It then tries it as a field name, taking the field's check,
  // unique or foreign key in that order. The first hit wins. With no model or no match the result
  // is empty. The table is always the statement's table.
  GuessedConstraint g;
  if (stmt.Schema == nullptr) return {g, stmt.Table};
  const Model& m = *stmt.Schema;
  for (const auto& fk : m.ForeignKeys)
    if (fk.Name == name && !(fk.field && fk.field->IgnoreMigration)) {
      g.foreign_key = &fk;
      return {g, stmt.Table};
    }
  for (const auto& c : m.ParseCheckConstraints())
    if (c.Name == name) {
      g.check = &c;
      return {g, stmt.Table};
    }
  for (const auto& u : m.ParseUniqueConstraints())
    if (u.Name == name) {
      g.unique = &u;
      return {g, stmt.Table};
    }
  if (Field* f = m.LookUpField(name)) {
    for (const auto& c : m.ParseCheckConstraints())
      if (c.field == f) {
        g.check = &c;
        return {g, stmt.Table};
      }
    for (const auto& u : m.ParseUniqueConstraints())
      if (u.field == f) {
        g.unique = &u;
        return {g, stmt.Table};
      }
    for (const auto& fk : m.ForeignKeys)
      if (fk.field == f) {
        g.foreign_key = &fk;
        return {g, stmt.Table};
      }
  }
  return {g, stmt.Table};
}

Status GenericMigrator::CreateConstraint(const ModelValue& value, const std::string& name) {
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    auto [c, table] = GuessConstraintInterfaceAndTable(stmt, name);
    // An unknown name creates nothing and succeeds.
    if (!c.found()) return Ok();
    Args args{TableRef{table}};
    if (!stmt.TableExpr.empty()) args[0] = Expr{stmt.TableExpr, {}};
    auto [text, values] = c.Build();
    // The table marker comes first, then the clause's own values in order, so they line up with
    // the markers of "ALTER TABLE ? ADD " followed by the clause.
    for (auto& v : values) args.push_back(std::move(v));
    return DB.Exec("ALTER TABLE ? ADD " + text, std::move(args));
  });
}

Status GenericMigrator::DropConstraint(const ModelValue& value, const std::string& name) {
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    auto [c, table] = GuessConstraintInterfaceAndTable(stmt, name);
    // Uses the guessed constraint's name, or the given name when none is found, so a constraint
    // the model no longer describes can still be dropped. The table is quoted by name, even when
    // the model has a table expression.
    std::string n = c.found() ? c.Name() : name;
    return DB.Exec("ALTER TABLE ? DROP CONSTRAINT ?", {TableRef{table}, ColumnRef{n, ""}});
  });
}

bool GenericMigrator::HasConstraint(const ModelValue& value, const std::string& name) {
  int64_t count = 0;
  (void)RunWithValue(value, [&](Statement& stmt) -> Status {
    auto [c, table] = GuessConstraintInterfaceAndTable(stmt, name);
    // The count runs in table_constraints under the resolved name; any failure reads as absent.
    std::string n = c.found() ? c.Name() : name;
    auto [schema, t] = GenericMigrator::CurrentSchema(stmt, table);
    count = Count(DB.RawRow(
        "SELECT count(*) FROM INFORMATION_SCHEMA.table_constraints WHERE constraint_schema = ? AND table_name = ? "
        "AND constraint_name = ?",
        {schema, t, n}));
    return Ok();
  });
  return count > 0;
}

Status GenericMigrator::DropIndex(const ModelValue& value, const std::string& name) {
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    std::string n = name;
    // LookIndex may map the name to a model index; otherwise the given name is used. The index
    // name is quoted as a column would be.
    if (stmt.Schema != nullptr)
      if (const Index* idx = stmt.Schema->LookIndex(name)) n = idx->Name;
    return DB.Exec("DROP INDEX ? ON ?", {ColumnRef{n, ""}, CurrentTable(stmt)});
  });
}

bool GenericMigrator::HasIndex(const ModelValue& value, const std::string& name) {
  int64_t count = 0;
  (void)RunWithValue(value, [&](Statement& stmt) -> Status {
    std::string n = name;
    if (stmt.Schema != nullptr)
      if (const Index* idx = stmt.Schema->LookIndex(name)) n = idx->Name;
    auto [schema, table] = GenericMigrator::CurrentSchema(stmt, stmt.Table);
    // information_schema.statistics holds one row per indexed column, so a multi-column index
    // counts more than once; any positive count means present.
    count = Count(DB.RawRow(
        "SELECT count(*) FROM information_schema.statistics WHERE table_schema = ? AND table_name = ? AND index_name = ?",
        {schema, table, n}));
    return Ok();
  });
  return count > 0;
}

// Produces one Expr per option. An explicit expression is used verbatim; otherwise the field's
// column is used, with an optional prefix length, so Length 10 gives "?(10)" bound to the column.
// Collation and sort order are appended as raw text. The statement is not read.
std::vector<Arg> GenericMigrator::BuildIndexOptions(const std::vector<IndexOption>& opts, const Statement&) {
  std::vector<Arg> out;
  for (const auto& o : opts) {
    // The column goes in as a reference, so its quoting is checked with the
    // statement's other names.
    Expr e{o.Expression, {}};
    if (o.Expression.empty()) {
      e.SQL = "?";
      e.Vars.emplace_back(ColumnRef{o.field->DBName, ""});
      if (o.Length > 0) e.SQL += "(" + std::to_string(o.Length) + ")";
    }
    if (!o.Collate.empty()) e.SQL += " COLLATE " + o.Collate;
    if (!o.Sort.empty()) e.SQL += " " + o.Sort;
    out.emplace_back(std::move(e));
  }
  return out;
}

// Requires a model on the statement. Each non-ignored column adds "? ?," with its name and full
// type, so every piece ends in a comma. A PRIMARY KEY clause follows unless some column's own type
// text already contains PRIMARY KEY, in any case, or the model has no key fields.
void GenericMigrator::WriteColumnsAndKey(const Statement& stmt, std::string& sql, Args& args) {
  bool has_primary_in_type = false;
  for (const auto& dbname : stmt.Schema->DBNames) {
    Field* f = stmt.Schema->FieldByDBName(dbname);
    if (f->IgnoreMigration) continue;
    sql += "? ?,";
    args.emplace_back(ColumnRef{dbname, ""});
    args.emplace_back(DB.Migrator()->FullDataTypeOf(*f));
    if (!has_primary_in_type)
      has_primary_in_type = text::Contains(text::Upper(GenericMigrator::DataTypeOf(*f)), "PRIMARY KEY");
  }
  if (has_primary_in_type || stmt.Schema->PrimaryFields.empty()) return;
  // Only fields tagged as the key: a key by the naming rule alone gets none.
  List keys;
  for (Field* f : stmt.Schema->PrimaryFields)
    if (text::Contains(f->Tag, "primaryKey")) keys.Items.emplace_back(ColumnRef{f->DBName, ""});
  if (keys.Items.empty()) return;
  // The key list follows "PRIMARY KEY " rather than "(", so it is written in parentheses.
  sql += "PRIMARY KEY ?,";
  args.emplace_back(std::move(keys));
}

void GenericMigrator::WriteConstraints(const Statement& stmt, std::string& sql, Args& args) {
  // Foreign keys are written only when neither handle flag turns them off, and keys of ignored
  // fields are skipped; unique and check constraints are always written. Each clause ends in a
  // comma and appends its values in marker order.
  if (!DB.DisableForeignKeyConstraintWhenMigrating() && !DB.IgnoreRelationshipsWhenMigrating()) {
    for (const auto& fk : stmt.Schema->ForeignKeys) {
      if (fk.field && fk.field->IgnoreMigration) continue;
      GuessedConstraint g;
      g.foreign_key = &fk;
      auto [clause, vals] = g.Build();
      sql += clause + ",";
      for (auto& v : vals) args.push_back(std::move(v));
    }
  }
  for (const auto& u : stmt.Schema->ParseUniqueConstraints()) {
    sql += "CONSTRAINT ? UNIQUE (?),";
    args.emplace_back(ColumnRef{u.Name, ""});
    args.emplace_back(ColumnRef{u.field->DBName, ""});
  }
  for (const auto& c : stmt.Schema->ParseCheckConstraints()) {
    sql += "CONSTRAINT ? CHECK (?),";
    args.emplace_back(ColumnRef{c.Name, ""});
    args.emplace_back(Expr{c.Constraint, {}});
  }
}

// Reads through query and writes through exec. Missing foreign keys, checks and indexes are
// created in that order, and the first failure stops the rest. Unique constraints are not created
// here.
Status GenericMigrator::CreateMissingConstraintsAndIndexes(const ModelValue& value, const Statement& stmt,
                                                           Migrator& query, Migrator& exec) {
  if (!DB.DisableForeignKeyConstraintWhenMigrating() && !DB.IgnoreRelationshipsWhenMigrating()) {
    for (const auto& fk : stmt.Schema->ForeignKeys) {
      if (fk.field && fk.field->IgnoreMigration) continue;
      if (!query.HasConstraint(value, fk.Name))
        if (auto s = exec.CreateConstraint(value, fk.Name); !s) return s;
    }
  }
  for (const auto& c : stmt.Schema->ParseCheckConstraints())
    if (!query.HasConstraint(value, c.Name))
      if (auto s = exec.CreateConstraint(value, c.Name); !s) return s;
  for (const auto& idx : stmt.Schema->ParseIndexes())
    if (!query.HasIndex(value, idx.Name))
      if (auto s = exec.CreateIndex(value, idx.Name); !s) return s;
  return Ok();
}

Status GenericMigrator::AutoMigrate(const Models& values) {
  // Models come in foreign-key order, so referenced tables are created first. Each model gets a
  // fresh pair of sessions. A missing table is created whole and nothing else is done for it. The
  // first failure returns at once and leaves earlier models migrated.
  for (const auto& value : DB.ReorderModels(values, true)) {
    auto [query, exec] = GetQueryAndExecTx();
    if (!query.Migrator()->HasTable(value)) {
      if (auto st = exec.Migrator()->CreateTable({value}); !st) return st;
      continue;
    }
    auto st = RunWithValue(value, [&, &query = query, &exec = exec](Statement& stmt) -> Status {
      if (stmt.Schema == nullptr) return Fail("failed to get schema");
      // Column types are read once per model and matched to fields by exact column name. A field
      // with no column is added and the rest are migrated; ignored fields are passed on too, and
      // AddColumn and MigrateColumn skip them.
      auto columns = query.Migrator()->ColumnTypes(value);
      if (!columns) return tl::unexpected(columns.error());
      auto em = exec.Migrator();
      auto qm = query.Migrator();
      for (const auto& dbname : stmt.Schema->DBNames) {
        Field* f = stmt.Schema->FieldByDBName(dbname);
        auto it = std::find_if(columns->begin(), columns->end(), [&](const ColumnType& c) { return c.Name() == dbname; });
        Status s = it == columns->end() ? em->AddColumn(value, dbname) : em->MigrateColumn(value, *f, *it);
        if (!s) return s;
      }
      return CreateMissingConstraintsAndIndexes(value, stmt, *qm, *em);
    });
    if (!st) return st;
  }
  return Ok();
}

}  // namespace plomb::orm
