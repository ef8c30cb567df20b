/*
 * Turns declared fields and their tag text into the model descriptions migrators read.
 * ModelBuilder::Field parses each tag once into upper-cased settings and derives the column name,
 * type word, key, default and size. Build then settles the primary key and the fields behind
 * foreign keys. Model::Resolve is a separate pass that reads the raw tags again to collect
 * indexes, checks and unique constraints under a NamingStrategy. It redoes that work only when the
 * identifier limit changes. Generated names come from FormatName, which caps their length with a
 * hash suffix.
 */
#include "platform/orm/schema.h"

#include "platform/orm/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace plomb::orm {

namespace {

using text::Lower;
using text::Split;
using text::Trim;
using text::Upper;

// Trailing text is ignored and unparsable text gives 0, because from_chars leaves v untouched:
// "12px" gives 12, "abc" and "+5" give 0.
int Atoi(std::string_view s) {
  int v = 0;
  s = Trim(s);
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// A tag value counts as true unless it is empty or "false".
bool Truth(std::string_view v) { return !v.empty() && Lower(v) != "false"; }

// A 32-bit hash over the bytes, each one xored in and then multiplied. It only ends a shortened
// name, so it must be stable across runs but need not be unique.
uint32_t Fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

void ParseDefault(Field& f) {
  const std::string& d = f.DefaultValue;
  // Text with "(" but no "()" counts as a server expression and stays text only, as do "null" in
  // any case and empty text. For example, "nextval(x)" is skipped, while "now()" goes on to the
  // kind's parser.
  bool skip = (d.find('(') != std::string::npos && d.find("()") == std::string::npos) || Lower(d) == "null" || d.empty();
  if (!f.HasDefaultValue || skip) return;
  switch (f.FieldKind) {
    case Kind::kBool: {
      std::string l = Lower(Trim(d));
      // Any other word leaves DefaultValueInterface unset, so only the text default remains.
      if (l == "1" || l == "t" || l == "true") f.DefaultValueInterface = true;
      else if (l == "0" || l == "f" || l == "false") f.DefaultValueInterface = false;
      break;
    }
    case Kind::kInt:
    case Kind::kUint: {
      int64_t v = 0;
      auto t = Trim(d);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole trimmed text must be a number: "12" gives 12, while "12abc" and an out-of-range
      // value set nothing. Unsigned fields are parsed into int64_t as well.
      if (ec == std::errc() && p == t.data() + t.size()) f.DefaultValueInterface = v;
      break;
    }
    case Kind::kFloat: {
      double v = 0;
      auto t = Trim(d);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && p == t.data() + t.size()) f.DefaultValueInterface = v;
      break;
    }
    case Kind::kString: {
      std::string v = d;
      auto trim_all = [&v](char q) {
        size_t a = v.find_first_not_of(q);
        if (a == std::string::npos) {
          v.clear();
          return;
        }
        // Strips every leading and trailing quote of that kind: "''a''" gives "a", and "''" gives
        // empty.
        v = v.substr(a, v.find_last_not_of(q) - a + 1);
      };
      trim_all('\'');
      trim_all('"');
      // The text default is replaced too, so later SQL sees it without quotes.
      f.DefaultValue = v;
      f.DefaultValueInterface = v;
      break;
    }
    default:
      break;
  }
}

}  // namespace

std::string_view KindWord(Kind k) {
  switch (k) {
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kTime: return "time";
    case Kind::kBytes: return "bytes";
  }
  // Reached only by a value outside the enum.
  return "";
}

std::map<std::string, std::string> ParseTagSetting(std::string_view str, char sep) {
  std::map<std::string, std::string> settings;
  std::vector<std::string> names = Split(str, sep);
  for (size_t i = 0; i < names.size(); ++i) {
    size_t j = i;
    // "a\;b" keeps the separator inside one setting.
    while (!names[j].empty() && names[j].back() == '\\' && i + 1 < names.size()) {
      ++i;
      names[j] = names[j].substr(0, names[j].size() - 1) + sep + names[i];
      names[i].clear();
    }
    // Only the key is trimmed and upper-cased. The value is rejoined at its colons, so
    // "default:'a:b'" keeps "'a:b'".
    std::vector<std::string> values = Split(names[j], ':');
    std::string k = Upper(Trim(values[0]));
    if (values.size() >= 2) {
      std::string v = values[1];
      for (size_t x = 2; x < values.size(); ++x) v += ":" + values[x];
      settings[k] = v;
    } else if (!k.empty()) {
      // A bare key maps to its own upper-cased text, so "primaryKey" gives PRIMARYKEY=PRIMARYKEY,
      // and Truth of that is true.
      settings[k] = k;
    }
  }
  return settings;
}

