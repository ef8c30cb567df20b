// The changing half of the KingbaseES migrator: tables with their enum
// types and comments, columns (type changes through a USING cast, the switch
// between plain and sequence-backed auto-increment, nullability, defaults),
// indexes and the sequences behind auto-increment columns.

#include <algorithm>
#include <map>

#include "db/kingbase/migrator.h"
#include "platform/orm/text.h"

namespace plomb::db::kingbase {

using orm::Arg;
using orm::Args;
using orm::ColumnRef;
using orm::Expr;
using orm::List;
using orm::ModelValue;
using orm::Statement;
using orm::TableRef;

namespace {

// Strips one pair of single quotes only when the text has at least two characters and both starts
// and ends with one: 'hi' gives hi, '' gives the empty text, and a lone ' stays; quotes inside are
// left as they are.
std::string TrimOnePairOfQuotes(const std::string& s) {
  if (s.size() > 1 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  return s;
}

// The text a field's comment is stored as. Every step writes and compares
// this one text, so a comment written once is never written again.
std::string CommentText(const orm::Field& f) { return TrimOnePairOfQuotes(f.Comment); }

// A column that is not migrated does not exist, so neither does its comment.
bool HasStoredComment(const orm::Field& f) { return !f.IgnoreMigration && !f.Comment.empty(); }

// The type a USING cast converts to: the target without its length or
// precision. An explicit cast to varchar(4) cuts longer values; the server's
// own conversion from varchar to varchar(4), which follows the cast, refuses
// them (22001) instead.
std::string CastTypeOf(std::string_view type) {
  // Walks the type once and keeps only characters outside parentheses. Depth counts nesting, so a
  // nested group is dropped whole, and double quotes switch off paren handling so a quoted type
  // name keeps its brackets. For example, varchar(4) gives varchar, numeric(10, 2)[] gives
  // numeric[], and char(3) gives bpchar.
  std::string base;
  bool quoted = false, cut = false;
  int depth = 0;
  for (char c : type) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '(') {
      ++depth;
      cut = true;
      continue;
    }
    if (!quoted && c == ')' && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) base.push_back(c);
  }
  // Nothing was cut, so the type comes back unchanged; a bare char or bit is never renamed,
  // because it already is the one-character or one-bit type the target names.
  if (!cut) return std::string(type);
  std::string suffix;  // array brackets
  // Array brackets survive the cut because they sit outside the parentheses. They are split off
  // here so that trimming and the renaming below see only the base word, then they are appended
  // again.
  if (size_t p = base.find('['); p != std::string::npos) {
    suffix = base.substr(p);
    base.resize(p);
  }
  // Trim removes the blank left where a length stood, so numeric (10,2) becomes numeric.
  base = std::string(orm::text::Trim(base));
  // Without a length these mean one character or one bit.
  const std::string lower = orm::text::Lower(base);
  if (lower == "char" || lower == "character" || lower == "nchar" || lower == "national character") base = "bpchar";
  if (lower == "bit") base = "varbit";
  return base + suffix;
}

// The width of an integer type word, and whether it is a serial one; a
// width of 0 for any other type.
struct IntegerType {
  int bits = 0;
  bool serial = false;
};

// Looks the word up trimmed and lower-cased, so ' INT8 ' gives 64 bits. Any other word, including
// integer[] or a word with a length, gives bits 0, which callers read as not an integer type.
IntegerType IntegerTypeOf(std::string_view type) {
  static const std::map<std::string, IntegerType, std::less<>> kTypes = {
      {"smallint", {16, false}},  {"int2", {16, false}},    {"integer", {32, false}},  {"int", {32, false}},
      {"int4", {32, false}},      {"bigint", {64, false}},  {"int8", {64, false}},     {"smallserial", {16, true}},
      {"serial2", {16, true}},    {"serial", {32, true}},   {"serial4", {32, true}},   {"bigserial", {64, true}},
      {"serial8", {64, true}},
  };
  auto it = kTypes.find(orm::text::Lower(orm::text::Trim(type)));
  return it == kTypes.end() ? IntegerType{} : it->second;
}

// Turns a width back into the canonical name: up to 16 bits the two-byte types, up to 32 the
// four-byte ones, anything wider the eight-byte ones. Bits 0 also lands in the first band.
std::string IntegerTypeName(IntegerType t) {
  if (t.bits <= 16) return t.serial ? "smallserial" : "smallint";
  if (t.bits <= 32) return t.serial ? "serial" : "integer";
  return t.serial ? "bigserial" : "bigint";
}

// Gives a word for a one-letter relation kind, as the PostgreSQL catalogue writes it, for
// CreateIndex's error text. r and p both read as table, and a letter not listed gives relation.
std::string RelationKind(std::string_view relkind) {
  if (relkind == "r" || relkind == "p") return "table";
  if (relkind == "S") return "sequence";
  if (relkind == "v") return "view";
  if (relkind == "m") return "materialized view";
  if (relkind == "f") return "foreign table";
  if (relkind == "c") return "composite type";
  return "relation";
}

// Maps only the three canonical serial names to the integer type their sequence and column use.
// Any other text, including serial4 or SERIAL, gives the empty text.
std::string SerialTypeOf(const std::string& type) {
  if (type == "serial") return "integer";
  if (type == "bigserial") return "bigint";
  if (type == "smallserial") return "smallint";
  return "";
}

// A text as it stands inside a single-quoted SQL literal.
std::string DoubleSingleQuotes(std::string_view s) {
  // Doubles every single quote and copies everything else, so it's_seq becomes it''s_seq and can
  // sit inside nextval('...').
  std::string out;
  for (char c : s) {
    if (c == '\'') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Returns false and creates nothing when there are no models or the first model gives no enum
// info; only the first model is consulted. Each entry with at least three elements becomes one
// type named by its key, with element 1 pasted verbatim after AS ENUM.
Result<bool> Migrator::createEnum(const orm::Models& values) {
  if (values.empty()) return false;
  auto info = getEnumInfo(values.front());
  if (!info) return false;
  for (const auto& [name, list] : *info) {
    if (list.size() < 3) continue;
    std::string quoted;
    if (auto s = dialector->QuoteTo(quoted, name); !s) return tl::unexpected(s.error());
    // The type is dropped and created anew on every call, so its labels follow the current list.
    // Its name goes through the same QuoteTo that Dialector::DataTypeOf uses, so columns refer to
    // it under the same spelling.
    if (auto s = DB.Exec("DROP TYPE IF EXISTS " + quoted + ";"); !s) return tl::unexpected(s.error());
    if (auto s = DB.Exec("CREATE TYPE " + quoted + " AS ENUM " + list[1] + ";"); !s) return tl::unexpected(s.error());
  }
  return true;
}

// Builds one CREATE TABLE per model in ReorderModels order, each through its own session handle
// whose migrator also creates any deferred indexes. A failure on one model stops the loop, and
// tables created before it remain.
Status Migrator::createTable(const orm::Models& values) {
  for (const auto& value : DB.ReorderModels(values, false)) {
    orm::Handle tx = DB.Session();
    auto st = RunWithValue(value, [&](Statement& stmt) -> Status {
      if (stmt.Schema == nullptr) return Fail("failed to get schema");
      auto txm = tx.Migrator();
      std::string sql = "CREATE TABLE ? (";
      Args args{CurrentTable(stmt)};
      WriteColumnsAndKey(stmt, sql, args);
      std::vector<std::string> after;
      for (const auto& idx : stmt.Schema->ParseIndexes()) {
        // With CreateIndexAfterCreateTable set, no index text goes inline; names are collected
        // instead, and each becomes its own CREATE INDEX once the table exists.
        if (CreateIndexAfterCreateTable) {
          after.push_back(idx.Name);
          continue;
        }
        if (!idx.Class.empty()) sql += idx.Class + " ";
        sql += "INDEX ? ?";
        args.emplace_back(ColumnRef{idx.Name, ""});
        args.emplace_back(List{txm->BuildIndexOptions(idx.Fields, stmt)});
        if (!idx.Comment.empty()) {
          sql += " COMMENT ?";
          args.emplace_back(Expr{dialector->Literal(idx.Comment), {}});
        }
        if (!idx.Option.empty()) sql += " " + idx.Option;
        sql += ",";
      }
      WriteConstraints(stmt, sql, args);
      // Drops one trailing comma, such as the one the last inline index leaves, so the list closes
      // without a separator.
      if (sql.back() == ',') sql.pop_back();
      sql += ")";
      // TableOptions is appended verbatim right after the closing parenthesis, with no space
      // added.
      if (DB.TableOptions) sql += *DB.TableOptions;
      Status result = tx.Exec(sql, std::move(args));
      // Indexes follow the table, the last registered first.
      for (auto it = after.rbegin(); it != after.rend() && result; ++it) result = txm->CreateIndex(value, *it);
      // result holds the first failure of the table statement or of any index, which stops the
      // loop.
      return result;
    });
    if (!st) return st;
  }
  return Ok();
}

// Order matters: enum types come first so column types naming them resolve, then the tables, then
// a separate pass that writes comments. Explain replaces $1 with the value's literal, so O'Brien
// becomes 'O''Brien', and a backslash switches to the E'...' form.
Status Migrator::CreateTable(const orm::Models& values) {
  if (auto e = createEnum(values); !e) return tl::unexpected(e.error());
  if (auto st = createTable(values); !st) return st;
  for (const auto& value : DB.ReorderModels(values, false)) {
    const std::string table_comment = getTableComment(value);
    auto st = RunWithValue(value, [&](Statement& stmt) -> Status {
      if (stmt.Schema == nullptr) return Ok();
      for (const auto& dbname : stmt.Schema->DBNames) {
        orm::Field* f = stmt.Schema->FieldByDBName(dbname);
        if (!HasStoredComment(*f)) continue;
        std::vector<sql::Value> one{sql::Value(CommentText(*f))};
        if (auto s = DB.Exec("COMMENT ON COLUMN ?.? IS ?",
                             {CurrentTable(stmt), ColumnRef{dbname, ""}, Expr{dialector->Explain("$1", one), {}}});
            !s)
          return s;
      }
      if (!table_comment.empty()) {
        // The table comment gets the same one-pair quote trimming as column comments, so 'Orders'
        // is stored as Orders.
        std::vector<sql::Value> one{sql::Value(TrimOnePairOfQuotes(table_comment))};
        return DB.Exec("COMMENT ON TABLE ? IS ?", {CurrentTable(stmt), Expr{dialector->Explain("$1", one), {}}});
      }
      return Ok();
    });
    if (!st) return st;
  }
  return Ok();
}

// All drops share one session handle and run in reverse of the creation order. CASCADE also
// removes objects that depend on each table, and the first failure stops the remaining drops.
Status Migrator::DropTable(const orm::Models& values) {
  auto ordered = DB.ReorderModels(values, false);
  orm::Handle tx = DB.Session();
  for (size_t i = ordered.size(); i-- > 0;) {
    auto st = RunWithValue(ordered[i], [&](Statement& stmt) -> Status {
      return tx.Exec("DROP TABLE IF EXISTS ? CASCADE", {CurrentTable(stmt)});
    });
    if (!st) return st;
  }
  return Ok();
}

Status Migrator::AddColumn(const ModelValue& value, const std::string& name) {
  if (auto st = GenericMigrator::AddColumn(value, name); !st) return st;
  // resetPreparedStmts follows each successful change to a table's shape here and in AlterColumn,
  // DropColumn and RenameColumn.
  resetPreparedStmts();
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    if (stmt.Schema == nullptr) return Ok();
    orm::Field* f = stmt.Schema->LookUpField(name);
    if (f == nullptr || f->IgnoreMigration) return Ok();
    // The new column is unique at once, not from the next run on, when
    // duplicates may already have gone in.
    if (f->Unique)
      if (auto s = DB.Migrator()->CreateConstraint(value, stmt.naming->UniqueName(stmt.Table, f->DBName)); !s) return s;
    if (!HasStoredComment(*f)) return Ok();
    std::vector<sql::Value> one{sql::Value(CommentText(*f))};
    return DB.Exec("COMMENT ON COLUMN ?.? IS ?",
                   {CurrentTable(stmt), ColumnRef{f->DBName, ""}, Expr{dialector->Explain("$1", one), {}}});
  });
}

// Primary-key fields skip the generic type migration. Every field, key or not, then has its stored
// comment compared, and the comment is written only when it differs.
Status Migrator::MigrateColumn(const ModelValue& value, orm::Field& field, const orm::ColumnType& column) {
  if (!field.PrimaryKey)
    if (auto st = GenericMigrator::MigrateColumn(value, field, column); !st) return st;
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    if (!HasStoredComment(field)) return Ok();
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    std::string description;
    // A missing row or a failed query leaves description empty, so any non-empty comment gets
    // written.
    if (auto rows = queryRaw(kCommentQuery, {schema, table, field.DBName, table, schema}); rows && !rows->rows.empty())
      description = rows->rows[0].Text(0);
    const std::string comment = CommentText(field);
    if (comment == description) return Ok();
    std::vector<sql::Value> one{sql::Value(comment)};
    return DB.Exec("COMMENT ON COLUMN ?.? IS ?",
                   {CurrentTable(stmt), ColumnRef{field.DBName, ""}, Expr{dialector->Explain("$1", one), {}}});
  });
}

