// Archive windows end to end: scheduled start, recording, conversion at the
// end, the row; live pulls served by a running archive; restarts of a child.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "live_fixture.h"

namespace plomb::service::registry::testing_live {
namespace {

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(RegistryLiveTest, ArchiveStartsOnItsSecondRecordsAndBecomesOneMp4AtItsEnd) {
  Feeder feeder(sample_, FreeUdpPort());
  ASSERT_TRUE(feeder.Running());
  auto g = NewRegistry();
  // How soon a busy encoder lists its first segments is not ours to promise:
  // the window's end is set once the recording has been clipped.
  const int64_t start = Now() + 5;
  auto row = Insert(ArchiveRow(feeder.url(), start, start + 600));

  // Scheduled the way the service layer does it: the job reads the row and
  // pulls it as an archive.
  auto d = dao_;
  const int64_t id = row.ID;
  auto task = g->ScheduleArchiveStart(id, start, [g, d, id] {
    auto r = d.GetVideoById({}, id);
    ASSERT_TRUE(r && r->has_value());
    auto got = g->PullVideo(std::make_shared<model::Video>(**r));
    EXPECT_TRUE(got) << got.error().What();
  });
  ASSERT_TRUE(task);
  EXPECT_EQ(Row(id).TaskID, *task);

  ASSERT_TRUE(WaitUntil([&] { return g->FindArchive(feeder.url()) != nullptr; }, 10s));
  const double began = WallNow();
  EXPECT_GE(began, start - 0.05);
  EXPECT_LE(began, start + 2.0);
  auto rec = g->FindArchive(feeder.url());
  ASSERT_TRUE(WaitState(id, model::kStateRecording, 5s));
  const pid_t child = rec->ChildPid();
  ASSERT_GT(child, 0);
  auto stored = Row(id);
  EXPECT_EQ(stored.State, model::kStateRecording);
  EXPECT_EQ(stored.Pid, child);
  EXPECT_EQ(stored.IndexPath, "/" + row.Uid + "/index.m3u8");

  // A live pull of the same source is served by the archive: no second child.
  auto live = std::make_shared<model::Video>();
  live->SourceURL = feeder.url();
  auto pulled = g->PullVideo(live);
  ASSERT_TRUE(pulled) << pulled.error().What();
  EXPECT_EQ((*pulled)->IndexPath, "/" + row.Uid + "/index.m3u8");
  EXPECT_EQ(g->GetTempRecorderCount(), 0u);
  EXPECT_EQ(rec->ChildPid(), child);
  const std::string urls[] = {feeder.url()};
  EXPECT_TRUE(g->HealthCheck("viewer", urls));

  // A clip of the archive once a few segments exist.
  const std::string dir = s_.tmp + "/" + row.Uid;
  ASSERT_TRUE(WaitUntil([&] {
    auto segs = recorder::ReadPlaylist(dir + "/index.m3u8", dir);
    return segs && segs->size() >= 3;
  }, 60s));
  auto clip = g->RecordVideo(feeder.url(), 4);
  ASSERT_TRUE(clip) << clip.error().What();
  EXPECT_GT(ProbeSeconds(s_.rec + clip->record_path), 1.0);

  // The window ends a few seconds from now.
  const int64_t end = Now() + 3, window = end - start;
  const int64_t ids[] = {id};
  ASSERT_TRUE(g->UpdateArchiveWindow(ids, start, end));
  EXPECT_EQ(rec->ChildPid(), child);

  // How much the child has encoded by the window's end depends on the host's
  // speed, so the MP4 is judged against the playlist as last seen before the
  // join: it must hold all of that, and nothing from after the window.
  double listed = 0;
  ASSERT_TRUE(WaitUntil([&] {
    if (auto segs = recorder::ReadPlaylist(dir + "/index.m3u8", dir)) {
      double sum = 0;
      for (const auto& seg : *segs) sum += seg.seconds;
      listed = std::max(listed, sum);
    }
    return Row(id).State == model::kStateStopped;
  }, std::chrono::seconds(end - Now() + 30)));
  const double ended = WallNow();
  EXPECT_GE(ended, end - 0.05);
  EXPECT_LE(ended, end + 15.0);
  auto done = Row(id);
  EXPECT_EQ(done.RecordPath, "/" + row.Uid + "/index.mp4");
  const double seconds = ProbeSeconds(s_.rec + done.RecordPath);
  EXPECT_GE(seconds, listed - 0.5) << "MP4 of " << seconds << " s, the playlist listed " << listed << " s";
  EXPECT_LE(seconds, double(window) + 2.5) << "MP4 of " << seconds << " s for a window of " << window << " s";
  EXPECT_FALSE(std::filesystem::exists(dir)) << "temporary directory left behind";
  EXPECT_EQ(g->FindArchive(feeder.url()), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(child); }, 5s));
}

