#pragma once
// The store of Video rows (table videos) and its start-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "platform/base/error.h"
#include "platform/migrate/migrate.h"
#include "platform/sql/db.h"
#include "service/model/video.h"

namespace plomb::service::dao {

using model::Video;

// The "mysql" settings section. Keys match without regard to case; texts
// convert to numbers and truth values where they fit.
struct DBConfig {
  std::string Type;           // type: "mysql" or "kingbase"
  std::string Username;       // username
  std::string Password;       // password
  std::string Database;       // database
  std::string Host;           // host
  int64_t Port = 0;           // port
  int64_t MaxOpenConn = 0;    // maxOpenConn
  std::string SSLMode;        // sslMode (not used)
  bool ShowSQL = false;       // showSql (not used)
  bool Debug = false;         // debug (not used)
  bool AutoMigrate = false;   // autoMigrate
  std::string MigrationPath;  // migrationPath: always "db/migrations/" + Type
  std::string BackupPath;     // backupPath (not used)
  std::string Socket;         // socket: MySQL Unix socket for host 127.0.0.1
  // Seconds; absent or 0 takes the database layer's default.
  int64_t StatementTimeout = 0;  // statementTimeout: a statement is cancelled after it
  int64_t ConnWaitTimeout = 0;   // connWaitTimeout: the longest wait for a pooled connection
  int64_t IOTimeout = 0;         // ioTimeout: the longest wait of one read or write
};

// Decodes a section node; an absent or null node gives an empty record.
Result<DBConfig> DecodeDBConfig(const std::optional<YAML::Node>& node);
// The named settings section, with MigrationPath set; errors are
// "unmarshal config error: ...".
Result<DBConfig> NewDatabaseConfig(std::string_view section);

// Queries of the store. Every query takes the caller's context first; a
// cancelled context ends it with an error. Safe from any thread; copies
// share one pool.
class Dao {
 public:
  Dao() = default;
  explicit Dao(std::shared_ptr<sql::DB> db);
  const std::shared_ptr<sql::DB>& db() const { return db_; }

  // The row with that id; nullopt when there is none.
  Result<std::optional<Video>> GetVideoById(const sql::Context& ctx, int64_t id) const;
  // The rows whose id is listed, in the database's order (empty list: none).
  Result<std::vector<Video>> GetVideos(const sql::Context& ctx, std::span<const int64_t> ids) const;
  // Deleting nothing is no error. Files on disk are not touched.
  Status DeleteVideo(const sql::Context& ctx, int64_t id) const;
  // The first recording row (state 1) of that source; nullopt when none.
  Result<std::optional<Video>> GetVideoBySource(const sql::Context& ctx, std::string_view source_url) const;
  // ID 0: inserts every column but id and sets ID, CreatedAt and UpdatedAt.
  // Otherwise updates source_url, index_path, record_path, state, pid, uid,
  // archived, started_at, ended_at and updated_at (sets UpdatedAt).
  Status SaveVideo(const sql::Context& ctx, Video& v) const;
  // Every live row still recording (state 1, archived 0) becomes stopped.
  Status StopTempVideos(const sql::Context& ctx) const;
  // Archive rows whose end is still ahead.
  Result<std::vector<Video>> GetUnFinishArchivedVideos(const sql::Context& ctx) const;
  // Sets started_at and ended_at of the listed rows.
  Status UpdateVideo(const sql::Context& ctx, std::span<const int64_t> ids, int64_t start, int64_t end) const;
  // Sets task_id.
  Status UpdateVideoTaskId(const sql::Context& ctx, int64_t id, int32_t task_id) const;

 private:
  // Reads the rows straight into the records `next` hands out, one per row
  // (nullptr: skip the row). For statements that only read (they may run
  // twice, see sql::DB::ReadRows).
  Status Scan(const sql::Context& ctx, const sql::Stmt& stmt, sql::FunctionRef<Video*()> next) const;
  Result<std::vector<Video>> Select(const sql::Context& ctx, const sql::Stmt& stmt) const;
  // The first row, nullopt when there is none.
  Result<std::optional<Video>> First(const sql::Context& ctx, const sql::Stmt& stmt) const;
  sql::Stmt SelectFrom() const;
  // The fixed statements, written once in the database's dialect.
  struct Texts;
  std::shared_ptr<sql::DB> db_;
  std::shared_ptr<const Texts> texts_;
};

// Opens the store from the settings section: corrects the settings, waits
// for the database, migrates when autoMigrate is set. Ends the process on a
// bad section or a failed migration.
Dao NewDao(std::string_view section, std::span<const migrate::File> files);

// Once per process (later calls return the same store): NewDao, then every
// live row still recording is marked stopped.
Dao& InitDao(std::string_view section, std::span<const migrate::File> files);
// The store made by InitDao, or nullptr before.
Dao* CurrentDao();

}  // namespace plomb::service::dao