// Brings one column in line with its field in three independent steps: type, nullability and
// default. Each step runs only when the catalogue shows a difference. A catalogue row not found by
// DBName is an error.
Status Migrator::AlterColumn(const ModelValue& value, const std::string& name) {
  auto st = RunWithValue(value, [&](Statement& stmt) -> Status {
    orm::Field* f = stmt.Schema ? stmt.Schema->LookUpField(name) : nullptr;
    if (f == nullptr) return Failf("failed to look up field with name: {}", name);
    auto columns = DB.Migrator()->ColumnTypes(value);
    const orm::ColumnType* column = nullptr;
    if (columns)
      for (const auto& c : *columns)
        if (c.Name() == f->DBName) column = &c;
    if (column == nullptr) return Failf("failed to look up column with name: {}", f->DBName);

    const std::string field_type = GenericMigrator::DataTypeOf(*f);
    const std::string db_type = column->DatabaseTypeName();
    // The catalogue names a type without quotes ("MoodType", not "\"MoodType\"").
    bool same = orm::text::Lower(db_type) == orm::text::Lower(UnquotedIdentifier(field_type));
    for (const auto& alias : TypeAliases(db_type))
      if (field_type.starts_with(alias)) same = true;
    if (!same) {
      // An integer column keeps its width: a narrower type would fail on the
      // larger values, or take today's and fail on tomorrow's.
      const IntegerType want = IntegerTypeOf(field_type), have = IntegerTypeOf(db_type);
      const bool narrower = want.bits > 0 && have.bits > want.bits;
      // Example: a field typed integer on an int8 column gives want 32 and have 64, so narrower is
      // true and type becomes bigint, or bigserial for a serial field. A non-integer field type
      // has width 0 and is never narrower.
      const std::string type = narrower ? IntegerTypeName({have.bits, want.serial}) : field_type;
      const bool column_auto = column->auto_increment.value_or(false);
      const std::string serial = SerialTypeOf(type);
      Status s = Ok();
      // Both auto-increment: only the sequence type changes, and only when the column type differs
      // from serial's integer type. Field only: a sequence is created. Column only: the column
      // converts and loses its sequence. Neither: the plain type change runs, skipped when
      // narrower so the wider column stays.
      if (f->AutoIncrement && column_auto) {
        if (column->column_type.value_or("") != serial) s = UpdateSequence(DB, stmt, *f, serial);
      } else if (f->AutoIncrement) {
        s = CreateSequence(DB, stmt, *f, serial);
      } else if (column_auto) {
        s = DeleteSequence(DB, stmt, *f, Expr{type, {}});
      } else if (!narrower) {
        s = modifyColumn(stmt, *f, Expr{type, {}}, *column);
      }
      if (!s) return s;
    }
    const bool nullable = column->nullable.value_or(true);
    // Equality here means a mismatch. A nullable column with a NOT NULL field gets SET NOT NULL,
    // and a non-nullable column with a nullable field gets DROP NOT NULL; unknown nullability
    // counts as nullable.
    if (nullable == f->NotNull) {
      const char* text = f->NotNull ? "ALTER TABLE ? ALTER COLUMN ? SET NOT NULL" : "ALTER TABLE ? ALTER COLUMN ? DROP NOT NULL";
      if (auto s = DB.Exec(text, {CurrentTable(stmt), ColumnRef{f->DBName, ""}}); !s) return s;
    }
    // When the field's default is not an interface value, any column default counts as a change,
    // even if the texts match. Otherwise the texts are compared, with an absent column default
    // read as empty.
    const bool changed = (!f->DefaultValueInterface && column->default_value) ||
                         column->default_value.value_or("") != f->DefaultValue;
    if (!changed) return Ok();
    // A field with no default, or with a plain default written as (-), drops the column default.
    if (!f->HasDefaultValue || (!f->DefaultValueInterface && f->DefaultValue == "(-)"))
      return DB.Exec("ALTER TABLE ? ALTER COLUMN ? DROP DEFAULT", {CurrentTable(stmt), ColumnRef{f->DBName, ""}});
    // An interface default is inlined: Explain replaces the dialect's marker for variable 1 with
    // the value's literal text.
    if (f->DefaultValueInterface) {
      std::string marker;
      dialector->BindVarTo(marker, 1);
      std::vector<sql::Value> one{*f->DefaultValueInterface};
      return DB.Exec("ALTER TABLE ? ALTER COLUMN ? SET DEFAULT ?",
                     {CurrentTable(stmt), ColumnRef{f->DBName, ""}, Expr{dialector->Explain(marker, one), {}}});
    }
    // A field marked as having a default but with empty text leaves the column default as it is.
    if (f->DefaultValue.empty()) return Ok();
    return DB.Exec("ALTER TABLE ? ALTER COLUMN ? SET DEFAULT ?",
                   {CurrentTable(stmt), ColumnRef{f->DBName, ""}, Expr{f->DefaultValue, {}}});
  });
  if (st) resetPreparedStmts();
  return st;
}

