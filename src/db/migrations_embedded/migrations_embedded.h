#pragma once
// The SQL migration files of db/migrations/, compiled into the program. Paths
// are relative to the source tree: "db/migrations/<type>/<version>_<title>.up.sql".

#include <span>

#include "platform/migrate/migrate.h"

namespace plomb::db {

std::span<const migrate::File> EmbeddedMigrations();

}  // namespace plomb::db
