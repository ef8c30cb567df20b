#pragma once
// The one "table not found" error that both dialects return for a missing
// table. Compare with IsTableNotFound (by code, through wrapping contexts).

#include "platform/base/error.h"

namespace plomb::db {

const Error& ErrTableNotFound();
bool IsTableNotFound(const Error& e);

}  // namespace plomb::db