Status Migrator::modifyColumn(const Statement& stmt, const orm::Field& field, const Expr& type,
                              const orm::ColumnType& column) {
  // The USING cast goes to the length-free form, then the server converts to the full type. For
  // varchar(4) this reads TYPE varchar(4) USING col::varchar, so over-long values are refused, not
  // cut.
  std::string sql = "ALTER TABLE ? ALTER COLUMN ? TYPE ? USING ?::?";
  if (type.SQL == "boolean") {
    const std::string db_type = column.DatabaseTypeName();
    // PostgreSQL casts only int to boolean, so smallint, bigint and numeric columns go through
    // ::int first, as in USING col::int::boolean.
    if (db_type == "int2" || db_type == "int8" || db_type == "numeric")
      sql = "ALTER TABLE ? ALTER COLUMN ? TYPE ? USING ?::int::?";
    // A default of the old type would have to be converted along with the column, so it is dropped
    // before the change to boolean and is not restored here.
    if (!column.default_value.value_or("").empty()) {
      if (auto s = DB.Exec("ALTER TABLE ? ALTER COLUMN ? DROP DEFAULT", {CurrentTable(stmt), ColumnRef{field.DBName, ""}});
          !s)
        return s;
    }
  }
  return DB.Exec(sql, {CurrentTable(stmt), ColumnRef{field.DBName, ""}, type, ColumnRef{field.DBName, ""},
                       Expr{CastTypeOf(type.SQL), {}}});
}

