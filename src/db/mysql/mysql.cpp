/*
 * Supplies the MySQL and MariaDB dialect's version-based capability flags, back-quoted
 * identifiers, error-number translation, savepoint statements and a rounded clock. Initialize
 * stores the server's version text, sets the Dont/Disable flags in config by product and major
 * version, and uses CheckVersion to decide whether MariaDB supports RETURNING. Translate and the
 * driver's error translation both go through ErrorTranslate. SavePoint and RollbackTo check the
 * name before building the statement. NowFunc wraps RoundTime around the system clock.
 */
#include "db/mysql/mysql.h"

#include <charconv>

#include "db/dialect_error/dialect_error.h"
#include "platform/sql/errors.h"

namespace plomb::db::mysql {

namespace {
// Accepts only non-empty names of ASCII letters, digits and "_", because the name is appended
// unquoted to the statement text.
bool ValidSavePointName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// from_chars reads the leading decimal digits, so "32-MariaDB" gives 32; with no digits, or on
// overflow, v is left at 0.
int64_t LeadingNumber(std::string_view part) {
  int64_t v = 0;
  std::from_chars(part.data(), part.data() + part.size(), v);
  return v;
}
}  // namespace

void Dialector::Initialize(std::string_view v) {
  config.ServerVersion = std::string(v);
  bool returning = false;
  // The MariaDB test comes first, so because of the else-if chain a MariaDB string never reaches
  // the "5." branches.
  if (v.find("MariaDB") != std::string_view::npos) {
    config.DontSupportRenameIndex = config.DontSupportRenameColumn = true;
    config.DontSupportForShareClause = config.DontSupportNullAsDefaultValue = true;
    returning = CheckVersion(v, "10.5");
  } else if (v.starts_with("5.6.")) {
    config.DontSupportRenameIndex = config.DontSupportRenameColumn = true;
    config.DontSupportForShareClause = config.DontSupportDropConstraint = true;
  } else if (v.starts_with("5.7.")) {
    config.DontSupportRenameColumn = config.DontSupportForShareClause = true;
    config.DontSupportDropConstraint = true;
  } else if (v.starts_with("5.")) {
    config.DisableDatetimePrecision = config.DontSupportRenameIndex = true;
    config.DontSupportRenameColumn = config.DontSupportForShareClause = true;
    config.DontSupportDropConstraint = true;
  }
  // The TiDB test is separate from the chain above, so its flag adds to whatever those branches
  // set.
  if (v.find("TiDB") != std::string_view::npos) config.DontSupportRenameColumnUnique = true;
  // returning is only true for MariaDB 10.5 or later; DisableWithReturning can still turn it off.
  config.WithReturning = returning && !config.DisableWithReturning;
}

// Compares the dot-separated parts by their leading numbers, as in this example:
// "10.11.2-MariaDB-1" against "10.5" has 10 equal to 10, then 11 greater than 5, so the result is
// true. "10.5.1" against "10.5" is true because version has more parts.
bool CheckVersion(std::string_view version, std::string_view min) {
  if (version == min) return true;
  auto split = [](std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  auto a = split(version), b = split(min);
  for (size_t i = 0; i < a.size(); ++i) {
    // Every part so far is equal and version has more parts than min, so version counts as later.
    if (i >= b.size()) return true;
    int64_t x = LeadingNumber(a[i]), y = LeadingNumber(b[i]);
    if (x != y) return x > y;
  }
  return false;
}

Status Dialector::QuoteTo(std::string& out, std::string_view str) const {
  return sql::QuoteIdentifierTo(out, str, '`');
}

Error ErrorTranslate(const Error& e) {
  // Only the server error at the top of the chain is translated.
  int n = e.Code();
  // Only positive codes below kSqlStateBase are treated as server error numbers; any other code is
  // returned as it is.
  if (n <= 0 || n >= sql::kSqlStateBase) return e;
  switch (n) {
    case 1062: return sql::Translated(sql::ErrDuplicatedKey(), e);
    case 1451:
    case 1452: return sql::Translated(sql::ErrForeignKeyViolated(), e);
    case 1146: return sql::Translated(ErrTableNotFound(), e);
    default: return e;
  }
}

Error Dialector::Translate(const Error& e) const { return ErrorTranslate(e); }

Status Dialector::SavePoint(sql::Conn& c, std::string_view name) const {
  if (!ValidSavePointName(name)) return Failf("invalid save point name \"{}\"", name);
  return c.ExecScript(std::string("SAVEPOINT ").append(name));
}

Status Dialector::RollbackTo(sql::Conn& c, std::string_view name) const {
  if (!ValidSavePointName(name)) return Failf("invalid save point name \"{}\"", name);
  return c.ExecScript(std::string("ROLLBACK TO SAVEPOINT ").append(name));
}

std::chrono::system_clock::time_point RoundTime(std::chrono::system_clock::time_point t, int precision) {
  using namespace std::chrono;
  if (precision > 9 || precision < 0) return t;
  int64_t unit = 1;
  // unit is 10^(9-precision) nanoseconds; precision 3 gives 1,000,000 and precision 9 gives 1.
  for (int i = 0; i < 9 - precision; ++i) unit *= 10;
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t q = ns / unit, r = ns % unit;
  // Floors the quotient for times before the epoch. For example, ns = -1,500,000 with unit
  // 1,000,000 gives q = -2 and r = 500,000; the halfway rule then makes q = -1.
  if (r < 0) { r += unit; --q; }
  if (r * 2 >= unit) ++q;
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(q * unit)));
}

std::function<std::chrono::system_clock::time_point()> NowFunc(int precision) {
  // precision is captured by value, and each call reads the clock again.
  return [precision] { return RoundTime(std::chrono::system_clock::now(), precision); };
}

}  // namespace plomb::db::mysql
