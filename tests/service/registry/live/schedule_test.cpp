// Archive rows on the registry's scheduler: start-up restore, moved windows,
// rescheduled starts and retries of a source that never yields a playlist.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "db/log_capture.h"
#include "live_fixture.h"

namespace plomb::service::registry::testing_live {
namespace {

using plomb::testing::LogCapture;

TEST_F(RegistryLiveTest, StartUpRestoresUnfinishedRowsAndFinishesThoseThatEndedWhileDown) {
  Feeder feeder(sample_, FreeUdpPort());
  const int64_t now = Now();
  // Started before the stop, window still open.
  auto running = Insert(ArchiveRow(feeder.url(), now - 30, now + 120, model::kStateRecording));
  // Not started yet.
  auto ahead = Insert(ArchiveRow(UdpUrl(), now + 120, now + 180));
  // Ended while down, its old child still recording.
  auto overdue = ArchiveRow("udp://127.0.0.1:9/overdue", now - 60, now - 2, model::kStateRecording);
  const std::string overdue_dir = s_.tmp + "/" + overdue.Uid;
  auto stale = StaleRecorder(sample_, overdue_dir);
  ASSERT_TRUE(stale.Valid());
  ASSERT_TRUE(WaitUntil([&] {
    auto segs = recorder::ReadPlaylist(overdue_dir + "/index.m3u8", overdue_dir);
    return segs && segs->size() >= 2;
  }, 20s));
  // The window ends here, so what the child wrote so far belongs to it.
  overdue.EndedAt = Now();
  overdue.Pid = stale.Pid();
  overdue = Insert(overdue);
  // Ended while down; its stored pid now names an unrelated process.
  auto sleeper = process::Spawn({"sleep", {"60"}});
  ASSERT_TRUE(sleeper);
  auto foreign = ArchiveRow("udp://127.0.0.1:9/foreign", now - 60, now - 2, model::kStateRecording);
  foreign.Pid = sleeper->Pid();
  foreign = Insert(foreign);
  // Finished, although its end lies ahead: never recorded again.
  auto finished = Insert(ArchiveRow(UdpUrl(), now - 60, now + 60, model::kStateStopped));

  auto g = NewRegistry();
  ASSERT_TRUE(g->InitRunningArchivedVideos());

  // Start passed, end ahead: recording again within a second or two.
  ASSERT_TRUE(WaitUntil([&] { return g->FindArchive(feeder.url()) != nullptr; }, 4s));
  EXPECT_TRUE(WaitUntil([&] { auto r = Row(running.ID); return r.State == 1 && r.Pid > 0; }, 3s));

  // Start ahead: a job of the registry's scheduler at that second, named by task_id.
  const auto task = Row(ahead.ID).TaskID;
  ASSERT_NE(task, 0);
  ASSERT_TRUE(WaitUntil([&] { return !g->Scheduler().Entry(task).Next.IsZero(); }, 2s));
  EXPECT_EQ(g->Scheduler().Entry(task).Next.Unix(), ahead.StartedAt);
  EXPECT_EQ(g->FindArchive(ahead.SourceURL), nullptr);

  // Ended while down: old child ended, what it recorded joined, row finished.
  ASSERT_TRUE(WaitState(overdue.ID, model::kStateStopped, 20s));
  EXPECT_TRUE(stale.WaitFor(2s).has_value()) << "the old child still runs";
  auto o = Row(overdue.ID);
  EXPECT_EQ(o.RecordPath, "/" + overdue.Uid + "/index.mp4");
  EXPECT_GT(ProbeSeconds(s_.rec + o.RecordPath), 3.0);
  EXPECT_FALSE(std::filesystem::exists(overdue_dir));

  ASSERT_TRUE(WaitState(foreign.ID, model::kStateStopped, 10s));
  EXPECT_EQ(Row(foreign.ID).RecordPath, "/" + foreign.Uid + "/index.mp4");
  EXPECT_FALSE(sleeper->WaitFor(200ms).has_value()) << "an unrelated process was killed";

  auto f = Row(finished.ID);
  EXPECT_EQ(f.State, model::kStateStopped);
  EXPECT_EQ(f.TaskID, 0);
  EXPECT_EQ(g->FindArchive(finished.SourceURL), nullptr);

  sleeper->Kill();
  stale.Kill();
}

TEST_F(RegistryLiveTest, AMovedWindowIsJudgedByTheRowBeforeTheChange) {
  auto g = NewRegistry();
  const int64_t now = Now();
  // Pending, scheduled the way the service layer does it.
  auto pending = Insert(ArchiveRow(UdpUrl(), now + 100, now + 200));
  std::atomic<bool> old_job_ran{false};
  auto old_task = g->ScheduleArchiveStart(pending.ID, pending.StartedAt, [&] { old_job_ran = true; });
  ASSERT_TRUE(old_task);
  ASSERT_EQ(Row(pending.ID).TaskID, *old_task);
  // Running.
  auto running = Insert(ArchiveRow(UdpUrl(), now - 1, now + 100));
  ASSERT_TRUE(g->PullVideo(std::make_shared<model::Video>(running)));
  auto rec = g->FindArchive(running.SourceURL);
  ASSERT_TRUE(rec);
  const pid_t child = rec->ChildPid();
  // Finished.
  auto past = Insert(ArchiveRow(UdpUrl(), now - 100, now - 50, model::kStateStopped));

  const int64_t start = now + 3, end = now + 7;
  const int64_t ids[] = {pending.ID, running.ID, past.ID};
  ASSERT_TRUE(g->UpdateArchiveWindow(ids, start, end));
  for (int64_t id : ids) {
    auto r = Row(id);
    EXPECT_EQ(r.StartedAt, start) << id;
    EXPECT_EQ(r.EndedAt, end) << id;
  }

  // Pending: the old job is gone, the new one is the row's task and starts it.
  EXPECT_FALSE(g->Scheduler().Entry(*old_task).Valid());
  const auto new_task = Row(pending.ID).TaskID;
  EXPECT_NE(new_task, 0);
  EXPECT_NE(new_task, *old_task);
  EXPECT_TRUE(WaitUntil([&] { return g->FindArchive(pending.SourceURL) != nullptr; }, 6s));
  EXPECT_GE(Now(), start);

  // Running: same child until the new end, then stopped.
  EXPECT_EQ(rec->ChildPid(), child);
  EXPECT_EQ(Row(running.ID).State, model::kStateRecording);
  ASSERT_TRUE(WaitState(running.ID, model::kStateStopped, 10s));
  EXPECT_GE(Now(), end);
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(child); }, 5s));
  EXPECT_TRUE(WaitState(pending.ID, model::kStateStopped, 10s));

  // Finished: only its times changed.
  EXPECT_EQ(Row(past.ID).State, model::kStateStopped);
  EXPECT_EQ(Row(past.ID).TaskID, 0);
  EXPECT_EQ(g->FindArchive(past.SourceURL), nullptr);
  EXPECT_FALSE(old_job_ran.load());

  // Pending with a new start that has passed: the next second.
  auto late = Insert(ArchiveRow(UdpUrl(), Now() + 100, Now() + 200));
  const int64_t late_ids[] = {late.ID};
  ASSERT_TRUE(g->UpdateArchiveWindow(late_ids, Now() - 5, Now() + 60));
  EXPECT_TRUE(WaitUntil([&] { return g->FindArchive(late.SourceURL) != nullptr; }, 3s));
}