std::string ToDBName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    if (upper && i > 0) {
      bool prev_lower = std::islower(static_cast<unsigned char>(name[i - 1])) || std::isdigit(static_cast<unsigned char>(name[i - 1]));
      bool next_lower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      bool prev_upper = std::isupper(static_cast<unsigned char>(name[i - 1])) != 0;
      // An underscore goes before a capital that follows a lowercase letter or digit, or that ends
      // a run of capitals before a lowercase letter. "HTTPServer": the S has P before it and e
      // after it, so the result is "http_server".
      if (prev_lower || (prev_upper && next_lower)) out.push_back('_');
    }
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string NamingStrategy::FormatName(std::string_view prefix, std::string_view table, std::string_view name) const {
  std::string s = std::string(prefix) + "_" + std::string(table) + "_" + std::string(name);
  // A "schema.table" table name yields "schema_table" inside the name.
  std::replace(s.begin(), s.end(), '.', '_');
  int limit = IdentifierMaxLength > 0 ? IdentifierMaxLength : 64;
  if (static_cast<int>(s.size()) > limit) {
    // The result is exactly the limit long: with 64, a 70-character name keeps its first 56
    // characters plus 8 hex digits of the hash of the whole name.
    s = s.substr(0, static_cast<size_t>(limit - 8)) + fmt::format("{:08x}", Fnv1a(s));
  }
  return s;
}

std::string NamingStrategy::IndexName(std::string_view table, std::string_view column) const {
  // Index and foreign-key names convert a field name. Unique and check names take the column name
  // as passed.
  return FormatName("idx", table, ToDBName(column));
}
std::string NamingStrategy::UniqueName(std::string_view table, std::string_view column) const {
  return FormatName("uni", table, column);
}
std::string NamingStrategy::CheckerName(std::string_view table, std::string_view column) const {
  return FormatName("chk", table, column);
}
std::string NamingStrategy::RelationshipFKName(std::string_view table, std::string_view name) const {
  return FormatName("fk", table, ToDBName(name));
}

std::string Field::Setting(std::string_view key) const {
  auto it = TagSettings.find(std::string(key));
  return it == TagSettings.end() ? std::string() : it->second;
}

Field* Model::FieldByDBName(std::string_view dbname) const {
  for (const auto& f : Fields)
    if (f->DBName == dbname) return f.get();
  return nullptr;
}

Field* Model::LookUpField(std::string_view name) const {
  // A column name wins over a field name when the two collide.
  if (Field* f = FieldByDBName(name)) return f;
  for (const auto& f : Fields)
    if (f->Name == name) return f.get();
  return nullptr;
}

const Index* Model::LookIndex(std::string_view name) const {
  for (const auto& idx : indexes_)
    if (idx.Name == name) return &idx;
  // An index may also be named by its one field.
  if (Field* f = LookUpField(name)) {
    // Returns the first index listing the field, whether or not other fields share it.
    for (const auto& idx : indexes_)
      for (const auto& o : idx.Fields)
        if (o.field == f) return &idx;
  }
  return nullptr;
}

