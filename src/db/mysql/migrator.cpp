// Column definitions, table creation with comments, table removal and the
// inspection queries of the MySQL migrator.

#include "db/mysql/migrator.h"

#include <algorithm>
#include <charconv>

#include "platform/orm/text.h"

namespace plomb::db::mysql {

using orm::Arg;
using orm::Args;
using orm::ColumnRef;
using orm::Expr;
using orm::List;
using orm::ModelValue;
using orm::Statement;
using orm::TableRef;

// The generic base is handed the address of this migrator's own Dialector member, which is
// initialized only after the base, so the base sees the copy that carries the wanted character set
// and collation.
Migrator::Migrator(orm::Handle handle, mysql::Dialector dialect)
    : GenericMigrator(std::move(handle), &Dialector, false), Dialector(std::move(dialect)) {}

std::string trimSingleQuotes(std::string_view s) { return orm::text::TrimSingleQuotes(s); }

// Needs a non-null stmt.Schema. For each migrated field, the first tag part "type:NAME" whose NAME
// is in the enum info with at least three entries sets DataType to "enum" followed by the second
// entry. For example, the tag "column:state;type:status" looks up "status".
void replaceMySQLEnumType(const orm::EnumInfo& info, Statement& stmt) {
  for (const auto& dbname : stmt.Schema->DBNames) {
    orm::Field* f = stmt.Schema->FieldByDBName(dbname);
    if (f == nullptr || f->IgnoreMigration) continue;
    for (const auto& part : orm::text::Split(f->Tag, ';')) {
      if (!part.starts_with("type:")) continue;
      auto it = info.find(part.substr(5));
      if (it != info.end() && it->second.size() >= 3) {
        f->DataType = "enum" + it->second[1];
        break;
      }
    }
  }
}

std::string UnquoteColumnDefault(std::string s) {
  for (;;) {
    // A closing quote with a backslash before it is escaped, so that value is left as it is.
    bool quoted = s.size() >= 3 && s.front() == '\'' && s.back() == '\'' && s[s.size() - 2] != '\\';
    // Each pass strips one pair of quotes: "'''a'''" becomes "''a''", then "'a'", then "a". A bare
    // "''" becomes the empty string.
    if (!quoted && s != "''") return s;
    s = s.substr(1, s.size() - 2);
  }
}

// A doubled quote inside the literal stands for one quote. A lone quote inside means two literals
// or a malformed one, so the result is none. An escape the switch does not list keeps only its
// character, so '\q' gives "q".
std::optional<std::string> ReadStringLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return std::nullopt;
  std::string out;
  const size_t end = s.size() - 1;
  for (size_t i = 1; i < end; ++i) {
    const char c = s[i];
    if (c == '\'') {
      if (i + 1 >= end || s[i + 1] != '\'') return std::nullopt;
      out.push_back('\'');
      ++i;
    } else if (c == '\\') {
      // A backslash just before the closing quote escapes that quote, which leaves the literal
      // with no end.
      if (i + 1 >= end) return std::nullopt;
      const char e = s[++i];
      switch (e) {
        case '0': out.push_back('\0'); break;
        case 'b': out.push_back('\b'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'Z': out.push_back('\x1a'); break;
        // Kept with their backslash, as the server keeps them.
        case '%':
        case '_': out.push_back('\\'); out.push_back(e); break;
        default: out.push_back(e);
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Writes the trimmed comment back into field.Comment as well as into the SQL. MigrateColumn
// therefore calls this on a copy of its field.
orm::Expr Migrator::FullDataTypeOf(orm::Field& field) {
  Expr e = GenericMigrator::FullDataTypeOf(field);
  if (field.HasSetting("COMMENT")) {
    field.Comment = trimSingleQuotes(field.Setting("COMMENT"));
    e.SQL += " COMMENT " + Dialector.Literal(field.Comment);
  }
  return e;
}

// Models are taken in ReorderModels order, each on a fresh session. Enum types are substituted
// before any column is written.
Status Migrator::createTable(const orm::Models& values) {
  for (const auto& value : DB.ReorderModels(values, false)) {
    auto enums = getEnumInfo(value);
    orm::Handle tx = DB.Session();
    auto st = RunWithValue(value, [&](Statement& stmt) -> Status {
      if (stmt.Schema == nullptr) return Fail("failed to get schema");
      if (enums) replaceMySQLEnumType(*enums, stmt);
      auto txm = tx.Migrator();
      std::string sql = "CREATE TABLE ? (";
      Args args{CurrentTable(stmt)};
      WriteColumnsAndKey(stmt, sql, args);
      std::vector<std::string> after;
      for (const auto& idx : stmt.Schema->ParseIndexes()) {
        // These indexes are left out of CREATE TABLE and created one by one after it succeeds.
        if (CreateIndexAfterCreateTable) {
          after.push_back(idx.Name);
          continue;
        }
        if (!idx.Class.empty()) sql += idx.Class + " ";
        sql += "INDEX ? ?";
        args.emplace_back(ColumnRef{idx.Name, ""});
        auto opts = txm->BuildIndexOptions(idx.Fields, stmt);
        args.emplace_back(List{std::move(opts)});
        // The comment goes in as a literal argument: a "?" in it is text.
        if (!idx.Comment.empty()) {
          sql += " COMMENT ?";
          args.emplace_back(Expr{Dialector.Literal(trimSingleQuotes(idx.Comment)), {}});
        }
        if (!idx.Option.empty()) sql += " " + idx.Option;
        if (!idx.Type.empty()) sql += " USING " + idx.Type;
        sql += ",";
      }
      WriteConstraints(stmt, sql, args);
      // Removes the trailing comma that the last index clause or item leaves, so the list closes
      // cleanly.
      if (sql.back() == ',') sql.pop_back();
      sql += ")";
      // A configured TableOptions replaces the default character set and collation entirely; the
      // two are not merged.
      sql += DB.TableOptions ? " " + *DB.TableOptions : std::string(" CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
      Status result = tx.Exec(sql, std::move(args));
      // Stops at the first failure, and makes no attempt if CREATE TABLE itself failed.
      for (const auto& name : after) {
        if (!result) break;
        result = txm->CreateIndex(value, name);
      }
      return result;
    });
    if (!st) return st;
  }
  return Ok();
}

// Every table is created first. A second pass then sets table comments, skipping models that have
// an empty comment or no schema.
Status Migrator::CreateTable(const orm::Models& values) {
  if (auto st = createTable(values); !st) return st;
  for (const auto& value : DB.ReorderModels(values, false)) {
    std::string comment = getTableComment(value);
    if (comment.empty()) continue;
    auto st = RunWithValue(value, [&](Statement& stmt) -> Status {
      if (stmt.Schema == nullptr) return Ok();
      std::vector<sql::Value> one{sql::Value(comment)};
      // The comment is rendered by Explain into literal SQL text instead of being bound as an
      // argument, the same way index comments are.
      return DB.Exec("ALTER TABLE ? COMMENT ?", {CurrentTable(stmt), Expr{Dialector.Explain("?", one), {}}});
    });
    if (!st) return st;
  }
  return Ok();
}

// FOREIGN_KEY_CHECKS is a per-session setting, so everything runs on one connection. The result of
// turning the checks off is ignored.
Status Migrator::DropTable(const orm::Models& values) {
  auto ordered = DB.ReorderModels(values, false);
  return DB.Connection([&](orm::Handle& tx) -> Status {
    (void)tx.Exec("SET FOREIGN_KEY_CHECKS = 0;");
    Status dropped = Ok();
    // Walks the order backwards (with three models, i is 2, then 1, then 0) and stops after the
    // first failed drop.
    for (size_t i = ordered.size(); i-- > 0 && dropped;) {
      dropped = tx.RunWithValue(ordered[i], [&](Statement& stmt) -> Status {
        return tx.Exec("DROP TABLE IF EXISTS ? CASCADE", {tx.CurrentTable(stmt)});
      });
    }
    // The checks are a session setting: a connection must never go back to
    // the pool with them off, whatever failed.
    Status restored = tx.Exec("SET FOREIGN_KEY_CHECKS = 1;");
    if (!restored) tx.DiscardConnection();
    if (!dropped) return dropped;
    return restored;
  });
}

// LIKE base% picks schemas that start with the base name. An exact match sorts first, then the
// rest in name order. With base "app", the schema "app" wins over "app_x". Returns empty on an
// error or when no row comes back.
std::string Migrator::CurrentDatabase() {
  std::string base = GenericMigrator::CurrentDatabase();
  auto r = DB.RawRow(kCurrentDatabaseQuery, {base + "%", base});
  if (!r || !*r) return "";
  return (*r)->Text(0);
}

std::pair<std::string, std::string> Migrator::CurrentSchema(const Statement&, const std::string& table) {
  auto parts = orm::text::Split(table, '.');
  // Only a two-part "schema.table" is split. Any other name, a three-part one included, is used
  // whole as the table in the current database.
  if (parts.size() == 2) return {parts[0], parts[1]};
  return {CurrentDatabase(), table};
}

Result<std::vector<std::string>> Migrator::GetTables() {
  auto rows = DB.Raw(kTablesQuery, {CurrentDatabase()});
  if (!rows) return tl::unexpected(rows.error());
  std::vector<std::string> out;
  for (const auto& r : rows->rows) out.push_back(r.Text(0));
  return out;
}

Status Migrator::ReadColumns(const Statement&, const std::string& schema, const std::string& table,
                             std::vector<orm::ColumnType>& out) {
  // A one-row select supplies the driver's column names and types. It also fails early, with the
  // driver's error, when the table cannot be read.
  auto probe = DB.Session().Table(table).Limit(1).Rows();
  if (!probe) return tl::unexpected(probe.error());
  std::string q(kColumnQueryHead);
  // With precision enabled the query returns a twelfth column, datetime_precision, which is read
  // further down at index 11.
  if (!Dialector.config.DisableDatetimePrecision) q += kColumnQueryPrecision;
  q += kColumnQueryTail;
  auto rows = DB.Table(table).Raw(q, {schema, table});
  if (!rows) return tl::unexpected(rows.error());
  const bool mariadb = orm::text::Contains(Dialector.config.ServerVersion, "MariaDB");
  for (const auto& r : rows->rows) {
    orm::ColumnType c;
    c.name = r.Text(0);
    if (r.IsNull(1)) {
      // No default.
    } else if (!mariadb) {
      // A default with no quotes left, such as a number or a function, passes through unchanged.
      c.default_value = UnquoteColumnDefault(r.Text(1));
    } else if (auto text = ReadStringLiteral(r.Text(1))) {
      // MariaDB reports a text default as its literal: compared as the text
      // it stands for, so a quote or a backslash in it is no difference.
      c.default_value = std::move(*text);
    } else {
      // Not a single literal, for example current_timestamp(), so the text is kept exactly as
      // reported.
      c.default_value = r.Text(1);
    }
    auto nullable = r.Bool(2);
    if (!nullable) return tl::unexpected(nullable.error());
    c.nullable = *nullable;
    c.data_type = r.Text(3);
    c.length = orm::OptionalInt(r, 4);
    c.column_type = r.Text(5);
    const std::string& key = r.Text(6);
    // Any other key, such as MUL, sets neither flag.
    c.primary_key = key == "PRI";
    c.unique = key == "UNI";
    if (orm::text::Contains(r.Text(7), "auto_increment")) c.auto_increment = true;
    c.comment = r.Text(8);
    c.decimal_size = orm::OptionalInt(r, 9);
    c.scale = orm::OptionalInt(r, 10);
    // The bare word NULL, not the text 'NULL'.
    if (Dialector.config.DontSupportNullAsDefaultValue && !r.IsNull(1) && r.Text(1) == "NULL") c.default_value.reset();
    // For a datetime column numeric_precision is null and datetime_precision is set. A precision
    // of 6 therefore becomes decimal_size 6.
    if (r.size() > 11 && !r.IsNull(11)) c.decimal_size = orm::OptionalInt(r, 11);
    for (size_t i = 0; i < probe->columns.size(); ++i) {
      // Matched by exact name, while the rest of this migrator matches column names in any letter
      // case.
      if (probe->columns[i] == *c.name) {
        c.driver_name = probe->columns[i];
        if (i < probe->types.size()) c.driver_type = probe->types[i];
        break;
      }
    }
    out.push_back(std::move(c));
  }
  return Ok();
}

Result<std::vector<orm::ColumnType>> Migrator::ColumnTypes(const ModelValue& value) {
  std::vector<orm::ColumnType> out;
  auto st = RunWithValue(value, [&](Statement& stmt) -> Status {
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    return ReadColumns(stmt, schema, table, out);
  });
  if (!st) return tl::unexpected(st.error());
  return out;
}

Result<mysql::TableDetail> Migrator::TableDetail(const ModelValue& value) {
  mysql::TableDetail detail;
  auto st = RunWithValue(value, [&](Statement& stmt) -> Status {
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    if (auto s = ReadColumns(stmt, schema, table, detail.Columns); !s) return s;
    // The character set is the collation name up to its first underscore, so utf8mb4_bin gives
    // utf8mb4. A missing row is an error and not an empty detail.
    auto row = DB.Table(table).RawRow(kCharSetQuery, {schema, table});
    if (!row) return tl::unexpected(row.error());
    if (!*row) return Fail("table character set query result is nil");
    if (!(*row)->IsNull(0)) detail.CollationName = (*row)->Text(0);
    if (!(*row)->IsNull(1)) detail.CharSetName = (*row)->Text(1);
    return Ok();
  });
  if (!st) return tl::unexpected(st.error());
  return detail;
}

Result<std::vector<orm::IndexInfo>> Migrator::GetIndexes(const ModelValue& value) {
  std::vector<orm::IndexInfo> out;
  auto st = RunWithValue(value, [&](Statement& stmt) -> Status {
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    auto rows = DB.Table(table).Raw(kIndexQuery, {schema, table});
    if (!rows) return tl::unexpected(rows.error());
    std::vector<Index> list;
    for (const auto& r : rows->rows) {
      auto nu = r.Int(3);
      if (!nu) return tl::unexpected(nu.error());
      list.push_back(Index{r.Text(0), r.Text(1), r.Text(2), static_cast<int32_t>(*nu)});
    }
    // Grouped by name, names in order of first appearance.
    for (const auto& row : list) {
      auto it = std::find_if(out.begin(), out.end(), [&](const orm::IndexInfo& i) { return i.name == row.IndexName; });
      if (it == out.end()) {
        // "PRIMARY" marks the primary key, and NON_UNIQUE 0 marks a unique index.
        out.push_back(orm::IndexInfo{row.TableName, row.IndexName, {row.ColumnName}, row.IndexName == "PRIMARY",
                                     row.NonUnique == 0});
      } else {
        it->columns.push_back(row.ColumnName);
      }
    }
    return Ok();
  });
  if (!st) return tl::unexpected(st.error());
  return out;
}

Result<orm::TableInfo> Migrator::TableType(const ModelValue& value) {
  orm::TableInfo info;
  auto st = RunWithValue(value, [&](Statement& stmt) -> Status {
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    auto row = DB.Table(table).RawRow(kTableTypeQuery, {schema, table});
    if (!row) return tl::unexpected(row.error());
    if (!*row) return Fail("table type query result is nil");
    info.schema = (*row)->Text(0);
    info.name = (*row)->Text(1);
    info.type = (*row)->Text(2);
    if (!(*row)->IsNull(3)) info.comment = (*row)->Text(3);
    return Ok();
  });
  if (!st) return tl::unexpected(st.error());
  return info;
}

std::vector<std::string> Migrator::GetTypeAliases(const std::string& type) { return TypeAliases(type); }

Result<std::tuple<bool, int, int, int>> Migrator::TiDBVersion() {
  // A server version text such as "a-TiDB-v1.2.3" splits into three parts with "TiDB" second. That
  // text yields true, 1, 2, 3. Any other version text yields false and zeros, with no error.
  auto parts = orm::text::Split(Dialector.config.ServerVersion, '-');
  if (parts.size() < 3 || parts[1] != "TiDB") return std::tuple<bool, int, int, int>{false, 0, 0, 0};
  std::string v = parts[2];
  if (v.starts_with("v")) v.erase(0, 1);
  auto nums = orm::text::Split(v, '.');
  static constexpr const char* kWhat[3] = {"major", "minor", "patch"};
  int out[3] = {0, 0, 0};
  // Only the first three dot-separated numbers are read and any further ones are ignored. "v1.2"
  // fails on its patch number, and "1.2x.3" fails on its minor number because the parse must
  // consume the whole part.
  for (int i = 0; i < 3; ++i) {
    // A version without a part fails on that part, filled with nothing.
    std::string part = i < static_cast<int>(nums.size()) ? nums[static_cast<size_t>(i)] : "";
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc() || p != part.data() + part.size() || part.empty())
      return Failf("failed to parse the version of TiDB, the {} version is: {}", kWhat[i], part);
  }
  return std::tuple<bool, int, int, int>{true, out[0], out[1], out[2]};
}

}  // namespace plomb::db::mysql
