#include "service/dao/dao.h"

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/dialect_error/dialect_error.h"
#include "db/log_capture.h"
#include "db/migrations_embedded/migrations_embedded.h"
#include "db/scratch_db.h"
#include "platform/settings/settings.h"
#include "platform/sql/errors.h"

namespace plomb::service::dao {
namespace {

using plomb::testing::LogCapture;
using plomb::testing::ScratchDatabase;

Video Make(const std::string& uid, int8_t state = model::kStateStarting, int8_t archived = model::kArchivedTemp) {
  Video v;
  v.SourceURL = "rtsp://cam/" + uid;
  v.IndexPath = "/" + uid + "/index.m3u8";
  v.RecordPath = "/" + uid + "/index.mp4";
  v.State = state;
  v.Uid = uid;
  v.Archived = archived;
  return v;
}

TEST(DBConfig, DecodesKeysWithoutCaseAndConvertsTexts) {
  YAML::Node n = YAML::Load(
      "TYPE: kingbase\nUserName: u\npassword: 'p w'\ndatabase: d\nhost: ::1\nport: '5432'\nMAXOPENCONN: 7\n"
      "sslMode: disable\nshowSql: 'true'\ndebug: 1\nautoMigrate: t\nmigrationPath: x\nbackupPath: /b\nunknown: 1\n"
      "statementTimeout: 12\nCONNWAITTIMEOUT: '7'\nioTimeout: 90\n");
  auto c = DecodeDBConfig(n);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->Type, "kingbase");
  EXPECT_EQ(c->Username, "u");
  EXPECT_EQ(c->Password, "p w");
  EXPECT_EQ(c->Host, "::1");
  EXPECT_EQ(c->Port, 5432);
  EXPECT_EQ(c->MaxOpenConn, 7);
  EXPECT_TRUE(c->ShowSQL);
  EXPECT_TRUE(c->Debug);
  EXPECT_TRUE(c->AutoMigrate);
  EXPECT_EQ(c->BackupPath, "/b");
  EXPECT_EQ(c->StatementTimeout, 12);
  EXPECT_EQ(c->ConnWaitTimeout, 7);
  EXPECT_EQ(c->IOTimeout, 90);
  EXPECT_TRUE(DecodeDBConfig(std::nullopt));
  EXPECT_EQ(DecodeDBConfig(std::nullopt)->Type, "");
  for (const char* bad : {"just text", "port: abc", "autoMigrate: maybe", "host: [a, b]"})
    EXPECT_FALSE(DecodeDBConfig(YAML::Load(bad))) << bad;
}

TEST(Dao, AStoreThatWasNeverOpenedFailsCleanly) {
  Dao dao;
  Video v = Make("x");
  EXPECT_FALSE(dao.SaveVideo({}, v));
  EXPECT_FALSE(dao.GetVideoById({}, 1));
  EXPECT_FALSE(dao.GetVideos({}, std::vector<int64_t>{1}));
  EXPECT_FALSE(dao.UpdateVideoTaskId({}, 1, 2));
}

TEST(DBConfig, NewDatabaseConfigNamesTheMigrationFolderAndWrapsErrors) {
  settings::ResetForTest();
  plomb::testing::TempDir dir;
  std::ofstream(dir.path() + "/config.yaml") << "mysql:\n  type: kingbase\n  migrationPath: elsewhere\nbad:\n  port: x\n";
  ASSERT_TRUE(settings::LoadFile(dir.path()));
  auto c = NewDatabaseConfig("mysql");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->MigrationPath, "db/migrations/kingbase");
  auto bad = NewDatabaseConfig("bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("unmarshal config error: ")) << bad.error().What();
  EXPECT_EQ(NewDatabaseConfig("absent")->MigrationPath, "db/migrations/");
  settings::ResetForTest();
}

class DaoTest : public ::testing::TestWithParam<sql::Backend> {
 protected:
  DaoTest() : db_(GetParam()) {}
  bool My() const { return GetParam() == sql::Backend::kMysql; }
  // Opens the scratch database the way the daemon does.
  bool Open() {
    if (!db_.created()) return false;
    cfg_ = db_.Config();
    auto o = db::Initialize(cfg_);
    auto src = migrate::Source::FromFiles(db::EmbeddedMigrations(), "db/migrations/" + cfg_.Driver);
    if (!src || !db::MigrateWithIOFS(cfg_, *src)) return false;
    dao_ = Dao(o.db);
    return true;
  }
  Video Saved(Video v) {
    EXPECT_TRUE(dao_.SaveVideo({}, v));
    return v;
  }
  ScratchDatabase db_;
  db::DatabaseConfig cfg_;
  Dao dao_;
};

#define OPEN_OR_SKIP()                 \
  do {                                 \
    PLOMB_REQUIRE_SCRATCH(db_);        \
    ASSERT_TRUE(Open());               \
  } while (0)

TEST_P(DaoTest, SaveInsertsThenUpdatesTheNineColumnsOnly) {
  OPEN_OR_SKIP();
  Video v = Make("a");
  v.Pid = 99;
  v.StartedAt = 1754043484;
  auto before = std::time(nullptr);
  ASSERT_TRUE(dao_.SaveVideo({}, v));
  EXPECT_GT(v.ID, 0);
  EXPECT_GE(v.CreatedAt.Unix(), before);
  EXPECT_LE(v.CreatedAt.Unix(), before + 2);
  auto got = dao_.GetVideoById({}, v.ID);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, v);  // whole seconds on both servers

