/*
 * Loads migration scripts into a list sorted by version and applies the pending up scripts to a
 * MySQL or PostgreSQL database. Source::Add parses each file name and pairs the up and down files
 * of one version in one entry. Runner::Up takes a server-side lock and reads the one-row
 * schema_migrations table. For each later version it marks the row dirty, runs the script and
 * marks it clean, each mark in its own transaction.
 */
#include "platform/migrate/migrate.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/log/log.h"
#include "platform/sql/errors.h"

namespace plomb::migrate {

namespace {

// Seconds GET_LOCK waits on MySQL before Lock reports a timeout; the PostgreSQL path does not use
// it.
constexpr int kLockTimeoutSeconds = 30;

// Gives the name of path when it sits directly below root, else empty. Trailing slashes of root
// are dropped, then path must be root, a slash and a name with no further slash. With root
// "db/m/", "db/m/1_a.up.sql" gives "1_a.up.sql", while "db/m/x/1_a.up.sql", "db/mm/1_a.up.sql" and
// "db/m" give empty.
std::string_view DirectChild(std::string_view path, std::string_view root) {
  std::string_view r = root;
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (path.size() <= r.size() + 1 || !path.starts_with(r) || path[r.size()] != '/') return {};
  std::string_view rest = path.substr(r.size() + 1);
  if (rest.find('/') != std::string_view::npos) return {};
  return rest;
}

// True for an empty script and for one of only spaces, tabs and line ends; Up skips running such
// scripts.
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
}

// A stable 63-bit key for PostgreSQL's advisory lock.
int64_t LockKey(std::string_view name) {
  // Folds each byte in by xor then multiply, wrapping modulo 2^64. The final shift drops the top
  // bit so the cast gives a non-negative bigint, and one name gives one key in every process.
  uint64_t h = 1469598103934665603ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return static_cast<int64_t>(h >> 1);
}

}  // namespace

Status Source::Add(std::string_view name, std::string_view content) {
  // <version>_<title>.(up|down).sql
  size_t us = name.find('_');
  int64_t version = 0;
  // A name without '_' gives from_chars an empty range, which fails; otherwise only the part
  // before the first '_' is read. "12_add_users.up.sql" gives version 12 and title "add_users".
  // "12a_x.up.sql" fails because p stops before 'a', and "-3_x.up.sql" parses but is refused by
  // version < 0.
  auto [p, ec] = std::from_chars(name.data(), name.data() + (us == std::string_view::npos ? 0 : us), version);
  if (us == std::string_view::npos || ec != std::errc() || p != name.data() + us || version < 0)
    return Failf("malformed migration file name \"{}\"", name);
  bool up;
  std::string_view title = name.substr(us + 1);
  if (title.ends_with(".up.sql")) {
    up = true;
    title.remove_suffix(7);
  } else if (title.ends_with(".down.sql")) {
    up = false;
    title.remove_suffix(9);
  } else {
    return Failf("malformed migration file name \"{}\"", name);
  }
  // The binary search keeps migrations_ sorted by version whatever order files arrive in. The
  // entry's title comes from whichever file of that version came first.
  auto it = std::lower_bound(migrations_.begin(), migrations_.end(), version,
                             [](const Migration& m, int64_t v) { return m.version < v; });
  if (it == migrations_.end() || it->version != version) {
    it = migrations_.insert(it, Migration{});
    it->version = version;
    it->title = std::string(title);
  }
  // A second up file, or a second down file, for one version fails rather than replacing the first
  // script.
  if ((up && it->has_up) || (!up && it->has_down)) return Failf("duplicate migration file for version {}", version);
  (up ? it->has_up : it->has_down) = true;
  (up ? it->up : it->down) = std::string(content);
  return Ok();
}

Result<Source> Source::FromFiles(std::span<const File> files, std::string_view root) {
  Source s;
  bool any = false;
  for (const File& f : files) {
    std::string_view name = DirectChild(f.path, root);
    if (name.empty()) continue;
    any = true;
    if (auto st = s.Add(name, f.content); !st) return tl::unexpected(st.error());
  }
  // Only when no file at all lies directly below root is it reported like a missing folder;
  // malformed names fail in Add instead.
  if (!any) return Failf("open {}: file does not exist", root);
  return s;
}

Result<Source> Source::FromDirectory(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return Failf("open {}: {}", path, ec.message());
  Source s;
  // Unlike FromFiles, an empty folder gives an empty Source, and every regular file must have a
  // well-formed migration name. Add sorts by version, so directory order does not set the apply
  // order.
  for (const auto& e : it) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) return Failf("read {} failed", e.path().string());
    if (auto st = s.Add(e.path().filename().string(), ss.str()); !st) return tl::unexpected(st.error());
  }
  return s;
}

const Migration* Source::Find(int64_t version) const {
  for (const auto& m : migrations_)
    if (m.version == version) return &m;
  return nullptr;
}

std::vector<std::string> ListFiles(std::span<const File> files, std::string_view root) {
  std::vector<std::string> out;
  for (const File& f : files) {
    std::string_view name = DirectChild(f.path, root);
    if (!name.empty()) out.emplace_back(name);
  }
  // Sorted as text, so "10_b.up.sql" comes before "2_a.up.sql"; this is not version order.
  std::sort(out.begin(), out.end());
  return out;
}

const Error& ErrNoChange() {
  // One shared instance with a fixed code, so IsNoChange can recognise it through sql::Is after
  // callers pass it on.
  static const Error e = Error("no change").WithCode(sql::kNamedErrorBase + 200);
  return e;
}

bool IsNoChange(const Error& e) { return sql::Is(e, ErrNoChange()); }

