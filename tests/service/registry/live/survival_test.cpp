// Archive recordings against what an operator's host does to them: joins
// that fail, children left running while the daemon was down.

#include <filesystem>
#include <fstream>

#include "live_fixture.h"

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

  auto g = NewRegistry();
  ASSERT_TRUE(g->InitRunningArchivedVideos());
  ASSERT_TRUE(WaitState(row.ID, model::kStateStopped, 20s));
  EXPECT_TRUE(stale.WaitFor(2s).has_value()) << "the old child still runs";
  const double seconds = ProbeSeconds(s_.rec + Row(row.ID).RecordPath);
  // The child recorded from `began`; the window's part of it, plus the
  // segment that held its end, give the MP4.
  const double window = static_cast<double>(end - began);
  EXPECT_GE(seconds, window - 2.5) << written << " segments written";
  EXPECT_LE(seconds, window + 4.5) << written << " segments written";
}

}  // namespace
}  // namespace plomb::service::registry::testing_live
