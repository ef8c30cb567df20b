#pragma once
// Schema migrations from SQL files named "<version>_<title>.up.sql" and
// "<version>_<title>.down.sql", applied in version order. The applied version
// lives in the one-row table "schema_migrations" (version bigint primary key,
// dirty boolean): a script is marked dirty before it runs and clean after, so
// a failed script leaves the database dirty and later runs refuse it until
// someone repairs it by hand.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace plomb::migrate {

// A file compiled into the program: its path ("db/migrations/mysql/1_x.up.sql")
// and content.
struct File {
  std::string_view path;
  std::string_view content;
};

struct Migration {
  int64_t version = 0;
  std::string title;
  bool has_up = false, has_down = false;
  std::string up, down;
};

class Source {
 public:
  // The files directly below root (a folder path without trailing slash).
  // Fails when root holds no file ("no such folder"), or a name is malformed
  // or a version repeats.
  static Result<Source> FromFiles(std::span<const File> files, std::string_view root);
  // The same over a folder on disk.
  static Result<Source> FromDirectory(const std::string& path);

  const std::vector<Migration>& migrations() const { return migrations_; }
  const Migration* Find(int64_t version) const;

 private:
  Status Add(std::string_view name, std::string_view content);
  std::vector<Migration> migrations_;  // by version
};

// Names of the files directly below root, sorted; empty when there are none.
std::vector<std::string> ListFiles(std::span<const File> files, std::string_view root);

// "no change": nothing was pending. Callers usually count it as success.
const Error& ErrNoChange();
bool IsNoChange(const Error& e);

struct VersionState {
  bool present = false;  // a version row exists
  int64_t version = 0;
  bool dirty = false;
};

// The runner holds one connection for the whole run and serialises runs of
// several processes with a server-side lock.
class Runner {
 public:
  explicit Runner(sql::Conn& conn, std::string lock_name = "schema_migrations")
      : conn_(conn), lock_name_(std::move(lock_name)) {}

  Result<VersionState> Version();
  // Applies every pending up script; ErrNoChange when none was pending;
  // "Dirty database version N. Fix and force version." on a dirty database.
  Status Up(const Source& src);

 private:
  Status EnsureTable();
  Status SetVersion(int64_t version, bool dirty);
  Status Lock();
  void Unlock();

  sql::Conn& conn_;
  std::string lock_name_;
};

}  // namespace plomb::migrate