void Model::Resolve(const NamingStrategy& ns) {
  // resolved_limit_ starts at -1, so the first call always runs. Later calls with the same limit
  // keep the earlier results.
  if (resolved_limit_ == ns.IdentifierMaxLength) return;
  resolved_limit_ = ns.IdentifierMaxLength;
  indexes_.clear();
  checks_.clear();
  uniques_.clear();
  for (const auto& fp : Fields) {
    Field& f = *fp;
    f.UniqueIndex.clear();
    // Reads the raw tag rather than TagSettings, because a field may carry several INDEX parts and
    // the map keeps only one value per key.
    for (const std::string& part : Split(f.Tag, ';')) {
      if (part.empty()) continue;
      std::vector<std::string> v = Split(part, ':');
      std::string k = Upper(Trim(v[0]));
      if (k != "INDEX" && k != "UNIQUEINDEX") continue;
      std::string tag;
      for (size_t x = 1; x < v.size(); ++x) tag += (x > 1 ? ":" : "") + v[x];
      size_t comma = tag.find(',');
      std::string name = tag.substr(0, comma);
      auto settings = comma == std::string::npos ? std::map<std::string, std::string>{}
                                                 : ParseTagSetting(std::string_view(tag).substr(comma + 1), ',');
      if (name.empty()) name = ns.IndexName(Table, f.Name);
      // operator[] inserts an empty value where the key is absent. A bare "unique" maps to itself
      // and so is not empty.
      if (k == "UNIQUEINDEX" || !settings["UNIQUE"].empty()) settings["CLASS"] = "UNIQUE";
      int priority = settings.count("PRIORITY") ? Atoi(settings["PRIORITY"]) : 10;
      IndexOption opt{&f, settings["EXPRESSION"], settings["SORT"], settings["COLLATE"], Atoi(settings["LENGTH"]), priority};
      auto it = std::find_if(indexes_.begin(), indexes_.end(), [&](const Index& i) { return i.Name == name; });
      if (it == indexes_.end()) {
        indexes_.push_back(Index{name, settings["CLASS"], settings["TYPE"], settings["WHERE"], settings["COMMENT"],
                                 settings["OPTION"], {opt}});
      } else {
        // For a shared index name, the first non-empty class, type, where, comment and option win.
        if (it->Class.empty()) it->Class = settings["CLASS"];
        if (it->Type.empty()) it->Type = settings["TYPE"];
        if (it->Where.empty()) it->Where = settings["WHERE"];
        if (it->Comment.empty()) it->Comment = settings["COMMENT"];
        if (it->Option.empty()) it->Option = settings["OPTION"];
        it->Fields.push_back(opt);
        // Each merge re-sorts by priority. Stable sorting keeps declaration order among equals: B
        // tagged "index:ab,priority:2" before A tagged "index:ab" (10) puts B first.
        std::stable_sort(it->Fields.begin(), it->Fields.end(),
                         [](const IndexOption& a, const IndexOption& b) { return a.priority < b.priority; });
      }
    }
    if (f.HasSetting("CHECK")) {
      std::vector<std::string> parts = Split(f.Setting("CHECK"), ',');
      auto is_name = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
          return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        });
      };
      // "chk_age,age > 0" names the check chk_age. A single part, or a first part with other
      // characters such as spaces, leaves the whole setting as the expression under a generated
      // name.
      if (parts.size() > 1 && is_name(parts[0])) {
        std::string expr = parts[1];
        for (size_t x = 2; x < parts.size(); ++x) expr += "," + parts[x];
        checks_.push_back(CheckConstraint{parts[0], expr, &f});
      } else {
        std::string expr = f.Setting("CHECK");
        // ",age > 0" drops its leading comma and becomes "age > 0".
        if (parts.size() > 1 && parts[0].empty()) expr = expr.substr(1);
        checks_.push_back(CheckConstraint{ns.CheckerName(Table, f.DBName), expr, &f});
      }
    }
    if (f.Unique) uniques_.push_back(UniqueConstraint{ns.UniqueName(Table, f.DBName), &f});
  }
  for (auto& idx : indexes_)
    if (idx.Class == "UNIQUE" && idx.Fields.size() == 1) idx.Fields[0].field->UniqueIndex = idx.Name;
  for (auto& fk : ForeignKeys) {
    fk.Name = fk.Declared.empty() ? ns.RelationshipFKName(Table, fk.RefTable) : fk.Declared;
  }
}

ModelBuilder::ModelBuilder(std::string table) : m_(std::make_shared<Model>()) { m_->Table = std::move(table); }

ModelBuilder& ModelBuilder::Field(std::string name, Kind kind, std::string tag, int bits) {
  auto f = std::make_unique<orm::Field>();
  f->Name = std::move(name);
  f->FieldKind = kind;
  f->Bits = bits;
  f->Tag = std::move(tag);
  f->TagSettings = ParseTagSetting(f->Tag, ';');
  f->Owner = m_.get();
  auto& s = f->TagSettings;
  // "-:migration" keeps the column but marks it to be skipped by migration. Any other "-",
  // including a bare "-" that maps to itself, adds no field at all.
  if (s.count("-")) {
    std::string v = Lower(Trim(s["-"]));
    if (v == "migration") {
      f->IgnoreMigration = true;
    } else {
      return *this;  // not a column at all
    }
  }
  f->DBName = s.count("COLUMN") ? s["COLUMN"] : ToDBName(f->Name);
  f->DataType = std::string(KindWord(kind));
  if (s.count("TYPE")) {
    std::string t = s["TYPE"];
    std::string l = Lower(t);
    bool kind_word = l == "bool" || l == "int" || l == "uint" || l == "float" || l == "string" || l == "time" || l == "bytes";
    // Only the kind words are lower-cased; other type text such as "VARCHAR(20)" is kept as
    // written.
    f->DataType = kind_word ? l : t;
  }
  f->PrimaryKey = (s.count("PRIMARYKEY") && Truth(s["PRIMARYKEY"])) || (s.count("PRIMARY_KEY") && Truth(s["PRIMARY_KEY"]));
  if (s.count("AUTOINCREMENT")) {
    // The server fills an auto-increment column: it has a default.
    f->AutoIncrement = Truth(s["AUTOINCREMENT"]);
    // "autoIncrement:false" sets AutoIncrement to false but never clears a default set elsewhere.
    f->HasDefaultValue = f->HasDefaultValue || f->AutoIncrement;
  }
  if (s.count("DEFAULT")) {
    f->HasDefaultValue = true;
    f->DefaultValue = s["DEFAULT"];
  }
  if (kind == Kind::kInt || kind == Kind::kUint || kind == Kind::kFloat) f->Size = bits;
  if (s.count("SIZE")) f->Size = Atoi(s["SIZE"]);
  if (s.count("PRECISION")) f->Precision = Atoi(s["PRECISION"]);
  if (s.count("SCALE")) f->Scale = Atoi(s["SCALE"]);
  f->NotNull = (s.count("NOT NULL") && Truth(s["NOT NULL"])) || (s.count("NOTNULL") && Truth(s["NOTNULL"]));
  f->Unique = s.count("UNIQUE") && Truth(s["UNIQUE"]);
  if (s.count("COMMENT")) f->Comment = s["COMMENT"];
  // Runs after every setting is read, because it needs HasDefaultValue, DefaultValue and
  // FieldKind.
  ParseDefault(*f);
  // DBNames stays in step with Fields: both grow only here.
  m_->DBNames.push_back(f->DBName);
  m_->Fields.push_back(std::move(f));
  return *this;
}