// Uses the statement's schema when it is held as plain text; otherwise asks the server for
// CURRENT_SCHEMA(), and an empty result is an error.
Result<std::string> Migrator::SchemaName(const Statement& stmt) {
  auto [schema, _] = CurrentSchema(stmt, stmt.Table);
  if (const auto* v = std::get_if<sql::Value>(&schema.v))
    if (const auto* s = std::get_if<std::string>(v)) return *s;
  auto rows = queryRaw("SELECT CURRENT_SCHEMA()", {});
  if (!rows) return tl::unexpected(rows.error());
  if (rows->rows.empty()) return Fail("current schema query result is nil");
  return rows->rows[0].Text(0);
}

// Makes a plain column sequence-backed with four statements on tx. It creates the sequence with
// the given integer type, points the column default at it, ties it to the column with OWNED BY,
// then moves it past existing values.
Status Migrator::CreateSequence(const orm::Handle& tx, const Statement& stmt, const orm::Field& field,
                                const std::string& type) {
  auto [_, table] = CurrentSchema(stmt, stmt.Table);
  auto schema = SchemaName(stmt);
  if (!schema) return tl::unexpected(schema.error());
  // Named as the server names the sequence of a serial column, qualified and
  // quoted so that any table name and schema work.
  auto quoted_schema = stmt.Quote(*schema);
  if (!quoted_schema) return tl::unexpected(quoted_schema.error());
  // For table orders and field id the name is orders_id_seq, then qualified by the quoted schema
  // from SchemaName.
  auto quoted_name = stmt.Quote(table + "_" + field.DBName + "_seq");
  if (!quoted_name) return tl::unexpected(quoted_name.error());
  const std::string sequence = *quoted_schema + "." + *quoted_name;
  // IF NOT EXISTS lets a rerun reuse a sequence already created under this name.
  if (auto s = tx.Exec("CREATE SEQUENCE IF NOT EXISTS ? AS ?", {Expr{sequence, {}}, Expr{type, {}}}); !s) return s;
  // The qualified name sits inside a single-quoted literal, so its single quotes are doubled
  // first.
  if (auto s = tx.Exec("ALTER TABLE ? ALTER COLUMN ? SET DEFAULT nextval('?')",
                       {CurrentTable(stmt), ColumnRef{field.DBName, ""}, Expr{DoubleSingleQuotes(sequence), {}}});
      !s)
    return s;
  if (auto s = tx.Exec("ALTER SEQUENCE ? OWNED BY ?.?", {Expr{sequence, {}}, CurrentTable(stmt), ColumnRef{field.DBName, ""}});
      !s)
    return s;
  // Rows already there keep their numbers: the sequence goes on after the
  // largest, or the next insert would collide with one of them.
  auto set = tx.Raw("SELECT setval(?, (SELECT GREATEST(COALESCE(MAX(?), 0) + 1, 1) FROM ?), false)",
                    {Expr{dialector->Literal(sequence), {}}, ColumnRef{field.DBName, ""}, CurrentTable(stmt)});
  // With MAX 41 the call is setval(seq, 42, false), so the next nextval returns 42. An empty table
  // gives COALESCE 0 and so 1, and a largest value of -5 gives GREATEST(-4, 1), also 1.
  if (!set) return tl::unexpected(set.error());
  return Ok();
}

