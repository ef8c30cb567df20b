/*
 * Implements the KingbaseES dialect. Identifiers are double-quoted, or written bare in a checked
 * unquoted mode, and bind variables are numbered "$n". Savepoint names are checked before their
 * statement is sent, packed SQLSTATE codes are translated into named errors, and a client
 * statement's "?" marks are rewritten to numbered ones.
 */
#include "db/kingbase/kingbase.h"

#include "db/dialect_error/dialect_error.h"
#include "platform/sql/errors.h"

namespace plomb::db::kingbase {

// part_start is true wherever the next byte must begin a part. A dot is accepted only after a part
// has started, and the name is valid only if it does not end at a part start. For example, "a.b1"
// passes, while "a..b", "1a", "a." and "" fail.
bool PlainIdentifiers(std::string_view name) {
  bool part_start = true;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    if (c == '.' && !part_start) {
      part_start = true;
    } else if (letter || (!part_start && ((c >= '0' && c <= '9') || c == '$'))) {
      part_start = false;
    } else {
      return false;
    }
  }
  return !part_start;
}

namespace {
// Only ASCII letters, digits and "_" pass, and never an empty name, because the name is appended
// unquoted to the savepoint statement.
bool ValidSavePointName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}
}  // namespace

Status Dialector::QuoteTo(std::string& out, std::string_view str) const {
  if (config.WithoutQuotingCheck) {
    // Unquoted, a name is safe only when the server reads it as names alone.
    if (!PlainIdentifiers(str)) return Failf("refused identifier \"{}\": not a plain name to write unquoted", str);
    out.append(str);
    return Ok();
  }
  return sql::QuoteIdentifierTo(out, str, '"');
}

// For example, n = 3 appends "$3".
void Dialector::BindVarTo(std::string& out, int n) const {
  out.push_back('$');
  out.append(std::to_string(n));
}

Error ErrorTranslate(const Error& e) {
  int code = e.Code();
  // Only codes in this range carry a packed SQLSTATE; any other error goes back unchanged.
  if (code < sql::kSqlStateBase || code >= sql::kNamedErrorBase) return e;
  std::string state = sql::UnpackSqlState(code);
  // The named error wraps the original, so the server's message stays reachable.
  if (state == "23505") return sql::Translated(sql::ErrDuplicatedKey(), e);
  if (state == "23503") return sql::Translated(sql::ErrForeignKeyViolated(), e);
  if (state == "42703") return sql::Translated(sql::ErrInvalidField(), e);
  if (state == "23514") return sql::Translated(sql::ErrCheckConstraintViolated(), e);
  if (state == "42P01") return sql::Translated(ErrTableNotFound(), e);
  return e;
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

Result<std::string> RewritePlaceholders(std::string_view statement) {
  size_t n = 0;
  for (char c : statement) n += (c == '?');
  // Two digits are the most the loop below writes, so "$99" is the highest ordinal.
  if (n >= 100) return Fail("can not support 100 params, please change this code");
  std::string out;
  // Each "?" grows by one byte for ordinals 1 to 9 and by two from 10 on, giving n extra bytes
  // below 10 and 9 + 2(n - 9) = 2n - 9 otherwise. For example, 12 marks need 15 extra bytes, so w
  // ends exactly at the end of out.
  out.resize(statement.size() + (n < 10 ? n : 2 * n - 9));
  size_t w = 0;
  int ordinal = 0;
  for (char c : statement) {
    if (c != '?') {
      out[w++] = c;
      continue;
    }
    ++ordinal;
    out[w++] = '$';
    // The tens digit is written only from "$10" on.
    if (ordinal >= 10) out[w++] = static_cast<char>('0' + ordinal / 10);
    out[w++] = static_cast<char>('0' + ordinal % 10);
  }
  return out;
}

}  // namespace plomb::db::kingbase
