// Column types of fields, literals and type aliases: the parts of the
// dialect only schema migration uses.

#include <algorithm>
#include <cctype>
#include <map>

#include "db/kingbase/kingbase.h"
#include "db/kingbase/migrator.h"
#include "platform/orm/handle.h"
#include "platform/orm/text.h"

namespace plomb::db::kingbase {

namespace {

using orm::Field;

std::string SerialOf(int width) {
  if (width <= 16) return "smallserial";
  if (width <= 32) return "serial";
  return "bigserial";
}

std::string IntType(Field& f) {
  // A size tag neither narrows nor widens: the field's own width wins.
  if (!f.Setting("SIZE").empty() && f.Bits > 0) f.Size = f.Bits;
  int width = f.Size + (f.DataType == "uint" ? 1 : 0);
  if (f.AutoIncrement) return SerialOf(width);
  if (width <= 16) return "smallint";
  if (width <= 32) return "integer";
  return "bigint";
}

// True when the server reads name unquoted as name itself: plain names
// with no upper-case letter to fold.
bool ReadsAsItself(std::string_view name) {
  return PlainIdentifiers(name) &&
         std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::string UnquotedIdentifier(std::string_view ident) {
  if (ident.size() < 2 || ident.front() != '"' || ident.back() != '"') return std::string(ident);
  std::string out;
  for (size_t i = 1; i + 1 < ident.size(); ++i) {
    out.push_back(ident[i]);
    if (ident[i] == '"' && ident[i + 1] == '"') ++i;
  }
  return out;
}

std::string_view String(QueryExecMode m) {
  switch (m) {
    case QueryExecMode::kCacheStatement: return "cache statement";
    case QueryExecMode::kCacheDescribe: return "cache describe";
    case QueryExecMode::kDescribeExec: return "describe exec";
    case QueryExecMode::kExec: return "exec";
    case QueryExecMode::kSimpleProtocol: return "simple protocol";
  }
  return "invalid";
}

void Dialector::Apply(orm::Config& c) const {
  if (c.naming.IdentifierMaxLength <= 0) c.naming.IdentifierMaxLength = 63;
}

const std::vector<std::string>& TypeAliases(const std::string& type) {
  static const std::map<std::string, std::vector<std::string>> kAliases = {
      {"int", {"integer"}},
      {"int2", {"smallint"}},
      {"int4", {"integer"}},
      {"int8", {"bigint"}},
      {"smallint", {"int2"}},
      {"integer", {"int4"}},
      {"bigint", {"int8"}},
      {"decimal", {"numeric"}},
      {"numeric", {"decimal"}},
      {"timestamptz", {"timestamp with time zone"}},
      {"timestamp with time zone", {"timestamptz"}},
      {"bool", {"boolean"}},
      {"boolean", {"bool"}},
      {"serial2", {"smallserial"}},
      {"serial4", {"serial"}},
      {"serial8", {"bigserial"}},
      {"varbit", {"bit varying"}},
      {"char", {"character"}},
      {"varchar", {"character varying"}},
      {"float4", {"real"}},
      {"float8", {"double precision"}},
      {"timetz", {"time with time zone"}},
  };
  static const std::vector<std::string> kNone;
  auto it = kAliases.find(type);
  return it == kAliases.end() ? kNone : it->second;
}

std::string Dialector::DataTypeOf(Field& f) const {
  const std::string w = f.DataType;
  if (w == "bool") return "boolean";
  if (w == "int" || w == "uint") return IntType(f);
  if (w == "float") {
    if (f.Precision <= 0) return "decimal";
    if (f.Scale <= 0) return fmt::format("numeric({})", f.Precision);
    return fmt::format("numeric({}, {})", f.Precision, f.Scale);
  }
  if (w == "string") return f.Size <= 0 ? "text" : fmt::format("varchar({})", f.Size);
  if (w == "time") return f.Precision <= 0 ? "time" : fmt::format("time({})", f.Precision);
  if (w == "bytes") return "bytea";
  if (f.AutoIncrement && !orm::text::Contains(orm::text::Lower(w), "serial"))
    return SerialOf(f.Size + (f.FieldKind == orm::Kind::kUint ? 1 : 0));
  // A word naming one of the model's enum types refers to the type under the
  // name it is created by (quoted, so MoodType is not read as moodtype).
  if (f.Owner != nullptr && f.Owner->EnumInfoFn) {
    const std::string name = UnquotedIdentifier(w);
    for (const auto& [type, list] : f.Owner->EnumInfoFn()) {
      if (list.size() < 3 || UnquotedIdentifier(type) != name) continue;
      if (ReadsAsItself(name)) return name;
      // A name the dialect refuses stays as written: creating the type
      // reports the refusal.
      if (std::string quoted; QuoteTo(quoted, name)) return quoted;
      return w;
    }
  }
  return w;
}

std::string Dialector::Literal(const sql::Value& v) const {
  if (auto plain = orm::LiteralOfNonText(v)) return *plain;
  const std::string& s = std::get<std::string>(v);
  // Plain quotes take backslashes literally; only the escape form reads them.
  bool escape = s.find('\\') != std::string::npos;
  std::string out = escape ? "E'" : "'";
  for (char c : s) {
    if (c == '\'' || (escape && c == '\\')) out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string Dialector::Explain(std::string_view text, std::span<const sql::Value> vars) const {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '$' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      size_t j = i + 1;
      size_t n = 0;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) n = n * 10 + static_cast<size_t>(text[j++] - '0');
      if (n >= 1 && n <= vars.size()) {
        out += Literal(vars[n - 1]);
      } else {
        out.append(text.substr(i, j - i));
      }
      i = j;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::unique_ptr<orm::Migrator> Dialector::Migrator(const orm::Handle& handle) const {
  return std::make_unique<kingbase::Migrator>(handle, *this);
}

}  // namespace plomb::db::kingbase
