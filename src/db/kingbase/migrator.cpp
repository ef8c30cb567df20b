// The reading half of the KingbaseES migrator: schema, tables, columns,
// indexes and constraints as the catalogue holds them.

#include "db/kingbase/migrator.h"

#include <algorithm>

#include "platform/orm/text.h"

namespace plomb::db::kingbase {

using orm::Arg;
using orm::Args;
using orm::Expr;
using orm::ModelValue;
using orm::Statement;

Migrator::Migrator(orm::Handle handle, const kingbase::Dialector& dialect)
    : GenericMigrator(std::move(handle), &dialect, true) {}

// Returns the value with doubled quotes undone and, in E form, backslash escapes undone. For
// example, 'it''s'::text gives it's with rest "::text", and an unclosed literal gives none.
std::optional<std::string> ReadStringLiteral(std::string_view text, std::string_view* rest) {
  // Without standard strings the server writes E'...', where a backslash
  // escapes the next character.
  const bool escape = text.starts_with("E'") || text.starts_with("e'");
  // Only the E is dropped, so the quote check below applies to both forms alike.
  if (escape) text.remove_prefix(1);
  if (!text.starts_with('\'')) return std::nullopt;
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      // A doubled quote is one quote in the value, not the end of the literal.
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        out.push_back(c);
        ++i;
        continue;
      }
      if (rest != nullptr) *rest = text.substr(i + 1);
      return out;
    }
    if (escape && c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
      continue;
    }
    out.push_back(c);
  }
  return std::nullopt;  // never closed
}

std::string parseDefaultValueValue(std::string_view text) {
  // A literal, cast or not, is its value: 'it''s'::text is it's, and a "::"
  // inside the quotes belongs to the value.
  std::string_view rest;
  // The literal counts only when it is the whole text or followed directly by a cast; anything
  // else after it falls through to the plain trimming below.
  if (auto value = ReadStringLiteral(text, &rest); value && (rest.empty() || rest.starts_with("::"))) return *value;
  // A non-literal default is cut at its first "::" and stripped of outer quotes, so 42::integer
  // gives 42, while now() stays unchanged.
  if (size_t p = text.find("::"); p != std::string_view::npos) text = text.substr(0, p);
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  return std::string(text);
}

Result<sql::Rows> Migrator::queryRaw(std::string_view sql, Args args) {
  // Reading the catalogue works in dry run too; only changes are left out.
  if (DB.DryRun) {
    orm::Handle live = DB.Session();
    live.DryRun = false;
    return live.Raw(sql, std::move(args));
  }
  return DB.Raw(sql, std::move(args));
}

int64_t Migrator::Count(std::string_view sql, Args args) {
  auto rows = queryRaw(sql, std::move(args));
  // Any failure, an empty result or an unreadable first column gives 0, so the Has* methods answer
  // false on errors.
  if (!rows || rows->rows.empty()) return 0;
  auto n = rows->rows[0].Int(0);
  return n ? *n : 0;
}

std::string Migrator::CurrentDatabase() {
  auto rows = queryRaw("SELECT CURRENT_DATABASE()", {});
  // A failure gives an empty name rather than an error.
  if (!rows || rows->rows.empty()) return "";
  return rows->rows[0].Text(0);
}

// Three sources in turn. A table name "s.t" with exactly one dot binds "s" and gives "t".
// Otherwise a TableExpr like "sch"."tbl" is split on the quoted dot, and its leading quote is
// removed to give sch, with the table name kept as passed. Otherwise CURRENT_SCHEMA() is written
// into the SQL.
std::pair<Arg, std::string> Migrator::CurrentSchema(const Statement& stmt, const std::string& table) {
  if (table.find('.') != std::string::npos) {
    auto parts = orm::text::Split(table, '.');
    if (parts.size() == 2) return {Arg(parts[0]), parts[1]};
  }
  if (!stmt.TableExpr.empty()) {
    std::vector<std::string> parts;
    std::string_view e = stmt.TableExpr;
    for (size_t p; (p = e.find("\".\"")) != std::string_view::npos;) {
      parts.emplace_back(e.substr(0, p));
      e.remove_prefix(p + 3);
    }
    parts.emplace_back(e);
    if (parts.size() == 2) {
      std::string schema = parts[0];
      if (schema.starts_with('"')) schema.erase(0, 1);
      return {Arg(schema), table};
    }
  }
  // The schema here is an expression, not a bound value, so the server resolves it per connection.
  return {Arg(Expr{"CURRENT_SCHEMA()", {}}), table};
}