  dao_.UpdateVideoTaskId({}, v.ID, 77);
  Video w = v;
  w.SourceURL = "rtmp://relay/desktop/x";
  w.IndexPath = "/b/index.m3u8";
  w.RecordPath = "";
  w.State = model::kStateStopped;
  w.Pid = 0;
  w.Uid = "b";
  w.Archived = model::kArchivedArchive;
  w.StartedAt = 0;
  w.EndedAt = 1754043544;
  w.TaskID = 5;  // not written by SaveVideo
  w.CreatedAt = model::DateTime::FromUnix(1);  // not written either
  ASSERT_TRUE(dao_.SaveVideo({}, w));
  got = dao_.GetVideoById({}, v.ID);
  ASSERT_TRUE(got && got->has_value());
  Video want = w;
  want.TaskID = 77;
  want.CreatedAt = v.CreatedAt;
  EXPECT_EQ(**got, want);
  EXPECT_GE((*got)->UpdatedAt.Unix(), v.UpdatedAt.Unix());
}

TEST_P(DaoTest, MissingRowsAreNoRowAndNoError) {
  OPEN_OR_SKIP();
  auto none = dao_.GetVideoById({}, 123456);
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(dao_.DeleteVideo({}, 123456));
  auto src = dao_.GetVideoBySource({}, "rtsp://nowhere");
  ASSERT_TRUE(src);
  EXPECT_FALSE(src->has_value());
}

TEST_P(DaoTest, GetVideoBySourceFindsTheFirstRecordingRow) {
  OPEN_OR_SKIP();
  Video stopped = Make("s1", model::kStateStopped);
  Video first = Make("s2", model::kStateRecording);
  Video second = Make("s3", model::kStateRecording);
  for (Video* v : {&stopped, &first, &second}) {
    v->SourceURL = "rtsp://same";
    ASSERT_TRUE(dao_.SaveVideo({}, *v));
  }
  auto got = dao_.GetVideoBySource({}, "rtsp://same");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ID, first.ID);
}

