/*
 * Defines one shared table-not-found error with its own code and tests errors against it.
 */
#include "db/dialect_error/dialect_error.h"

#include "platform/sql/errors.h"

namespace plomb::db {

const Error& ErrTableNotFound() {
  static const Error e = Error("table not found").WithCode(sql::kNamedErrorBase + 100);
  return e;
}

bool IsTableNotFound(const Error& e) { return sql::Is(e, ErrTableNotFound()); }

}  // namespace plomb::db