Result<std::vector<std::string>> Migrator::GetTables() {
  Statement stmt;
  stmt.dialect = dialector;
  // With an empty table name, the schema comes from this fresh statement or falls back to
  // CURRENT_SCHEMA().
  auto [schema, _] = CurrentSchema(stmt, "");
  // Only base tables are listed, so views are left out.
  auto rows = queryRaw("SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND table_type = ?",
                       {schema, "BASE TABLE"});
  if (!rows) return tl::unexpected(rows.error());
  std::vector<std::string> out;
  for (const auto& r : rows->rows) out.push_back(r.Text(0));
  return out;
}

bool Migrator::HasTable(const ModelValue& value) {
  int64_t n = 0;
  (void)RunWithValue(value, [&](Statement& stmt) -> Status {
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    n = Count("SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ? AND "
              "table_type = ?",
              {schema, table, "BASE TABLE"});
    return Ok();
  });
  return n > 0;
}

bool Migrator::HasColumn(const ModelValue& value, const std::string& name) {
  int64_t n = 0;
  (void)RunWithValue(value, [&](Statement& stmt) -> Status {
    std::string col = name;
    if (stmt.Schema != nullptr)
      if (orm::Field* f = stmt.Schema->LookUpField(name)) col = f->DBName;
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    n = Count("SELECT count(*) FROM INFORMATION_SCHEMA.columns WHERE table_schema = ? AND table_name = ? AND "
              "column_name = ?",
              {schema, table, col});
    return Ok();
  });
  return n > 0;
}

bool Migrator::HasIndex(const ModelValue& value, const std::string& name) {
  int64_t n = 0;
  (void)RunWithValue(value, [&](Statement& stmt) -> Status {
    std::string idx = name;
    // A model index name is mapped to the index's database name; an unknown name is searched as
    // given.
    if (stmt.Schema != nullptr)
      if (const orm::Index* i = stmt.Schema->LookIndex(name)) idx = i->Name;
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    n = Count("SELECT count(*) FROM pg_indexes WHERE tablename = ? AND indexname = ? AND schemaname = ?",
              {table, idx, schema});
    return Ok();
  });
  return n > 0;
}

bool Migrator::HasConstraint(const ModelValue& value, const std::string& name) {
  int64_t n = 0;
  (void)RunWithValue(value, [&](Statement& stmt) -> Status {
    // The constraint may belong to another table; owner names it, and its schema is the one
    // searched.
    auto [c, owner] = GuessConstraintInterfaceAndTable(stmt, name);
    std::string cname = c.found() ? c.Name() : name;
    auto [schema, table] = CurrentSchema(stmt, owner);
    n = Count("SELECT count(*) FROM INFORMATION_SCHEMA.table_constraints WHERE table_schema = ? AND table_name = ? "
              "AND constraint_name = ?",
              {schema, table, cname});
    return Ok();
  });
  return n > 0;
}

Result<sql::Rows> Migrator::GetRows(const Arg& schema, const std::string& table) {
  std::string name = table;
  // Only a bound text schema qualifies the name; with CURRENT_SCHEMA() the bare name resolves
  // through the search path.
  if (const auto* v = std::get_if<sql::Value>(&schema.v))
    if (const auto* s = std::get_if<std::string>(v)) name = *s + "." + table;
  return DB.Session().Table(name).Limit(1).Rows(QueryExecMode::kSimpleProtocol);
}