TEST_F(RegistryLiveTest, ReloadReschedulesFutureRowsAndLeavesStartedOnes) {
  auto g = NewRegistry();
  const int64_t now = Now();
  auto future = Insert(ArchiveRow(UdpUrl(), now + 50, now + 100));
  auto old_task = g->ScheduleArchiveStart(future.ID, future.StartedAt, [] {});
  ASSERT_TRUE(old_task);
  auto started = Insert(ArchiveRow(UdpUrl(), now - 50, now + 100));
  dao_.UpdateVideoTaskId({}, started.ID, 77);

  const int64_t f_ids[] = {future.ID};
  ASSERT_TRUE(dao_.UpdateVideo({}, f_ids, now + 80, now + 120));
  LogCapture logs;
  const int64_t ids[] = {future.ID, started.ID};
  ASSERT_TRUE(g->ReloadVideoRecordTask(ids));
  EXPECT_FALSE(g->Scheduler().Entry(*old_task).Valid());
  const auto task = Row(future.ID).TaskID;
  ASSERT_NE(task, 0);
  ASSERT_TRUE(WaitUntil([&] { return !g->Scheduler().Entry(task).Next.IsZero(); }, 2s));
  EXPECT_EQ(g->Scheduler().Entry(task).Next.Unix(), now + 80);
  EXPECT_EQ(Row(started.ID).TaskID, 77);
  auto warnings = logs.Texts(log::Level::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "归档视频录制已启动，不做修改，id=" + std::to_string(started.ID) +
                             ",sourceUrl=" + started.SourceURL);
}

TEST_F(RegistryLiveTest, ASourceThatNeverYieldsAPlaylistIsRetriedWhileTheWindowLasts) {
  RegistryOptions o = FastOptions();
  o.archive.playlist_timeout = 1500ms;
  o.archive.retry_delay = 1000ms;
  auto g = NewRegistry(o);
  const std::string quiet = UdpUrl();
  auto row = Insert(ArchiveRow(quiet, Now() - 1, Now() + 30));
  LogCapture logs;
  ASSERT_TRUE(g->PullVideo(std::make_shared<model::Video>(row)));
  const pid_t first = g->FindArchive(quiet)->ChildPid();

  std::vector<std::string> timeouts, retries, recovered;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& [level, text] : logs.Take()) {
      if (level == log::Level::Error && text.starts_with("错误: 等待文件 ")) timeouts.push_back(text);
      if (level == log::Level::Info && text.starts_with(" 1秒后将重新启动录制:")) retries.push_back(text);
      if (level == log::Level::Info && text.starts_with("已恢复归档视频流: ")) recovered.push_back(text);
    }
    return recovered.size() >= 2;
  }, 15s));
  const std::string playlist = s_.tmp + "/" + row.Uid + "/index.m3u8";
  ASSERT_GE(timeouts.size(), 2u);
  EXPECT_EQ(timeouts[0], "错误: 等待文件 " + playlist + " 超时 1 秒，文件仍未生成。" + quiet);
  EXPECT_EQ(retries[0], " 1秒后将重新启动录制:" + quiet);
  EXPECT_EQ(recovered[0], "已恢复归档视频流: " + quiet);
  EXPECT_TRUE(ProcessGone(first));
  auto current = g->FindArchive(quiet);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Snapshot().Uid, row.Uid);
  EXPECT_EQ(Row(row.ID).State, model::kStateRecording);
  EXPECT_EQ(Row(row.ID).Pid, current->ChildPid());
  EXPECT_FALSE(std::filesystem::exists(s_.rec + "/" + row.Uid + "/index.mp4"));
}

}  // namespace
}  // namespace plomb::service::registry::testing_live
