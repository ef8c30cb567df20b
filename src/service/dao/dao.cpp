/*
 * Stores and queries Video rows through sql::DB. The constructor builds most statement texts once
 * for the database's dialect. Each call wraps one with Stmt::Over and supplies values with Arg in
 * slot order. Reads go through Scan, which maps columns by name once per result and then fills
 * Videos with FromRow, so a table with fewer or reordered columns can still be read. InitDao opens
 * the store once, optionally migrates it, and marks leftover temporary recordings stopped.
 * CurrentDao returns null until that has happened.
 */
#include "service/dao/dao.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "db/db.h"
#include "platform/log/log.h"
#include "platform/sql/errors.h"

namespace plomb::service::dao {

namespace {

// The columns of a row, in the order of the Video record.
constexpr std::string_view kColumns[] = {"id",       "source_url", "index_path", "record_path", "state",
                                         "pid",      "uid",        "archived",   "started_at",  "ended_at",
                                         "created_at", "updated_at", "task_id"};
// Never a valid column index, so it marks a column the result lacks.
constexpr size_t kAbsent = static_cast<size_t>(-1);

using Positions = std::array<size_t, std::size(kColumns)>;

// Where each of kColumns stands in a result; kAbsent for a column the table
// does not have (a database whose migrations were never applied), which then
// reads as its zero value.
Positions ColumnPositions(const sql::RowView& r) {
  // For example, if a result lists "uid" third, the in-place test fails and the inner search sets
  // at[6] = 2. When a name occurs twice, the first occurrence wins.
  Positions at;
  at.fill(kAbsent);
  for (size_t i = 0; i < r.size(); ++i) {
    const std::string_view name = r.Name(i);
    // "SELECT *" lists the table's columns in this order: try that first.
    if (i < std::size(kColumns) && name == kColumns[i]) {
      if (at[i] == kAbsent) at[i] = i;
      continue;
    }
    for (size_t c = 0; c < std::size(kColumns); ++c)
      if (at[c] == kAbsent && name == kColumns[c]) at[c] = i;
  }
  return at;
}

// Reads the row straight from the result's cells into v.
Status FromRow(const sql::RowView& r, const Positions& at, Video& v) {
  // An absent column leaves the field's existing value.
  auto text = [&](size_t c, std::string& out) {
    if (at[c] != kAbsent) out.assign(r.Text(at[c]));
  };
  // The int64 read is cast to the field's own type.
  auto num = [&](size_t c, auto& out) -> Status {
    if (at[c] == kAbsent) return Ok();
    auto n = r.Int(at[c]);
    if (!n) return tl::unexpected(n.error());
    out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
    return Ok();
  };
  auto time = [&](size_t c, model::DateTime& out) -> Status {
    if (at[c] == kAbsent) return Ok();
    auto t = model::DateTime::Parse(r.Text(at[c]));
    if (!t) return tl::unexpected(t.error());
    out = *t;
    return Ok();
  };
  // Text columns are always copied. Numbers and times stop at the first failure, leaving the later
  // fields untouched.
  Status st = num(0, v.ID);
  text(1, v.SourceURL), text(2, v.IndexPath), text(3, v.RecordPath);
  if (st) st = num(4, v.State);
  if (st) st = num(5, v.Pid);
  text(6, v.Uid);
  if (st) st = num(7, v.Archived);
  if (st) st = num(8, v.StartedAt);
  if (st) st = num(9, v.EndedAt);
  if (st) st = time(10, v.CreatedAt);
  if (st) st = time(11, v.UpdatedAt);
  if (st) st = num(12, v.TaskID);
  if (!st) return FailWrap("read videos row failed: ", st.error());
  return Ok();
}

// Returns the same instant it stores in `into`, so the written timestamp and the in-memory record
// agree.
sql::Value Now(model::DateTime& into) {
  into = model::DateTime::Now();
  return sql::Timestamp{into.Unix()};
}

constexpr const char* kNotOpen = "video store is not open";

std::once_flag g_init_once;
Dao g_dao;
bool g_dao_set = false;

}  // namespace

// Held through a shared_ptr, so copies of a Dao share one set of texts.
struct Dao::Texts {
  std::string by_id, by_source, insert, update, stop, unfinished, task_id, del;
};

// Each Bind marks an argument slot; only the SQL text is kept. Callers later give the real values
// with Arg, in the same order as the slots.
Dao::Dao(std::shared_ptr<sql::DB> db) : db_(std::move(db)) {
  const sql::Dialect& d = db_->dialect();
  auto t = std::make_shared<Texts>();
  auto sel = [&] { return SelectFrom(); };
  {
    auto s = sel();
    s.Raw(" WHERE ").Ident("id").Raw(" = ").Bind(int64_t{0}).Raw(" ORDER BY ").Ident("id").Raw(" LIMIT 1");
    t->by_id = s.sql();
  }
  {
    auto s = sel();
    // Two slots: the URL, then the state that GetVideoBySource passes as kStateRecording.
    s.Raw(" WHERE ").Ident("source_url").Raw(" = ").Bind(int64_t{0});
    s.Raw(" AND ").Ident("state").Raw(" = ").Bind(int64_t{0});
    s.Raw(" ORDER BY ").Ident("id").Raw(" LIMIT 1");
    t->by_source = s.sql();
  }
  {
    sql::Stmt s(d);
    // Lists every column except id, giving 12 slots. Dialects that return the id get RETURNING, so
    // SaveVideo reads the new id as a query result.
    s.Raw("INSERT INTO ").Ident(Video::TableName()).Raw(" (");
    for (size_t i = 1; i < std::size(kColumns); ++i) {
      if (i > 1) s.Raw(",");
      s.Ident(kColumns[i]);
    }
    s.Raw(") VALUES (");
    for (size_t i = 1; i < std::size(kColumns); ++i) {
      if (i > 1) s.Raw(",");
      s.Bind(int64_t{0});
    }
    s.Raw(")");
    if (d.InsertReturnsId()) s.Raw(" RETURNING ").Ident("id");
    t->insert = s.sql();
  }
  {
    sql::Stmt s(d);
    s.Raw("UPDATE ").Ident(Video::TableName()).Raw(" SET ");
    // Ten columns, then the id slot: 11 arguments. created_at and task_id are never written here.
    for (auto c : {"source_url", "index_path", "record_path", "state", "pid", "uid", "archived", "started_at",
                   "ended_at", "updated_at"}) {
      if (std::string_view(c) != "source_url") s.Raw(",");
      s.Ident(c).Raw("=").Bind(int64_t{0});
    }
    s.Raw(" WHERE ").Ident("id").Raw(" = ").Bind(int64_t{0});
    t->update = s.sql();
  }
  {
    sql::Stmt s(d);
    s.Raw("UPDATE ").Ident(Video::TableName()).Raw(" SET ");
    s.Ident("state").Raw("=").Bind(int64_t{0}).Raw(",").Ident("updated_at").Raw("=").Bind(int64_t{0});
    // Slot order: new state, updated_at, matched state, archived kind.
    s.Raw(" WHERE ").Ident("state").Raw(" = ").Bind(int64_t{0});
    s.Raw(" AND ").Ident("archived").Raw(" = ").Bind(int64_t{0});
    t->stop = s.sql();
  }
  {
    auto s = sel();
    // Slot order: a Unix time that ended_at must exceed, then the archived kind.
    s.Raw(" WHERE ").Ident("ended_at").Raw(" > ").Bind(int64_t{0});
    s.Raw(" AND ").Ident("archived").Raw(" = ").Bind(int64_t{0});
    t->unfinished = s.sql();
  }
  {
    sql::Stmt s(d);
    s.Raw("UPDATE ").Ident(Video::TableName()).Raw(" SET ");
    s.Ident("task_id").Raw("=").Bind(int64_t{0}).Raw(",").Ident("updated_at").Raw("=").Bind(int64_t{0});
    s.Raw(" WHERE ").Ident("id").Raw(" = ").Bind(int64_t{0});
    t->task_id = s.sql();
  }
  {
    sql::Stmt s(d);
    s.Raw("DELETE FROM ").Ident(Video::TableName()).Raw(" WHERE ").Ident("id").Raw(" = ").Bind(int64_t{0});
    t->del = s.sql();
  }
  texts_ = std::move(t);
}

sql::Stmt Dao::SelectFrom() const {
  // Every column the table has, matched by name when read: a table still
  // without task_id (migrations off) can be read; only writes of it fail.
  sql::Stmt s(db_->dialect());
  s.Raw("SELECT * FROM ").Ident(Video::TableName());
  return s;
}

// Once a row fails to map, later rows are skipped but reading still finishes. A null from `next`
// skips a row. A database error is returned in preference to a mapping error.
Status Dao::Scan(const sql::Context& ctx, const sql::Stmt& stmt, sql::FunctionRef<Video*()> next) const {
  Positions at;
  bool first = true;
  Status mapped = Ok();
  auto n = db_->ReadRows(ctx, stmt, [&](const sql::RowView& r) {
    if (!mapped) return;
    // Positions come from the first row only and are reused for the rest.
    if (first) at = ColumnPositions(r), first = false;  // the same names on every row
    if (Video* v = next()) mapped = FromRow(r, at, *v);
  });
  if (!n) return tl::unexpected(n.error());
  return mapped;
}

Result<std::vector<Video>> Dao::Select(const sql::Context& ctx, const sql::Stmt& stmt) const {
  std::vector<Video> out;
  auto st = Scan(ctx, stmt, [&] { return &out.emplace_back(); });
  if (!st) return tl::unexpected(st.error());
  return out;
}

Result<std::optional<Video>> Dao::First(const sql::Context& ctx, const sql::Stmt& stmt) const {
  std::optional<Video> out;
  // Keeps only the first row; any further rows are skipped.
  auto st = Scan(ctx, stmt, [&]() -> Video* { return out ? nullptr : &out.emplace(); });
  if (!st) return tl::unexpected(st.error());
  return out;
}

Result<std::optional<Video>> Dao::GetVideoById(const sql::Context& ctx, int64_t id) const {
  if (!db_) return Fail(kNotOpen);
  auto s = sql::Stmt::Over(db_->dialect(), texts_->by_id);
  s.Arg(id);
  return First(ctx, s);
}

// With no ids it runs no query: it returns the context's error if there is one, otherwise an empty
// list.
Result<std::vector<Video>> Dao::GetVideos(const sql::Context& ctx, std::span<const int64_t> ids) const {
  if (!db_) return Fail(kNotOpen);
  if (ids.empty()) {
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    return std::vector<Video>();
  }
  auto s = SelectFrom();
  s.Raw(" WHERE ").Ident("id").Raw(" IN ").BindList(ids);
  return Select(ctx, s);
}

// Deleting an id that does not exist still succeeds, since rows affected is not checked.
Status Dao::DeleteVideo(const sql::Context& ctx, int64_t id) const {
  if (!db_) return Fail(kNotOpen);
  auto s = sql::Stmt::Over(db_->dialect(), texts_->del);
  s.Arg(id);
  auto r = db_->Exec(ctx, s);
  if (!r) return tl::unexpected(r.error());
  return Ok();
}

Result<std::optional<Video>> Dao::GetVideoBySource(const sql::Context& ctx, std::string_view source_url) const {
  if (!db_) return Fail(kNotOpen);
  auto s = sql::Stmt::Over(db_->dialect(), texts_->by_source);
  s.Arg(std::string(source_url)).Arg(int64_t{model::kStateRecording});
  return First(ctx, s);
}

// ID 0 means a new row. The insert passes the 12 values in kColumns order, with created_at and
// updated_at both set to now, and takes the id from RETURNING or from last_insert_id. Updating an
// existing row writes the 10 update columns, so TaskID changes only through UpdateVideoTaskId. An
// id that matches no row still succeeds.
Status Dao::SaveVideo(const sql::Context& ctx, Video& v) const {
  if (!db_) return Fail(kNotOpen);
  const sql::Dialect& d = db_->dialect();
  model::DateTime now;
  sql::Value ts = Now(now);
  if (v.ID == 0) {
    auto s = sql::Stmt::Over(d, texts_->insert);
    s.Arg(v.SourceURL).Arg(v.IndexPath).Arg(v.RecordPath).Arg(int64_t{v.State}).Arg(int64_t{v.Pid}).Arg(v.Uid);
    s.Arg(int64_t{v.Archived}).Arg(v.StartedAt).Arg(v.EndedAt).Arg(ts).Arg(ts).Arg(int64_t{v.TaskID});
    if (d.InsertReturnsId()) {
      auto rows = db_->Query(ctx, s);
      if (!rows) return tl::unexpected(rows.error());
      if (rows->rows.empty()) return Fail("insert into videos returned no id");
      auto id = rows->rows[0].Int(0);
      if (!id) return tl::unexpected(id.error());
      v.ID = *id;
    } else {
      auto r = db_->Exec(ctx, s);
      if (!r) return tl::unexpected(r.error());
      v.ID = r->last_insert_id;
    }
    v.CreatedAt = v.UpdatedAt = now;
    return Ok();
  }
  auto s = sql::Stmt::Over(d, texts_->update);
  s.Arg(v.SourceURL).Arg(v.IndexPath).Arg(v.RecordPath).Arg(int64_t{v.State}).Arg(int64_t{v.Pid}).Arg(v.Uid);
  s.Arg(int64_t{v.Archived}).Arg(v.StartedAt).Arg(v.EndedAt).Arg(ts).Arg(v.ID);
  auto r = db_->Exec(ctx, s);
  if (!r) return tl::unexpected(r.error());
  v.UpdatedAt = now;
  return Ok();
}

// Every row still recording with the temporary archived kind becomes stopped.
Status Dao::StopTempVideos(const sql::Context& ctx) const {
  if (!db_) return Fail(kNotOpen);
  model::DateTime now;
  auto s = sql::Stmt::Over(db_->dialect(), texts_->stop);
  s.Arg(int64_t{model::kStateStopped}).Arg(Now(now)).Arg(int64_t{model::kStateRecording});
  s.Arg(int64_t{model::kArchivedTemp});
  auto r = db_->Exec(ctx, s);
  if (!r) return tl::unexpected(r.error());
  return Ok();
}

Result<std::vector<Video>> Dao::GetUnFinishArchivedVideos(const sql::Context& ctx) const {
  if (!db_) return Fail(kNotOpen);
  auto s = sql::Stmt::Over(db_->dialect(), texts_->unfinished);
  // Compares against the current Unix time in seconds, so only rows whose end is still ahead are
  // returned.
  s.Arg(static_cast<int64_t>(std::time(nullptr))).Arg(int64_t{model::kArchivedArchive});
  return Select(ctx, s);
}

// Built per call because the IN list length varies with ids.
Status Dao::UpdateVideo(const sql::Context& ctx, std::span<const int64_t> ids, int64_t start, int64_t end) const {
  if (!db_) return Fail(kNotOpen);
  if (ids.empty()) return ctx.Err();  // no row can match; never "IN ()"
  model::DateTime now;
  sql::Stmt s(db_->dialect());
  s.Raw("UPDATE ").Ident(Video::TableName()).Raw(" SET ");
  s.Ident("started_at").Raw("=").Bind(start).Raw(",");
  s.Ident("ended_at").Raw("=").Bind(end).Raw(",");
  s.Ident("updated_at").Raw("=").Bind(Now(now));
  s.Raw(" WHERE ").Ident("id").Raw(" IN ").BindList(ids);
  auto r = db_->Exec(ctx, s);
  if (!r) return tl::unexpected(r.error());
  return Ok();
}

Status Dao::UpdateVideoTaskId(const sql::Context& ctx, int64_t id, int32_t task_id) const {
  if (!db_) return Fail(kNotOpen);
  model::DateTime now;
  auto s = sql::Stmt::Over(db_->dialect(), texts_->task_id);
  s.Arg(int64_t{task_id}).Arg(Now(now)).Arg(id);
  auto r = db_->Exec(ctx, s);
  if (!r) return tl::unexpected(r.error());
  return Ok();
}

// A config error panics. A migration source that cannot be built flushes the log, prints a
// timestamped line to stderr and exits with status 1. A failed migration panics. The database is
// opened before migrating, and the Dao is built on that opened handle.
Dao NewDao(std::string_view section, std::span<const migrate::File> files) {
  auto cfg = NewDatabaseConfig(section);
  if (!cfg) log::Panic("config key[mysql] load error: {}", cfg.error().What());
  db::DatabaseConfig dc;
  dc.Host = cfg->Host;
  dc.Port = cfg->Port;
  dc.Driver = cfg->Type;
  dc.DBName = cfg->Database;
  dc.User = cfg->Username;
  dc.Password = cfg->Password;
  dc.MaxOpenConn = cfg->MaxOpenConn;
  dc.Socket = cfg->Socket;
  dc.StatementTimeout = cfg->StatementTimeout;
  dc.ConnWaitTimeout = cfg->ConnWaitTimeout;
  dc.IOTimeout = cfg->IOTimeout;
  db::Opened opened = db::Initialize(dc);
  if (cfg->AutoMigrate) {
    log::Info("read migration path files:{}", cfg->MigrationPath);
    for (const auto& name : migrate::ListFiles(files, cfg->MigrationPath)) log::Info("{}", name);
    auto src = migrate::Source::FromFiles(files, cfg->MigrationPath);
    if (!src) {
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      localtime_r(&t, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
      log::Flush();
      std::fprintf(stderr, "%s %s\n", stamp, src.error().What().c_str());
      std::fflush(stderr);
      std::exit(1);
    }
    if (auto st = db::MigrateWithIOFS(dc, *src); !st) log::Panic("{}", st.error().What());
    log::Info("db migration compele");
  }
  return Dao(opened.db);
}

// Only the first call's section and files are used; later calls return the same Dao whatever they
// pass. The result of StopTempVideos is discarded.
Dao& InitDao(std::string_view section, std::span<const migrate::File> files) {
  std::call_once(g_init_once, [&] {
    g_dao = NewDao(section, files);
    g_dao_set = true;
    (void)g_dao.StopTempVideos(sql::Context::Background());
  });
  return g_dao;
}

// Null until InitDao's first call has finished its setup.
Dao* CurrentDao() { return g_dao_set ? &g_dao : nullptr; }

}  // namespace plomb::service::dao