Status Runner::EnsureTable() {
  const char* ddl = conn_.backend() == sql::Backend::kMysql
                        ? "CREATE TABLE IF NOT EXISTS `schema_migrations` (version bigint not null primary key, "
                          "dirty boolean not null)"
                        : "CREATE TABLE IF NOT EXISTS \"schema_migrations\" (version bigint not null primary key, "
                          "dirty boolean not null)";
  return conn_.ExecScript(ddl);
}

Result<VersionState> Runner::Version() {
  const char* q = conn_.backend() == sql::Backend::kMysql ? "SELECT version, dirty FROM `schema_migrations` LIMIT 1"
                                                          : "SELECT version, dirty FROM \"schema_migrations\" LIMIT 1";
  auto rows = conn_.Query(q, {});
  if (!rows) return FailWrap("read schema version failed: ", rows.error());
  VersionState v;
  // An empty table means no migration has run. present stays false, and Up then applies from the
  // first version.
  if (rows->rows.empty()) return v;
  auto ver = rows->rows[0].Int(0);
  auto dirty = rows->rows[0].Bool(1);
  if (!ver) return tl::unexpected(ver.error());
  if (!dirty) return tl::unexpected(dirty.error());
  v.present = true;
  v.version = *ver;
  v.dirty = *dirty;
  return v;
}

Status Runner::SetVersion(int64_t version, bool dirty) {
  bool my = conn_.backend() == sql::Backend::kMysql;
  if (auto st = conn_.ExecScript(my ? "START TRANSACTION" : "BEGIN"); !st) return st;
  auto rollback = [&](Error e) -> Status {
    (void)conn_.ExecScript("ROLLBACK");
    return FailWrap("set schema version failed: ", std::move(e));
  };
  // Delete then insert inside one transaction keeps at most one row, which Version reads with
  // LIMIT 1. A failure before COMMIT rolls back, so the old row survives.
  auto del = conn_.Exec(my ? "DELETE FROM `schema_migrations`" : "DELETE FROM \"schema_migrations\"", {});
  if (!del) return rollback(del.error());
  sql::Value args[] = {version, dirty};
  auto ins = conn_.Exec(my ? "INSERT INTO `schema_migrations` (version, dirty) VALUES (?, ?)"
                           : "INSERT INTO \"schema_migrations\" (version, dirty) VALUES ($1, $2)",
                        args);
  if (!ins) return rollback(ins.error());
  if (auto st = conn_.ExecScript("COMMIT"); !st) return FailWrap("set schema version failed: ", st.error());
  return Ok();
}

Status Runner::Lock() {
  if (conn_.backend() == sql::Backend::kMysql) {
    sql::Value args[] = {lock_name_, int64_t{kLockTimeoutSeconds}};
    auto r = conn_.Query("SELECT GET_LOCK(?, ?)", args);
    if (!r) return FailWrap("acquire migration lock failed: ", r.error());
    // GET_LOCK gives 1 when the lock was taken; any other result, and no row at all, is reported
    // as a timeout.
    if (r->rows.empty() || r->rows[0].Text(0) != "1") return Fail("acquire migration lock failed: timeout");
    return Ok();
  }
  // pg_advisory_lock takes a bigint key, not a name, so the name is hashed; the call waits until
  // the lock is free.
  sql::Value args[] = {LockKey(lock_name_)};
  auto r = conn_.Query("SELECT pg_advisory_lock($1)", args);
  if (!r) return FailWrap("acquire migration lock failed: ", r.error());
  return Ok();
}

void Runner::Unlock() {
  // Nothing is sent on a broken connection. Release errors are dropped because Unlock runs from
  // Up's cleanup and has no way to report them.
  if (conn_.Broken()) return;
  if (conn_.backend() == sql::Backend::kMysql) {
    sql::Value args[] = {lock_name_};
    (void)conn_.Query("SELECT RELEASE_LOCK(?)", args);
  } else {
    sql::Value args[] = {LockKey(lock_name_)};
    (void)conn_.Query("SELECT pg_advisory_unlock($1)", args);
  }
}

Status Runner::Up(const Source& src) {
  if (auto st = Lock(); !st) return st;
  // Releases the lock on every return below, successful or not.
  struct Unlocker {
    Runner* r;
    ~Unlocker() { r->Unlock(); }
  } unlocker{this};

  // The lock is held before the table is read, so two processes cannot both see the same version
  // and run the same scripts.
  if (auto st = EnsureTable(); !st) return FailWrap("create schema_migrations failed: ", st.error());
  auto cur = Version();
  if (!cur) return tl::unexpected(cur.error());
  if (cur->present && cur->dirty) return Failf("Dirty database version {}. Fix and force version.", cur->version);
  // A stored version that no loaded file carries fails here rather than applying later scripts on
  // top of it.
  if (cur->present && src.Find(cur->version) == nullptr)
    return Failf("no migration found for version {}", cur->version);

  int applied = 0;
  // migrations are ascending. With the database at 3 and files for 1 to 5, versions 4 then 5 run.
  // A version with only a down file is passed over without touching the stored version.
  for (const Migration& m : src.migrations()) {
    if (cur->present && m.version <= cur->version) continue;
    if (!m.has_up) continue;
    // Marking dirty before the script and clean after means a failing script leaves its version
    // dirty, which the check above refuses on the next run. A blank script still moves the
    // version.
    if (auto st = SetVersion(m.version, true); !st) return st;
    if (!Blank(m.up)) {
      if (auto st = conn_.ExecScript(m.up); !st)
        return FailWrap(fmt::format("migration {}_{} failed: ", m.version, m.title), st.error());
    }
    if (auto st = SetVersion(m.version, false); !st) return st;
    ++applied;
  }
  if (applied == 0) return tl::unexpected(ErrNoChange());
  return Ok();
}

}  // namespace plomb::migrate
