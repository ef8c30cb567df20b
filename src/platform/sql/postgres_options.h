#pragma once
// The libpq connection keywords every PostgreSQL connection of ours opens
// with, so that a comparison with the bare client can open the same session.

#include <string>
#include <vector>

#include "platform/sql/sql.h"

namespace plomb::sql {

struct PostgresOptions {
  std::vector<std::string> keys, values;  // in pairs, for PQconnectdbParams
};
PostgresOptions PostgresOptionsFor(const ConnectParams& p);

}  // namespace plomb::sql
