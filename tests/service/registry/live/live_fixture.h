#pragma once
// A registry over a scratch MariaDB database (migrated the way the daemon
// does it) with real ffmpeg feeders, and helpers to watch rows.

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/migrations_embedded/migrations_embedded.h"
#include "db/scratch_db.h"
#include "platform/process/process.h"
#include "service/dao/dao.h"
#include "service/recorder/ffmpeg/feeder.h"
#include "service/recorder/paths.h"
#include "service/recorder/recorder_fixture.h"
#include "service/registry/registry.h"
#include "service/tools/ids.h"

namespace plomb::service::registry::testing_live {

using namespace std::chrono_literals;
using recorder::testing_support::Feeder;
using recorder::testing_support::FreeUdpPort;
using recorder::testing_support::ProbeSeconds;
using recorder::testing_support::ProcessGone;
using recorder::testing_support::Scratch;
using recorder::testing_support::WaitUntil;

inline int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// An ffmpeg left over from an earlier run of the daemon, still appending to
// the row's playlist.
inline process::Child StaleRecorder(const std::string& sample, const std::string& dir) {
  ::mkdir(dir.c_str(), 0777);
  auto c = process::Spawn({"ffmpeg",
                           {"-v", "error", "-re", "-stream_loop", "-1", "-i", sample, "-c", "copy", "-f", "hls",
                            "-hls_time", "2", "-hls_list_size", "0", "-hls_flags", "append_list",
                            "-hls_segment_filename", dir + "/index_%08d.ts", dir + "/index.m3u8"}});
  return c ? *c : process::Child();
}

class RegistryLiveTest : public ::testing::Test {
 protected:
  RegistryLiveTest() : db_(sql::Backend::kMysql) {}

  void SetUp() override {
    PLOMB_REQUIRE_SERVER(bool(process::LookPath("ffmpeg")), "ffmpeg");
    PLOMB_REQUIRE_SCRATCH(db_);
    auto cfg = db_.Config();
    auto opened = db::Initialize(cfg);
    auto src = migrate::Source::FromFiles(db::EmbeddedMigrations(), "db/migrations/" + cfg.Driver);
    ASSERT_TRUE(src);
    ASSERT_TRUE(db::MigrateWithIOFS(cfg, *src));
    dao_ = dao::Dao(opened.db);
    sample_ = s_.root.path() + "/sample.ts";
    ASSERT_TRUE(recorder::testing_support::MakeSample(sample_));
  }

  // Short timings, so retries and restarts fit a test.
  static RegistryOptions FastOptions() {
    RegistryOptions o;
    o.temp.echo_fd = -1;
    o.archive.restart_min = 200ms;
    o.archive.playlist_timeout = 20s;
    return o;
  }

  std::shared_ptr<Registry> NewRegistry(RegistryOptions o = FastOptions()) {
    auto g = Registry::New(dao_, nullptr, o);
    registries_.push_back(g);
    return g;
  }

  void TearDown() override {
    // Archives outlive a registry's Stop: end them so no child is left.
    for (auto& g : registries_) {
      g->Stop();
      for (auto& v : archive_urls_) {
        if (auto a = g->FindArchive(v)) (void)a->Stop();
      }
    }
  }

  // An archive row as the service layer stores it.
  model::Video ArchiveRow(const std::string& url, int64_t start, int64_t end, int8_t state = 0) {
    model::Video v;
    v.SourceURL = url;
    v.Uid = tools::StreamID();
    v.IndexPath = "/" + tools::StreamID() + "/index.m3u8";
    v.RecordPath = "/" + tools::StreamID() + "/index.mp4";
    v.State = state;
    v.Archived = model::kArchivedArchive;
    v.StartedAt = start;
    v.EndedAt = end;
    return v;
  }

  model::Video Insert(model::Video v) {
    EXPECT_TRUE(dao_.SaveVideo({}, v));
    archive_urls_.push_back(v.SourceURL);
    return v;
  }

  model::Video Row(int64_t id) {
    auto r = dao_.GetVideoById({}, id);
    if (!r || !r->has_value()) return {};
    return **r;
  }

  bool WaitState(int64_t id, int8_t state, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return Row(id).State == state; }, timeout);
  }

  std::string UdpUrl() { return "udp://127.0.0.1:" + std::to_string(FreeUdpPort()); }

  // The next `times` writes that change the task_id of row `id` fail, as
  // they would for a deadlock victim or a dropped connection: a trigger
  // refuses them, counting down in a table that no rollback undoes.
  void FailTaskIdWrites(int64_t id, int times) {
    auto admin = sql::Connect(db_.Params());
    ASSERT_TRUE(admin) << admin.error().What();
    if (!failing_task_ids_) {
      ASSERT_TRUE((*admin)->ExecScript(
          "CREATE TABLE task_id_failures (id BIGINT PRIMARY KEY, n INT NOT NULL) ENGINE=MyISAM;"
          "CREATE TRIGGER fail_task_id BEFORE UPDATE ON videos FOR EACH ROW BEGIN"
          " IF NOT (NEW.task_id <=> OLD.task_id) AND (SELECT n FROM task_id_failures WHERE id = OLD.id) > 0 THEN"
          "  UPDATE task_id_failures SET n = n - 1 WHERE id = OLD.id;"
          "  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'task_id write refused';"
          " END IF;"
          "END"));
      failing_task_ids_ = true;
    }
    ASSERT_TRUE((*admin)->ExecScript("REPLACE INTO task_id_failures VALUES (" + std::to_string(id) + ", " +
                                     std::to_string(times) + ")"));
  }

  plomb::testing::ScratchDatabase db_;
  dao::Dao dao_;
  Scratch s_;
  std::string sample_;
  std::vector<std::shared_ptr<Registry>> registries_;
  std::vector<std::string> archive_urls_;
  bool failing_task_ids_ = false;
};

}  // namespace plomb::service::registry::testing_live