// Reads the column's default through kSequenceQuery and takes the sequence name out of it; no row
// gives the empty name.
Result<std::string> Migrator::getColumnSequenceName(const orm::Handle& tx, const Statement& stmt,
                                                    const orm::Field& field) {
  auto [schema, table] = CurrentSchema(stmt, stmt.Table);
  auto row = tx.RawRow(kSequenceQuery, {table, field.DBName, schema});
  if (!row) return tl::unexpected(row.error());
  std::string name = *row ? (*row)->Text(0) : "";
  // The name stands in the default as a literal, its quotes doubled:
  // nextval('"it''s_id_seq"'::regclass) names "it's_id_seq".
  if (std::string_view d = name; d.starts_with("nextval("))
    if (auto literal = ReadStringLiteral(d.substr(8), nullptr)) return *literal;
  // Used when no literal could be read: strips the usual prefix and suffix as plain text, so
  // nextval('orders_id_seq'::regclass) gives orders_id_seq. A default of any other shape comes
  // back unchanged.
  if (name.starts_with("nextval('")) name.erase(0, 9);
  if (name.ends_with("'::regclass)")) name.resize(name.size() - 12);
  return name;
}

// The sequence and then the column are both altered to the same integer type text, such as bigint.
Status Migrator::UpdateSequence(const orm::Handle& tx, const Statement& stmt, const orm::Field& field,
                                const std::string& type) {
  auto name = getColumnSequenceName(tx, stmt, field);
  if (!name) return tl::unexpected(name.error());
  if (auto s = tx.Exec("ALTER SEQUENCE IF EXISTS ? AS ?", {Expr{*name, {}}, Expr{type, {}}}); !s) return s;
  return tx.Exec("ALTER TABLE ? ALTER COLUMN ? TYPE ?", {CurrentTable(stmt), ColumnRef{field.DBName, ""}, Expr{type, {}}});
}

