// Column types of fields, literals and table character sets: the parts of
// the dialect only schema migration uses.

#include <cctype>

#include "db/mysql/migrator.h"
#include "db/mysql/mysql.h"
#include "platform/orm/handle.h"
#include "platform/orm/text.h"

namespace plomb::db::mysql {

namespace {

using orm::Field;

// [A-Za-z0-9_]+ right after key, or empty.
std::string WordAfter(std::string_view text, std::string_view key) {
  // Only the first occurrence of key counts; "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin" gives
  // "utf8mb4" for "CHARSET=".
  size_t p = text.find(key);
  if (p == std::string_view::npos) return "";
  p += key.size();
  size_t e = p;
  while (e < text.size() && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '_')) ++e;
  return std::string(text.substr(p, e - p));
}

std::string IntType(const Dialector& d, Field& f) {
  (void)d;
  const std::string word = f.DataType;
  // The match ignores case and surrounding space. The field's default is cleared in place, and the
  // type is bigint whatever Bits is.
  if (f.PrimaryKey && f.HasDefaultValue && orm::text::Lower(orm::text::Trim(f.DefaultValue)) == "auto_random()") {
    f.DefaultValue.clear();
    std::string t = "bigint";
    if (word == "uint") t += " unsigned";
    return t + " auto_random";
  }
  // "uint" names no MySQL type: such a field is an unsigned int. A kind's
  // own word takes the width of the field's type, so a 64-bit field's values
  // fit; narrower fields keep int.
  bool unsigned_type = f.FieldKind == orm::Kind::kUint || word == "uint";
  std::string t = word;
  // For example, "uint" with Bits 64 gives "bigint unsigned", and "int" with a TYPE setting stays
  // "int". "bigint" and "smallint" are kept as written.
  if (word == "uint" || (word == "int" && !f.HasSetting("TYPE"))) t = f.Bits > 32 ? "bigint" : "int";
  // A SIZE setting goes before the suffixes, as in "int(11) unsigned AUTO_INCREMENT".
  if (std::string size = f.Setting("SIZE"); !size.empty()) t += "(" + size + ")";
  if (unsigned_type) t += " unsigned";
  if (f.AutoIncrement) t += " AUTO_INCREMENT";
  return t;
}

std::string StringType(const Dialector& d, const Field& f) {
  int64_t size = f.Size;
  if (size == 0) {
    if (d.config.DefaultStringSize != 0) {
      size = d.config.DefaultStringSize;
    } else {
      bool indexed = !f.Setting("INDEX").empty() || !f.Setting("UNIQUE").empty();
      // Without a default size and without any of these conditions, size stays 0 and the column
      // becomes longtext.
      if (f.PrimaryKey || f.HasDefaultValue || indexed) size = 191;
    }
  }
  // Sizes 1 to 65535 give varchar(n), 65536 to 16777216 give mediumtext, and anything larger or
  // not positive gives longtext.
  if (size >= 65536 && size <= 16777216) return "mediumtext";
  if (size > 16777216 || size <= 0) return "longtext";
  return fmt::format("varchar({})", size);
}

std::string TimeType(const Dialector& d, Field& f) {
  // This writes the default precision into the field itself, and only when the field has no
  // precision and no PRECISION setting; with no default set, the result is a plain "time".
  if (!d.config.DisableDatetimePrecision && f.Precision == 0 && f.Setting("PRECISION").empty())
    f.Precision = d.config.DefaultDatetimePrecision.value_or(0);
  std::string t = "time";
  if (f.Precision > 0) t += fmt::format("({})", f.Precision);
  if (!f.NotNull && !f.PrimaryKey) t += " NULL";
  return t;
}

std::string BytesType(const Field& f) {
  // Byte sizes 1 to 65535 give varbinary(n), sizes up to 16777216 give mediumblob, and 0 or larger
  // sizes give longblob.
  if (f.Size > 0 && f.Size < 65536) return fmt::format("varbinary({})", f.Size);
  if (f.Size >= 65536 && f.Size <= 16777216) return "mediumblob";
  return "longblob";
}

std::string EnumType(Field& f) {
  if (f.Owner != nullptr && f.Owner->EnumInfoFn) {
    auto info = f.Owner->EnumInfoFn();
    auto it = info.find(f.DataType);
    // The enum info must have at least three entries; the second one is appended to "enum", and
    // the field's DataType is overwritten with the result.
    if (it != info.end() && it->second.size() >= 3) {
      f.DataType = "enum" + it->second[1];
      return f.DataType;
    }
  }
  return f.DataType;
}

}  // namespace

