/*
 * Finds archive rows still in state recording whose end time has already passed. One query selects
 * their ids against the current wall-clock second, then the full rows are loaded through the
 * store's GetVideos. When no id matches, an empty vector comes back without a second query.
 */
#include "service/registry/overdue_rows.h"

#include <ctime>

#include "platform/sql/db.h"
#include "platform/sql/dialect.h"

namespace plomb::service::registry {

Result<std::vector<model::Video>> GetOverdueArchivedVideos(const dao::Dao& d, const sql::Context& ctx) {
  if (!d.db()) return Fail("no video store");
  sql::Stmt s(d.db()->dialect());
  s.Raw("SELECT ").Ident("id").Raw(" FROM ").Ident(model::Video::TableName());
  s.Raw(" WHERE ").Ident("archived").Raw(" = ").Bind(int64_t{model::kArchivedArchive});
  s.Raw(" AND ").Ident("state").Raw(" = ").Bind(int64_t{model::kStateRecording});
  s.Raw(" AND ").Ident("ended_at").Raw(" <= ").Bind(static_cast<int64_t>(std::time(nullptr)));
  auto rows = d.db()->Query(ctx, s);
  if (!rows) return tl::unexpected(rows.error());
  std::vector<int64_t> ids;
  for (const auto& r : rows->rows) {
    auto id = r.Int(0);
    // An id that cannot be read as an integer fails the whole call; no row is skipped.
    if (!id) return tl::unexpected(id.error());
    ids.push_back(*id);
  }
  if (ids.empty()) return std::vector<model::Video>();
  return d.GetVideos(ctx, ids);
}

}  // namespace plomb::service::registry