// Order matters: the column default references the sequence, so the default is dropped before DROP
// SEQUENCE, which would otherwise refuse while that dependency exists.
Status Migrator::DeleteSequence(const orm::Handle& tx, const Statement& stmt, const orm::Field& field,
                                const Expr& column_type) {
  auto name = getColumnSequenceName(tx, stmt, field);
  if (!name) return tl::unexpected(name.error());
  if (auto s = tx.Exec("ALTER TABLE ? ALTER COLUMN ? TYPE ?", {CurrentTable(stmt), ColumnRef{field.DBName, ""}, column_type});
      !s)
    return s;
  if (auto s = tx.Exec("ALTER TABLE ? ALTER COLUMN ? DROP DEFAULT", {CurrentTable(stmt), ColumnRef{field.DBName, ""}}); !s)
    return s;
  return tx.Exec("DROP SEQUENCE IF EXISTS ?", {Expr{*name, {}}});
}

Status Migrator::DropColumn(const ModelValue& value, const std::string& name) {
  auto st = GenericMigrator::DropColumn(value, name);
  if (st) resetPreparedStmts();
  return st;
}

Status Migrator::RenameColumn(const ModelValue& value, const std::string& old_name, const std::string& new_name) {
  auto st = GenericMigrator::RenameColumn(value, old_name, new_name);
  if (st) resetPreparedStmts();
  return st;
}

