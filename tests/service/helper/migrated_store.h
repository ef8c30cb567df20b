#pragma once
// The store over a scratch MySQL database migrated the way the daemon does it.

#include "db/db.h"
#include "db/migrations_embedded/migrations_embedded.h"
#include "db/scratch_db.h"
#include "service/dao/dao.h"

namespace plomb::service::helper::testing_support {

inline Result<dao::Dao> MigratedStore(plomb::testing::ScratchDatabase& scratch) {
  auto cfg = scratch.Config();
  auto src = migrate::Source::FromFiles(db::EmbeddedMigrations(), "db/migrations/mysql");
  if (!src) return Fail(src.error());
  auto mig = db::MigrateWithIOFS(cfg, *src);
  if (!mig && !migrate::IsNoChange(mig.error())) return Fail(mig.error());
  auto opened = db::Open(cfg);
  if (!opened) return Fail(opened.error());
  return dao::Dao(*opened);
}

}  // namespace plomb::service::helper::testing_support
