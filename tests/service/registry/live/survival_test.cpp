// Archive recordings against what an operator's host does to them: joins
// that fail, children left running while the daemon was down.

#include <filesystem>
#include <fstream>

#include "live_fixture.h"
#include "service/registry/orphans.h"

namespace plomb::service::registry::testing_live {
namespace {

size_t SegmentsIn(const std::string& dir) { return recorder::SegmentsOnDisk(dir).size(); }

TEST_F(RegistryLiveTest, AFailedJoinKeepsTheSegmentsAndTheRowUnfinishedUntilTheNextStartJoinsThem) {
  Feeder feeder(sample_, FreeUdpPort());
  auto g = NewRegistry();
  auto row = Insert(ArchiveRow(feeder.url(), Now() - 1, Now() + 25));
  const std::string stored_record_path = row.RecordPath;
  // The MP4's folder cannot be made: the join fails as on a full disk.
  const std::string blocker = s_.rec + "/" + row.Uid;
  std::ofstream(blocker) << "in the way";
  ASSERT_TRUE(g->PullVideo(std::make_shared<model::Video>(row)));
  const std::string dir = s_.tmp + "/" + row.Uid;
  ASSERT_TRUE(WaitUntil([&] { return SegmentsIn(dir) >= 2; }, 25s));
  ASSERT_TRUE(WaitUntil([&] { return g->FindArchive(feeder.url()) == nullptr; }, 40s));
  ASSERT_GE(SegmentsIn(dir), 2u);

  auto kept = Row(row.ID);
  EXPECT_EQ(kept.State, model::kStateRecording);
  EXPECT_EQ(kept.RecordPath, stored_record_path) << "the row names an MP4 that was never made";
  EXPECT_TRUE(std::filesystem::exists(dir + "/index.m3u8"));

  // The next start of the service, once the window's last second is over,
  // finishes the row from what was kept.
  ASSERT_TRUE(WaitUntil([&] { return Now() > row.EndedAt; }, 5s));
  std::filesystem::remove(blocker);
  auto next = NewRegistry();
  ASSERT_TRUE(next->InitRunningArchivedVideos());
  ASSERT_TRUE(WaitState(row.ID, model::kStateStopped, 20s));
  auto done = Row(row.ID);
  EXPECT_EQ(done.RecordPath, "/" + row.Uid + "/index.mp4");
  EXPECT_GT(ProbeSeconds(s_.rec + done.RecordPath), 3.0);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(RegistryLiveTest, AWindowThatEndedWhileDownBecomesAnMp4OfTheWindowNotOfTheDowntime) {
  const int64_t end = Now() + 6;
  auto row = ArchiveRow("udp://127.0.0.1:9/overdue", end - 60, end, model::kStateRecording);
  const std::string dir = s_.tmp + "/" + row.Uid;
  const int64_t began = Now();
  auto stale = StaleRecorder(sample_, dir);
  ASSERT_TRUE(stale.Valid());
  row.Pid = stale.Pid();
  row = Insert(row);
  // The old child records on, well past the end.
  ASSERT_TRUE(WaitUntil([&] { return Now() >= end + 12; }, 30s));
  const size_t written = SegmentsIn(dir);
  // Everything the child had finished by the window's end belongs in the MP4.
  // Measured rather than assumed: on a busy host the child starts late.
  double finished_by_end = 0;
  for (const auto& seg : recorder::SegmentsOnDisk(dir)) {
    struct stat st{};
    if (::stat(seg.c_str(), &st) == 0 && st.st_mtim.tv_sec < end) finished_by_end += ProbeSeconds(seg);
  }

  auto g = NewRegistry();
  ASSERT_TRUE(g->InitRunningArchivedVideos());
  ASSERT_TRUE(WaitState(row.ID, model::kStateStopped, 20s));
  EXPECT_TRUE(stale.WaitFor(2s).has_value()) << "the old child still runs";
  const double seconds = ProbeSeconds(s_.rec + Row(row.ID).RecordPath);
  // The child recorded from `began` at the earliest; the window's part of it,
  // plus the segment that held its end, give the MP4.
  const double window = static_cast<double>(end - began);
  EXPECT_GE(seconds, finished_by_end - 0.5) << written << " segments written";
  EXPECT_LE(seconds, window + 4.5) << written << " segments written";
}

TEST_F(RegistryLiveTest, StartUpEndsTheChildrenOfFoldersNoUnfinishedArchiveOwnsAndRemovesThem) {
  const int64_t now = Now();
  // A live recording of the crashed run: nobody owns it any more.
  const std::string live_uid = tools::StreamID();
  const std::string live_dir = s_.tmp + "/" + live_uid;
  auto orphan = StaleRecorder(sample_, live_dir);
  // An archive row that resumes: its child and folder are its own business.
  auto row = ArchiveRow("udp://127.0.0.1:9/resumes", now - 30, now + 300, model::kStateRecording);
  const std::string owned_dir = s_.tmp + "/" + row.Uid;
  auto owned = StaleRecorder(sample_, owned_dir);
  row.Pid = owned.Pid();
  row = Insert(row);
  // A process that names an orphan's playlist but is not ffmpeg.
  const std::string quiet_dir = s_.tmp + "/" + tools::StreamID();
  ::mkdir(quiet_dir.c_str(), 0777);
  auto bystander = process::Spawn({"sh", {"-c", "sleep 60", "sh", quiet_dir + "/index.m3u8"}});
  // A folder that is not a recording's.
  const std::string other_dir = s_.tmp + "/not-a-stream-id";
  ::mkdir(other_dir.c_str(), 0777);
  ASSERT_TRUE(orphan.Valid() && owned.Valid() && bystander);
  ASSERT_TRUE(WaitUntil([&] { return SegmentsIn(live_dir) >= 1 && SegmentsIn(owned_dir) >= 1; }, 20s));

  ASSERT_TRUE(CleanOrphanRecordings(dao_, s_.tmp, false));
  EXPECT_TRUE(orphan.WaitFor(5s).has_value()) << "the orphaned ffmpeg still runs";
  EXPECT_FALSE(std::filesystem::exists(live_dir));
  EXPECT_FALSE(std::filesystem::exists(quiet_dir));
  EXPECT_FALSE(owned.Done());
  EXPECT_TRUE(std::filesystem::exists(owned_dir + "/index.m3u8"));
  EXPECT_FALSE(bystander->Done());
  EXPECT_TRUE(std::filesystem::exists(other_dir));

  // With save_tmp the child is ended all the same and the folder stays.
  const std::string kept_dir = s_.tmp + "/" + tools::StreamID();
  auto kept = StaleRecorder(sample_, kept_dir);
  ASSERT_TRUE(WaitUntil([&] { return SegmentsIn(kept_dir) >= 1; }, 20s));
  ASSERT_TRUE(CleanOrphanRecordings(dao_, s_.tmp, true));
  EXPECT_TRUE(kept.WaitFor(5s).has_value());
  EXPECT_TRUE(std::filesystem::exists(kept_dir + "/index.m3u8"));
  owned.Kill();
  bystander->Kill();
}

TEST_F(RegistryLiveTest, AFolderRemovedUnderLiveAndArchiveRecordingsComesBackWithItsPlaylist) {
  Feeder feeder(sample_, FreeUdpPort());
  Feeder archive_feeder(sample_, FreeUdpPort());
  RegistryOptions o = FastOptions();
  o.temp.heartbeat_expiry_s = 600;  // one viewer's heartbeat lasts the test
  auto g = NewRegistry(o);
  auto live = std::make_shared<model::Video>();
  live->SourceURL = feeder.url();
  auto pulled = g->PullVideo(live);
  ASSERT_TRUE(pulled) << pulled.error().What();
  const std::string urls[] = {feeder.url()};
  ASSERT_TRUE(g->HealthCheck("viewer", urls));
  auto row = Insert(ArchiveRow(archive_feeder.url(), Now() - 1, Now() + 300));
  ASSERT_TRUE(g->PullVideo(std::make_shared<model::Video>(row)));
  const std::string dirs[] = {s_.tmp + "/" + (*pulled)->Uid, s_.tmp + "/" + row.Uid};
  for (const auto& dir : dirs) ASSERT_TRUE(WaitUntil([&] { return SegmentsIn(dir) >= 1; }, 25s)) << dir;

  // A cleanup job removes both folders.
  for (const auto& dir : dirs) std::filesystem::remove_all(dir);
  for (const auto& dir : dirs) {
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir + "/index.m3u8"); }, 40s)) << dir;
    EXPECT_TRUE(std::filesystem::exists(dir + "/ffmpeg.log")) << dir;
  }
  EXPECT_TRUE(g->FindTemp(feeder.url()));

  // What the archive recorded after the removal becomes its MP4.
  auto rec = g->FindArchive(archive_feeder.url());
  ASSERT_TRUE(rec);
  ASSERT_TRUE(WaitUntil([&] { return SegmentsIn(dirs[1]) >= 2; }, 25s));
  ASSERT_TRUE(rec->Stop());
  auto done = Row(row.ID);
  EXPECT_EQ(done.State, model::kStateStopped);
  EXPECT_GT(ProbeSeconds(s_.rec + done.RecordPath), 2.0);
}

}  // namespace
}  // namespace plomb::service::registry::testing_live