ModelBuilder& ModelBuilder::DefaultValue(sql::Value v) {
  // Applies to the last field kept, so a field dropped by "-" does not receive it. At least one
  // field must already exist.
  auto& f = *m_->Fields.back();
  f.HasDefaultValue = true;
  // The text form too, as a tag's default would give it.
  if (auto* s = std::get_if<std::string>(&v)) f.DefaultValue = *s;
  else if (auto* n = std::get_if<int64_t>(&v)) f.DefaultValue = std::to_string(*n);
  else if (auto* b = std::get_if<bool>(&v)) f.DefaultValue = *b ? "true" : "false";
  else if (auto* d = std::get_if<double>(&v)) f.DefaultValue = fmt::format("{}", *d);
  f.DefaultValueInterface = std::move(v);
  return *this;
}

ModelBuilder& ModelBuilder::DeclaredType(std::string type) {
  m_->Fields.back()->DeclaredType = std::move(type);
  return *this;
}

ModelBuilder& ModelBuilder::TableExpr(std::string expr) {
  m_->TableExpr = std::move(expr);
  return *this;
}

ModelBuilder& ModelBuilder::ForeignKey(std::vector<std::string> columns, std::string ref_table,
                                       std::vector<std::string> ref_columns, std::string on_delete,
                                       std::string on_update, std::string name) {
  // Name stays empty until Resolve fills it, and field stays null until Build.
  m_->ForeignKeys.push_back(orm::ForeignKey{std::move(name), "", std::move(columns), std::move(ref_table),
                                            std::move(ref_columns), std::move(on_delete), std::move(on_update), nullptr});
  return *this;
}

ModelBuilder& ModelBuilder::EnumInfo(orm::EnumInfo info) {
  // The lambda holds its own copy, so the builder's argument is not referenced later.
  m_->EnumInfoFn = [info = std::move(info)] { return info; };
  return *this;
}

ModelBuilder& ModelBuilder::TableComment(std::string comment) {
  m_->TableCommentFn = [c = std::move(comment)] { return c; };
  return *this;
}

std::shared_ptr<Model> ModelBuilder::Build() {
  Model& m = *m_;
  for (const auto& f : m.Fields)
    if (f->PrimaryKey) m.PrimaryFields.push_back(f.get());
  if (m.PrimaryFields.empty()) {
    // The fallback looks up the column name, so a field named "ID" qualifies through ToDBName.
    orm::Field* id = m.FieldByDBName("id");
    if (id != nullptr && (id->FieldKind == Kind::kInt || id->FieldKind == Kind::kUint)) {
      id->PrimaryKey = true;
      m.PrimaryFields.push_back(id);
    }
  }
  if (m.PrimaryFields.size() == 1) {
    orm::Field* p = m.PrimaryFields[0];
    // Only a single integer key is made auto-increment. Any AUTOINCREMENT setting, even "false",
    // opts out, because HasSetting checks only that the key is present.
    if ((p->FieldKind == Kind::kInt || p->FieldKind == Kind::kUint) && !p->HasSetting("AUTOINCREMENT")) {
      p->AutoIncrement = true;
      p->HasDefaultValue = true;
    }
  }
  for (auto& fk : m.ForeignKeys)
    if (!fk.Columns.empty()) fk.field = m.FieldByDBName(fk.Columns[0]);
  return m_;
}

}  // namespace plomb::orm
