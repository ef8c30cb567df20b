#pragma once
#include <vector>

#include "platform/sql/sql.h"
#include "service/dao/dao.h"

namespace plomb::service::registry {

// Archive rows still marked recording (state 1) whose end has passed: their
// window ended while the service was down, so nobody finished them.
Result<std::vector<model::Video>> GetOverdueArchivedVideos(const dao::Dao& d, const sql::Context& ctx);

}  // namespace plomb::service::registry