TEST_F(RegistryLiveTest, AChildThatDiesInsideTheWindowIsStartedAgainIntoTheSamePlaylist) {
  Feeder feeder(sample_, FreeUdpPort());
  auto g = NewRegistry();
  auto row = Insert(ArchiveRow(feeder.url(), Now() - 1, Now() + 120));
  auto got = g->PullVideo(std::make_shared<model::Video>(row));
  ASSERT_TRUE(got) << got.error().What();
  auto rec = g->FindArchive(feeder.url());
  ASSERT_TRUE(rec);
  const std::string dir = s_.tmp + "/" + row.Uid;
  auto segments = [&] {
    auto segs = recorder::ReadPlaylist(dir + "/index.m3u8", dir);
    return segs ? segs->size() : size_t{0};
  };
  ASSERT_TRUE(WaitUntil([&] { return segments() >= 2; }, 25s));
  const pid_t first = rec->ChildPid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);

  ASSERT_TRUE(WaitUntil([&] { pid_t p = rec->ChildPid(); return p != 0 && p != first; }, 10s));
  EXPECT_EQ(rec->Restarts(), 1);
  const size_t before = segments();
  ASSERT_TRUE(WaitUntil([&] { return segments() >= before + 2; }, 25s)) << "the playlist stopped growing";
  EXPECT_TRUE(WaitUntil([&] { return Row(row.ID).Pid == rec->ChildPid(); }, 5s)) << "row keeps the dead child's id";

  ASSERT_TRUE(rec->Stop());
  auto done = Row(row.ID);
  EXPECT_EQ(done.State, model::kStateStopped);
  double total = 0;
  {
    // Every segment of both children is in the list that was joined.
    std::ifstream list(s_.rec + "/" + row.Uid + "/file_list.txt");
    int lines = 0;
    for (std::string l; std::getline(list, l);) ++lines;
    EXPECT_GE(lines, static_cast<int>(before + 2));
    total = ProbeSeconds(s_.rec + done.RecordPath);
  }
  EXPECT_GT(total, 4.0);
}

TEST_F(RegistryLiveTest, StopEndsLiveChildrenAndLeavesArchiveChildrenRunning) {
  Feeder feeder(sample_, FreeUdpPort());
  auto g = NewRegistry();
  auto live = std::make_shared<model::Video>();
  live->SourceURL = feeder.url();
  ASSERT_TRUE(g->PullVideo(live));
  auto temp = g->FindTemp(feeder.url());
  ASSERT_TRUE(temp);
  const pid_t live_child = temp->ChildPid();

  // An archive of a source that sends nothing: its child just waits.
  const std::string quiet = UdpUrl();
  auto row = Insert(ArchiveRow(quiet, Now() - 1, Now() + 120));
  ASSERT_TRUE(g->PullVideo(std::make_shared<model::Video>(row)));
  auto archive = g->FindArchive(quiet);
  ASSERT_TRUE(archive);
  const pid_t archive_child = archive->ChildPid();
  ASSERT_GT(archive_child, 0);

  g->Stop();
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(live_child); }, 5s));
  EXPECT_EQ(g->GetTempRecorderCount(), 0u);
  EXPECT_FALSE(ProcessGone(archive_child));
  EXPECT_EQ(g->FindArchive(quiet), archive);
  EXPECT_EQ(Row(row.ID).State, model::kStateRecording);
}

TEST_F(RegistryLiveTest, ASecondArchiveOfTheSameSourceIsRefused) {
  const std::string quiet = UdpUrl();
  auto g = NewRegistry();
  auto a = Insert(ArchiveRow(quiet, Now() - 1, Now() + 60));
  auto b = Insert(ArchiveRow(quiet, Now() - 1, Now() + 60));
  ASSERT_TRUE(g->PullVideo(std::make_shared<model::Video>(a)));
  auto second = g->PullVideo(std::make_shared<model::Video>(b));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), "该源URL已存在归档视频: " + quiet);
  EXPECT_EQ(g->GetArchiveRecorderCount(), 1u);
}

}  // namespace
}  // namespace plomb::service::registry::testing_live