Result<std::vector<orm::ColumnType>> Migrator::ColumnTypes(const ModelValue& value) {
  std::vector<orm::ColumnType> out;
  auto st = RunWithValue(value, [&](Statement& stmt) -> Status {
    // The database name comes from the DB handle's own migrator.
    const std::string database = DB.Migrator()->CurrentDatabase();
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    auto rows = queryRaw(kColumnQuery, {database, schema, table});
    if (!rows) return tl::unexpected(rows.error());
    for (const auto& r : rows->rows) {
      orm::ColumnType c;
      c.primary_key = false;
      c.unique = false;
      c.name = r.Text(0);
      auto nullable = r.Bool(1);
      if (!nullable) return tl::unexpected(nullable.error());
      c.nullable = *nullable;
      c.data_type = r.Text(2);
      c.length = orm::OptionalInt(r, 3);
      c.decimal_size = orm::OptionalInt(r, 4);
      c.scale = orm::OptionalInt(r, 6);
      auto datetime_precision = orm::OptionalInt(r, 7);
      // A positive typlen gives a size in bits that overrides the character length; for example,
      // int4 has typlen 4, so length becomes 32. Variable-length types have typlen -1 and are
      // skipped.
      if (auto bits = orm::OptionalInt(r, 8); bits && *bits > 0) c.length = bits;
      if (!r.IsNull(9)) c.default_value = r.Text(9);
      if (!r.IsNull(10)) c.comment = r.Text(10);
      const std::string& d = c.default_value.value_or("");
      // A sequence whose name needs quotes ("Videos_id_seq") ends in seq"'.
      bool sequence = d.size() >= 9 && d.starts_with("nextval('") && d.size() >= 15 &&
                      (d.ends_with("seq'::regclass)") || d.ends_with("seq\"'::regclass)"));
      // A sequence default or an identity increment marks the column as auto-increment and clears
      // the default, so the sequence call is not taken for a literal value.
      if (sequence || (!r.IsNull(11) && !r.Text(11).empty())) {
        c.auto_increment = true;
        c.default_value.reset();
      }
      if (c.default_value) c.default_value = parseDefaultValueValue(*c.default_value);
      // A datetime precision replaces the numeric precision as decimal_size.
      if (datetime_precision) c.decimal_size = datetime_precision;
      out.push_back(std::move(c));
    }
    // A one-row sample supplies the client's name and type for each column, matched by exact name;
    // a column missing from the sample keeps empty driver fields.
    auto sample = GetRows(schema, table);
    if (!sample) return tl::unexpected(sample.error());
    for (auto& c : out) {
      for (size_t i = 0; i < sample->columns.size(); ++i) {
        if (sample->columns[i] != *c.name) continue;
        c.driver_name = sample->columns[i];
        if (i < sample->types.size()) c.driver_type = sample->types[i];
        break;
      }
    }
    auto find = [&out](const std::string& name) -> orm::ColumnType* {
      for (auto& c : out)
        if (c.name == name) return &c;
      return nullptr;
    };
    auto uniques = queryRaw("SELECT constraint_name" + std::string(kConstraintJoin) + " AND constraint_type = ?",
                            {database, schema, table, "UNIQUE"});
    if (!uniques) return tl::unexpected(uniques.error());
    std::map<std::string, int> columns_of;
    // The query yields one row per column of each UNIQUE constraint, so this counts the columns
    // each constraint covers.
    for (const auto& r : uniques->rows) ++columns_of[r.Text(0)];
    auto keys = queryRaw("SELECT c.column_name, constraint_name, constraint_type" + std::string(kConstraintJoin),
                         {database, schema, table});
    if (!keys) return tl::unexpected(keys.error());
    for (const auto& r : keys->rows) {
      orm::ColumnType* c = find(r.Text(0));
      if (c == nullptr) continue;
      if (r.Text(2) == "PRIMARY KEY") c->primary_key = true;
      // Only single-column unique constraints mark a column unique; UNIQUE(a, b) counts 2, so
      // neither a nor b is marked.
      if (r.Text(2) == "UNIQUE" && columns_of[r.Text(1)] == 1) c->unique = true;
    }
    auto formatted = queryRaw(kFormattedTypeQuery, {schema, table});
    if (!formatted) return tl::unexpected(formatted.error());
    for (const auto& r : formatted->rows) {
      orm::ColumnType* c = find(r.Text(0));
      if (c == nullptr) continue;
      c->column_type = r.Text(1);
      // Array types have udt names beginning with "_", such as _int4, and take the formatted name,
      // such as integer[], as their data type.
      if (c->data_type && c->data_type->starts_with("_")) c->data_type = r.Text(1);
    }
    return Ok();
  });
  if (!st) return tl::unexpected(st.error());
  return out;
}

Result<std::vector<orm::IndexInfo>> Migrator::GetIndexes(const ModelValue& value) {
  std::vector<orm::IndexInfo> out;
  auto st = RunWithValue(value, [&](Statement& stmt) -> Status {
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    // The query leaves out indexes that back a constraint (con.oid IS NULL), so primary keys and
    // unique constraints do not appear here.
    auto rows = queryRaw(kIndexQuery, {table, schema});
    if (!rows) return tl::unexpected(rows.error());
    std::vector<Index> list;
    for (const auto& r : rows->rows) {
      auto unique = r.Bool(2), primary = r.Bool(3);
      if (!unique) return tl::unexpected(unique.error());
      if (!primary) return tl::unexpected(primary.error());
      list.push_back(Index{r.Text(0), r.Text(4), r.Text(1), *unique, *primary});
    }
    // Rows come ordered by index name and then key position, so appending each row's column to the
    // first entry with that name keeps the index's column order.
    for (const auto& row : list) {
      auto it = std::find_if(out.begin(), out.end(), [&](const orm::IndexInfo& i) { return i.name == row.IndexName; });
      if (it == out.end()) {
        out.push_back(orm::IndexInfo{row.TableName, row.IndexName, {row.ColumnName}, row.Primary, row.NonUnique});
      } else {
        it->columns.push_back(row.ColumnName);
      }
    }
    return Ok();
  });
  if (!st) return tl::unexpected(st.error());
  return out;
}

std::vector<std::string> Migrator::GetTypeAliases(const std::string& type) { return TypeAliases(type); }

}  // namespace plomb::db::kingbase
