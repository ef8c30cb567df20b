#pragma once
// The two client back ends behind Connect (internal to this library).

#include "platform/sql/sql.h"

namespace plomb::sql {
Result<std::unique_ptr<Conn>> ConnectMysql(const ConnectParams& p);
Result<std::unique_ptr<Conn>> ConnectPostgres(const ConnectParams& p);
}  // namespace plomb::sql