TEST_P(DaoTest, GetVideosTakesEmptySingleAndLongIdLists) {
  OPEN_OR_SKIP();
  std::vector<int64_t> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(Saved(Make("g" + std::to_string(i))).ID);
  auto empty = dao_.GetVideos({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto one = dao_.GetVideos({}, std::vector<int64_t>{ids[3]});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Uid, "g3");
  std::vector<int64_t> many = ids;
  for (int i = 0; i < 50; ++i) many.push_back(1'000'000 + i);  // 200 ids, 50 without rows
  auto all = dao_.GetVideos({}, many);
  ASSERT_TRUE(all) << all.error().What();
  EXPECT_EQ(all->size(), 150u);
  auto missing = dao_.GetVideos({}, std::vector<int64_t>{999999});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_P(DaoTest, DeleteRemovesOnlyThatRow) {
  OPEN_OR_SKIP();
  Video a = Saved(Make("d1")), b = Saved(Make("d2"));
  ASSERT_TRUE(dao_.DeleteVideo({}, a.ID));
  EXPECT_FALSE(dao_.GetVideoById({}, a.ID)->has_value());
  EXPECT_TRUE(dao_.GetVideoById({}, b.ID)->has_value());
}

TEST_P(DaoTest, StopTempVideosStopsOnlyRecordingLiveRows) {
  OPEN_OR_SKIP();
  struct Case { int8_t state, archived, want; } cases[] = {
      {0, 0, 0}, {1, 0, 2}, {2, 0, 2}, {3, 0, 3}, {1, 1, 1}, {0, 1, 0}};
  std::vector<int64_t> ids;
  for (size_t i = 0; i < std::size(cases); ++i)
    ids.push_back(Saved(Make("t" + std::to_string(i), cases[i].state, cases[i].archived)).ID);
  ASSERT_TRUE(dao_.StopTempVideos({}));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ((*dao_.GetVideoById({}, ids[i]))->State, cases[i].want) << i;
}

TEST_P(DaoTest, UnfinishedArchivesAreArchiveRowsEndingLater) {
  OPEN_OR_SKIP();
  const int64_t now = std::time(nullptr);
  Video ahead = Make("u1", 0, model::kArchivedArchive), past = Make("u2", 0, model::kArchivedArchive),
        live = Make("u3", 1, model::kArchivedTemp);
  ahead.EndedAt = now + 3600;
  past.EndedAt = now - 1;
  live.EndedAt = now + 3600;
  for (Video* v : {&ahead, &past, &live}) ASSERT_TRUE(dao_.SaveVideo({}, *v));
  auto got = dao_.GetUnFinishArchivedVideos({});
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, ahead.ID);
}

TEST_P(DaoTest, UpdateVideoSetsTheWindowOfListedRows) {
  OPEN_OR_SKIP();
  Video a = Saved(Make("w1")), b = Saved(Make("w2")), c = Saved(Make("w3"));
  ASSERT_TRUE(dao_.UpdateVideo({}, std::vector<int64_t>{a.ID, c.ID, 424242}, 100, 200));
  ASSERT_TRUE(dao_.UpdateVideo({}, {}, 1, 2));
  EXPECT_EQ((*dao_.GetVideoById({}, a.ID))->EndedAt, 200);
  EXPECT_EQ((*dao_.GetVideoById({}, c.ID))->StartedAt, 100);
  EXPECT_EQ((*dao_.GetVideoById({}, b.ID))->EndedAt, 0);
  ASSERT_TRUE(dao_.UpdateVideoTaskId({}, b.ID, 9));
  EXPECT_EQ((*dao_.GetVideoById({}, b.ID))->TaskID, 9);

  auto admin = sql::Connect(db_.Params());
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->ExecScript("DROP TABLE videos"));
  auto failed = dao_.UpdateVideo({}, std::vector<int64_t>{a.ID}, 1, 2);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(db::IsTableNotFound(failed.error())) << failed.error().What();
  auto task = dao_.UpdateVideoTaskId({}, a.ID, 1);
  ASSERT_FALSE(task);
  EXPECT_TRUE(db::IsTableNotFound(task.error())) << task.error().What();
}