// Each option becomes one expression: its Expression text as written, or a placeholder bound to
// the field's column, followed by COLLATE and sort. Collate C with Sort DESC gives ? COLLATE C
// DESC. The statement argument is not read.
std::vector<Arg> Migrator::BuildIndexOptions(const std::vector<orm::IndexOption>& opts, const Statement&) {
  std::vector<Arg> out;
  for (const auto& o : opts) {
    Expr e{o.Expression, {}};
    if (o.Expression.empty()) e = Expr{"?", {ColumnRef{o.field->DBName, ""}}};
    if (!o.Collate.empty()) e.SQL += " COLLATE " + o.Collate;
    if (!o.Sort.empty()) e.SQL += " " + o.Sort;
    out.emplace_back(std::move(e));
  }
  return out;
}

Status Migrator::CreateIndex(const ModelValue& value, const std::string& name) {
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    const orm::Index* idx = stmt.Schema ? stmt.Schema->LookIndex(name) : nullptr;
    if (idx == nullptr) return Failf("failed to create index with name {}", name);
    // IF NOT EXISTS skips quietly for any relation of that name; only this
    // table's own index may be skipped.
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    // Row 0 gives the relation kind and its owning table, with a null owner read as empty; no row
    // means the name is free.
    auto holder = queryRaw(kRelationQuery, {idx->Name, schema});
    if (!holder) return tl::unexpected(holder.error());
    if (!holder->rows.empty()) {
      const sql::Row& r = holder->rows[0];
      const std::string kind = r.Text(0), owner = r.IsNull(1) ? "" : r.Text(1);
      if (kind != "i" && kind != "I")
        return Failf("failed to create index {} on table {}: the name belongs to {} {}", idx->Name, table,
                     RelationKind(kind), idx->Name);
      // An index of this name on another table fails too, so only this table's own index reaches
      // IF NOT EXISTS and is skipped.
      if (owner != table)
        return Failf("failed to create index {} on table {}: the name belongs to an index of table {}", idx->Name,
                     table, owner);
    }
    std::string sql = "CREATE ";
    if (!idx->Class.empty()) sql += idx->Class + " ";
    sql += "INDEX ";
    // CONCURRENTLY belongs after INDEX, once; it is not an option at the end.
    const bool concurrently = orm::text::Upper(orm::text::Trim(idx->Option)) == "CONCURRENTLY";
    if (concurrently) sql += "CONCURRENTLY ";
    sql += "IF NOT EXISTS ? ON ?";
    // With a Type, the access method precedes the columns, so gin gives ON t USING gin(...).
    sql += idx->Type.empty() ? " ?" : " USING " + idx->Type + "(?)";
    if (!idx->Option.empty() && !concurrently) sql += " " + idx->Option;
    if (!idx->Where.empty()) sql += " WHERE " + idx->Where;
    return DB.Exec(sql, {ColumnRef{idx->Name, ""}, CurrentTable(stmt), List{BuildIndexOptions(idx->Fields, stmt)}});
  });
}

