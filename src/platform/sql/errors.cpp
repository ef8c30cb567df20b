/*
 * Converts between SQLSTATE text and integer error codes, finds server error kinds along an
 * error's cause chain, and defines the named errors of the layer. Codes form three ranges: below
 * kSqlStateBase a MySQL number, from kSqlStateBase up to kNamedErrorBase a packed SQLSTATE, and
 * from kNamedErrorBase up the named errors. Each named error is a function-local static, built on
 * first use and compared by code alone.
 */
#include "platform/sql/errors.h"

namespace plomb::sql {

namespace {
// Upper and lower case letters give the same digit (10..35), and any other character counts as 0.
int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 0;
}
Error Named(const char* text, int n) { return Error(text).WithCode(kNamedErrorBase + n); }
}  // namespace

int PackSqlState(std::string_view state) {
  int v = 0;
  // Five base-36 digits, short input padded with '0' and longer input cut to five: "23505" gives
  // ((((2*36+3)*36+5)*36+0)*36+5) = 3505685 above the base. The largest, 36^5-1 = 60466175, stays
  // below kNamedErrorBase.
  for (size_t i = 0; i < 5; ++i) v = v * 36 + (i < state.size() ? Digit(state[i]) : 0);
  return kSqlStateBase + v;
}

std::string UnpackSqlState(int code) {
  int v = code - kSqlStateBase;
  std::string s(5, '0');
  for (int i = 4; i >= 0; --i) {
    int d = v % 36;
    v /= 36;
    // Letters always come back upper case, so a lower-case state does not survive a round trip.
    s[i] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
  }
  return s;
}

// Zero and negative codes are skipped, as are the packed and named ranges.
std::optional<int> MysqlErrorNumber(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->Cause())
    if (p->Code() > 0 && p->Code() < kSqlStateBase) return p->Code();
  return std::nullopt;
}

std::optional<std::string> SqlState(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->Cause())
    if (p->Code() >= kSqlStateBase && p->Code() < kNamedErrorBase) return UnpackSqlState(p->Code());
  return std::nullopt;
}

bool Is(const Error& e, const Error& target) {
  // A code of 0 would match every uncoded error in the chain.
  if (target.Code() == 0) return false;
  for (const Error* p = &e; p != nullptr; p = p->Cause())
    if (p->Code() == target.Code()) return true;
  return false;
}

const Error& ErrRecordNotFound() { static const Error e = Named("record not found", 1); return e; }
const Error& ErrDuplicatedKey() { static const Error e = Named("duplicated key not allowed", 2); return e; }
const Error& ErrForeignKeyViolated() { static const Error e = Named("violates foreign key constraint", 3); return e; }
const Error& ErrInvalidField() { static const Error e = Named("invalid field", 4); return e; }
const Error& ErrCheckConstraintViolated() { static const Error e = Named("violates check constraint", 5); return e; }

Error Translated(const Error& named, const Error& original) {
  // Text and code come from the named error.
  return Error(named.Message(), original).WithCode(named.Code()).QuietCause();
}

}  // namespace plomb::sql