TEST_P(DaoTest, DuplicateUidIsRefusedAndLoggedWithoutValues) {
  OPEN_OR_SKIP();
  Video a = Saved(Make("dup"));
  Video b = Make("dup");
  b.IndexPath = "/other/index.m3u8";
  b.SourceURL = "rtsp://admin:s3cret-pass@cam/1";
  ::testing::internal::CaptureStdout();
  auto r = dao_.SaveVideo({}, b);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_TRUE(sql::Is(r.error(), sql::ErrDuplicatedKey())) << r.error().What();
  EXPECT_EQ(r.error().What(), "duplicated key not allowed");
  EXPECT_EQ(b.ID, 0);
  // The statement log on standard output: "\r\n", the local time, the
  // caller, the failure with the server's own text, duration, rows, the
  // statement without its values.
  EXPECT_EQ(out.find("s3cret-pass"), std::string::npos) << out;
  ASSERT_TRUE(out.starts_with("\r\n")) << out;
  EXPECT_EQ(out[6], '/') << out;
  EXPECT_NE(out.find("service/dao/dao.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("duplicated key not allowed: "), std::string::npos) << out;
  EXPECT_NE(out.find(My() ? "Duplicate entry" : "duplicate key value"), std::string::npos) << out;
  EXPECT_NE(out.find("[rows:0]\33[0m INSERT INTO"), std::string::npos) << out;
}

TEST_P(DaoTest, ACancelledContextEndsTheQuery) {
  OPEN_OR_SKIP();
  std::stop_source stop;
  stop.request_stop();
  auto ctx = sql::Context().WithStop(stop.get_token());
  Video v = Make("c1");
  auto r = dao_.SaveVideo(ctx, v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "context canceled");
  EXPECT_FALSE(dao_.GetVideos(ctx, {}));
  EXPECT_FALSE(dao_.GetVideoById(ctx, 1));
}

// MariaDB's default sql_mode lets a row hold the zero date; such a time
// reads as unset, in the start-up restore and in list queries alike.
TEST_P(DaoTest, AZeroDateReadsAsUnset) {
  OPEN_OR_SKIP();
  if (!My()) GTEST_SKIP() << "only MariaDB stores zero dates";
  const int64_t later = std::time(nullptr) + 3600;
  auto admin = sql::Connect(db_.Params());
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->ExecScript(
      "SET SESSION sql_mode = ''; "
      "INSERT INTO videos (uid, source_url, index_path, state, archived, ended_at, created_at, updated_at) VALUES "
      "('z1', 'rtsp://cam/z1', '/z1/index.m3u8', 0, 1, " + std::to_string(later) +
      ", '0000-00-00 00:00:00', '0000-00-00 00:00:00')"));
  auto restore = dao_.GetUnFinishArchivedVideos({});
  ASSERT_TRUE(restore) << restore.error().What();
  ASSERT_EQ(restore->size(), 1u);
  const Video& z = (*restore)[0];
  EXPECT_EQ(z.Uid, "z1");
  EXPECT_EQ(z.EndedAt, later);
  EXPECT_FALSE(z.CreatedAt.IsSet());
  EXPECT_FALSE(z.UpdatedAt.IsSet());
  auto list = dao_.GetVideos({}, std::vector<int64_t>{z.ID});
  ASSERT_TRUE(list) << list.error().What();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].CreatedAt.IsSet());
  auto one = dao_.GetVideoById({}, z.ID);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_NE(json::Encode(**one).find("\"created_at\":\"\",\"updated_at\":\"\""), std::string::npos)
      << json::Encode(**one);
}

// autoMigrate off over a table of the first version (no task_id): reads
// work, and only writes of task_id fail.
TEST_P(DaoTest, ATableWithoutTaskIdIsReadAndOnlyItsWritesFail) {
  PLOMB_REQUIRE_SCRATCH(db_);
  cfg_ = db_.Config();
  auto src = migrate::Source::FromFiles(db::EmbeddedMigrations(), "db/migrations/" + cfg_.Driver);
  ASSERT_TRUE(src);
  auto admin = sql::Connect(db_.Params());
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->ExecScript(src->migrations()[0].up));
  ASSERT_TRUE((*admin)->ExecScript(
      "INSERT INTO videos (uid, source_url, index_path, state, archived, ended_at, created_at, updated_at) VALUES "
      "('o1', 'rtsp://cam/o1', '/o1/index.m3u8', 1, 1, " + std::to_string(std::time(nullptr) + 3600) +
      ", '2025-08-01 18:18:04', '2025-08-01 18:18:04')"));
  dao_ = Dao(db::Initialize(cfg_).db);

  auto restore = dao_.GetUnFinishArchivedVideos({});
  ASSERT_TRUE(restore) << restore.error().What();
  ASSERT_EQ(restore->size(), 1u);
  const Video old = (*restore)[0];
  EXPECT_EQ(old.Uid, "o1");
  EXPECT_EQ(old.TaskID, 0);
  EXPECT_EQ(old.CreatedAt.Format(), "2025-08-01 18:18:04");
  auto one = dao_.GetVideoById({}, old.ID);
  ASSERT_TRUE(one && one->has_value()) << (one ? "no row" : one.error().What());
  EXPECT_EQ(**one, old);
  auto list = dao_.GetVideos({}, std::vector<int64_t>{old.ID});
  ASSERT_TRUE(list && list->size() == 1u);
  auto by_source = dao_.GetVideoBySource({}, "rtsp://cam/o1");
  ASSERT_TRUE(by_source && by_source->has_value());

  Video fresh = Make("o2");
  EXPECT_FALSE(dao_.SaveVideo({}, fresh));  // the insert names task_id
  Video moved = old;
  moved.State = model::kStateStopped;
  EXPECT_TRUE(dao_.SaveVideo({}, moved));   // the update does not
  EXPECT_FALSE(dao_.UpdateVideoTaskId({}, old.ID, 3));
  EXPECT_EQ((*dao_.GetVideoById({}, old.ID))->State, model::kStateStopped);
}