// Gives the schema only when it is held as plain text, else the empty text, which passes no schema
// to ColumnRef.
std::string Migrator::IndexSchema(const Statement& stmt) {
  auto [schema, _] = CurrentSchema(stmt, stmt.Table);
  if (const auto* v = std::get_if<sql::Value>(&schema.v))
    if (const auto* s = std::get_if<std::string>(v)) return *s;
  return "";
}

Status Migrator::RenameIndex(const ModelValue& value, const std::string& old_name, const std::string& new_name) {
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    // Only the old name carries the schema, since RENAME TO takes a bare name and the index stays
    // in its schema.
    return DB.Exec("ALTER INDEX ? RENAME TO ?", {ColumnRef{old_name, IndexSchema(stmt)}, ColumnRef{new_name, ""}});
  });
}

Status Migrator::DropIndex(const ModelValue& value, const std::string& name) {
  return RunWithValue(value, [&](Statement& stmt) -> Status {
    // A name the schema knows resolves to that index's stored Name; any other name is dropped as
    // given. Without IF EXISTS, an absent index returns the server's error.
    std::string n = name;
    if (stmt.Schema != nullptr)
      if (const orm::Index* idx = stmt.Schema->LookIndex(name)) n = idx->Name;
    return DB.Exec("DROP INDEX ?", {ColumnRef{n, IndexSchema(stmt)}});
  });
}

}  // namespace plomb::db::kingbase