void Dialector::Apply(orm::Config& c) const {
  // A clock that is already configured is kept.
  if (c.now) return;
  c.now = NowFunc(config.DefaultDatetimePrecision.value_or(0));
}

std::string Dialector::getCharSetAndCollate() const {
  if (!CharSet.empty() && !Collation.empty()) return fmt::format("CHARACTER SET {} COLLATE {}", CharSet, Collation);
  return "CHARACTER SET utf8mb4 COLLATE utf8mb4_bin";
}

std::pair<std::string, std::string> getCharSetAndCollation(std::string_view options) {
  std::string set = WordAfter(options, "CHARSET="), collation = WordAfter(options, "COLLATE=");
  // If either value is missing, both defaults are used, so a CHARSET given without a COLLATE is
  // dropped.
  if (set.empty() || collation.empty()) return {"utf8mb4", "utf8mb4_bin"};
  return {set, collation};
}

const std::vector<std::string>& TypeAliases(const std::string& type) {
  // bool and tinyint are aliases of each other. Every other type gets the same empty static
  // vector, so the returned reference stays valid.
  static const std::vector<std::string> kBool{"tinyint"}, kTinyint{"bool"}, kNone;
  if (type == "bool") return kBool;
  if (type == "tinyint") return kTinyint;
  return kNone;
}

std::string Dialector::DataTypeOf(Field& f) const {
  const std::string w = f.DataType;
  // IntType, TimeType and EnumType may change the field they are given.
  if (w == "int" || w == "uint" || w == "bigint" || w == "smallint") return IntType(*this, f);
  if (w == "bool") return "boolean";
  if (w == "time") return TimeType(*this, f);
  if (w == "bytes") return BytesType(f);
  if (w == "float") {
    if (f.Precision > 0) return fmt::format("decimal({}, {})", f.Precision, f.Scale);
    // Without a precision, a Size above 32 bits gives double.
    return f.Size > 32 ? "double" : "float";
  }
  if (w == "string") return StringType(*this, f);
  // Primary-key datetimes are NOT NULL even without NotNull; timestamp looks only at NotNull.
  if (w == "datetime") return f.NotNull || f.PrimaryKey ? "datetime NOT NULL" : "datetime NULL";
  if (w == "timestamp") return f.NotNull ? w : "timestamp NULL";
  if (w.ends_with("_enum")) return EnumType(f);
  std::string t = w;
  // Other types that contain "char" or "text" get the charset clause, as in "varchar(64) CHARACTER
  // SET utf8mb4 COLLATE utf8mb4_bin".
  if (orm::text::Contains(t, "char") || orm::text::Contains(t, "text")) t += " " + getCharSetAndCollate();
  // The case-insensitive check keeps a type that already contains AUTO_INCREMENT from getting it
  // twice.
  if (f.AutoIncrement && !orm::text::Contains(orm::text::Lower(t), " auto_increment")) t += " AUTO_INCREMENT";
  return t;
}

std::string Dialector::Literal(const sql::Value& v) const {
  if (auto plain = orm::LiteralOfNonText(v)) return *plain;
  const std::string& s = std::get<std::string>(v);
  // The server reads backslash escapes inside quotes: both ' and \ are doubled.
  std::string out = "'";
  for (char c : s) {
    // For example, it's becomes 'it''s' and a\b becomes 'a\\b'.
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string Dialector::Explain(std::string_view text, std::span<const sql::Value> vars) const {
  std::string out;
  size_t idx = 0;
  for (char c : text) {
    // Each "?" takes the next value in order. Once the values run out, any further "?" is kept as
    // it is, and extra values are ignored.
    if (c == '?' && idx < vars.size()) {
      out += Literal(vars[idx++]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::unique_ptr<orm::Migrator> Dialector::Migrator(const orm::Handle& handle) const {
  // Working on a copy leaves this dialect's CharSet and Collation unchanged; the migrator owns the
  // copy.
  Dialector copy = *this;
  if (handle.TableOptions) {
    std::tie(copy.CharSet, copy.Collation) = getCharSetAndCollation(*handle.TableOptions);
  } else {
    copy.CharSet = "utf8mb4";
    copy.Collation = "utf8mb4_bin";
  }
  return std::make_unique<mysql::Migrator>(handle, std::move(copy));
}

}  // namespace plomb::db::mysql