INSTANTIATE_TEST_SUITE_P(Servers, DaoTest, ::testing::Values(sql::Backend::kMysql, sql::Backend::kPostgres),
                         [](const auto& info) { return std::string(info.param == sql::Backend::kMysql ? "MySQL" : "Postgres"); });

// The daemon's start-up: settings section, migration, and every live row
// still marked recording is stopped.
void StartUpStopsStaleRows(sql::Backend backend, bool use_init_dao) {
  ScratchDatabase db(backend);
  PLOMB_REQUIRE_SCRATCH(db);
  auto p = db.Params();
  settings::ResetForTest();
  plomb::testing::TempDir dir;
  std::ofstream(dir.path() + "/config.yaml")
      << "mysql:\n  type: " << plomb::testing::BackendName(backend) << "\n  host: " << p.host << "\n  port: " << p.port
      << "\n  username: " << p.user << "\n  password: " << p.password << "\n  database: " << db.name()
      << "\n  maxOpenConn: 3\n  autoMigrate: true\n  socket: /nonexistent.sock\n";
  ASSERT_TRUE(settings::LoadFile(dir.path()));

  // Rows left by a previous run (the first start migrates the table).
  Dao first = NewDao("mysql", db::EmbeddedMigrations());
  Video stale = Make("stale", model::kStateRecording), archive = Make("arch", model::kStateRecording, 1);
  ASSERT_TRUE(first.SaveVideo({}, stale));
  ASSERT_TRUE(first.SaveVideo({}, archive));

  LogCapture logs;
  Dao* dao = nullptr;
  Dao second;
  if (use_init_dao) {
    dao = &InitDao("mysql", db::EmbeddedMigrations());
    EXPECT_EQ(CurrentDao(), dao);
  } else {
    second = NewDao("mysql", db::EmbeddedMigrations());
    ASSERT_TRUE(second.StopTempVideos({}));
    dao = &second;
  }
  EXPECT_EQ((*dao->GetVideoById({}, stale.ID))->State, model::kStateStopped);
  EXPECT_EQ((*dao->GetVideoById({}, archive.ID))->State, model::kStateRecording);
  auto info = logs.Texts(log::Level::Info);
  const std::string folder = std::string("db/migrations/") + plomb::testing::BackendName(backend);
  EXPECT_NE(std::find(info.begin(), info.end(), "read migration path files:" + folder), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "1_v1.0.1_init_database.up.sql"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "db migration compele"), info.end());
  settings::ResetForTest();
}

TEST(StartUp, KingbaseInitDaoMigratesAndStopsStaleRows) { StartUpStopsStaleRows(sql::Backend::kPostgres, true); }
TEST(StartUp, MysqlNewDaoMigratesAndStopsStaleRows) { StartUpStopsStaleRows(sql::Backend::kMysql, false); }

TEST(StartUp, UnknownTypeEndsTheProcessWithStatusOne) {
  ScratchDatabase db(sql::Backend::kMysql);
  PLOMB_REQUIRE_SCRATCH(db);
  auto p = db.Params();
  settings::ResetForTest();
  plomb::testing::TempDir dir;
  // An unknown type connects as MySQL but has no migration folder.
  std::ofstream(dir.path() + "/config.yaml")
      << "mysql:\n  type: oracle\n  host: " << p.host << "\n  port: " << p.port << "\n  username: " << p.user
      << "\n  password: " << p.password << "\n  database: " << db.name() << "\n  autoMigrate: true\n  socket: /x.sock\n";
  ASSERT_TRUE(settings::LoadFile(dir.path()));
  EXPECT_EXIT(NewDao("mysql", db::EmbeddedMigrations()), ::testing::ExitedWithCode(1), "db/migrations/oracle");
  settings::ResetForTest();
}

}  // namespace
}  // namespace plomb::service::dao
