#pragma once
// Error values of the SQL layer. Server errors carry their kind in
// plomb::Error::Code(): a MySQL error number as is, a PostgreSQL SQLSTATE
// packed into kSqlStateBase + base-36 digits. The named errors below are
// single values compared by code (Is walks the cause chain).

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace plomb::sql {

inline constexpr int kSqlStateBase = 0x40000000;
// Codes of named errors of this layer and the dialects above it.
inline constexpr int kNamedErrorBase = 0x7f000000;

int PackSqlState(std::string_view state);
std::string UnpackSqlState(int code);

// The MySQL error number / SQLSTATE of a server error, searched along the
// cause chain.
std::optional<int> MysqlErrorNumber(const Error& e);
std::optional<std::string> SqlState(const Error& e);

// True when e or one of its causes carries target's code (target must be a
// named error, code != 0).
bool Is(const Error& e, const Error& target);

// Named errors, as the store's callers know them.
const Error& ErrRecordNotFound();          // "record not found"
const Error& ErrDuplicatedKey();           // "duplicated key not allowed"
const Error& ErrForeignKeyViolated();      // "violates foreign key constraint"
const Error& ErrInvalidField();            // "invalid field"
const Error& ErrCheckConstraintViolated(); // "violates check constraint"

// A translated error: prints as the named error's text alone; the original
// stays its cause (codes, Full() for the statement log).
Error Translated(const Error& named, const Error& original);

}  // namespace plomb::sql
