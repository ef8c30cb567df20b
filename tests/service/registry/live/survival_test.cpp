// Archive recordings against what an operator's host does to them: joins
// that fail, children left running while the daemon was down.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "live_fixture.h"
#include "service/recorder/commands.h"
#include "service/registry/orphans.h"
#include "service/registry/stale_child.h"
#include "service/registry/started_under.h"

namespace plomb::service::registry::testing_live {
namespace {

using testing_support::Parent;
using testing_support::StartUnder;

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

std::vector<std::string> Ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), "ffmpeg");
  return args;
}

TEST_F(RegistryLiveTest, StartUpEndsOurRecordingCommandUnderAnyParentButUsAndKeepsEveryFolderSomeoneWorksIn) {
  const int64_t now = Now();
  // Every ffmpeg here waits on opening a fifo nobody writes: it stays alive
  // with its arguments and costs nothing.
  const std::string fifo = s_.root.path() + "/never";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto folder = [&](const std::string& uid) {
    const std::string dir = s_.tmp + "/" + uid;
    ::mkdir(dir.c_str(), 0777);
    return dir;
  };
  auto live_cmd = [&](const std::string& uid) {
    return Ffmpeg(recorder::LiveRecordArgs(fifo, s_.tmp, uid, "error"));
  };
  std::vector<process::Child> children;
  struct Case {
    const char* what;
    std::string dir;
    std::vector<std::string> argv;
    pid_t pid;
    bool ended, folder_kept;
  };
  std::vector<Case> cases;
  // None outlives the test, whatever it ends with.
  struct EndAll {
    std::vector<Case>& cases;
    std::vector<process::Child>& children;
    ~EndAll() {
      for (const auto& c : cases)
        if (c.pid > 0 && !ProcessGone(c.pid)) ::kill(c.pid, SIGKILL);
      for (auto& p : children) p.Wait();
    }
  } end_all{cases, children};
  auto add = [&](const char* what, const std::vector<std::string>& argv, Parent parent, bool ended, bool kept,
                 std::string uid = tools::StreamID()) {
    const std::string dir = folder(uid);
    cases.push_back({what, dir, argv, StartUnder(s_.root.path(), argv, parent, children), ended, kept});
  };
  constexpr Parent kGone = Parent::kGone;
  std::string uid = tools::StreamID();
  add("a live recording a killed run left", live_cmd(uid), kGone, true, false, uid);
  uid = tools::StreamID();
  add("an archive recording whose row is gone", Ffmpeg(recorder::ArchiveRecordArgs(fifo, s_.tmp, uid, "info")), kGone,
      true, false, uid);
  uid = tools::StreamID();
  // A parent that still runs no longer keeps it: only one daemon runs on a
  // host, so that parent is a supervisor that took a killed run's child over,
  // and the child is a leftover all the same.
  add("our command under a parent that still runs", live_cmd(uid), Parent::kRunning, true, false, uid);
  uid = tools::StreamID();
  // What the daemon's own children are to it.
  add("our command as our own child", live_cmd(uid), Parent::kUs, false, true, uid);
  uid = tools::StreamID();
  ASSERT_EQ(::mkfifo((folder(uid) + "/index.m3u8").c_str(), 0600), 0);
  add("an operator's ffmpeg reading the playlist",
      Ffmpeg({"-i", s_.tmp + "/" + uid + "/index.m3u8", "-c", "copy", s_.root.path() + "/copy.ts"}), kGone, false,
      true, uid);
  uid = tools::StreamID();
  add("an operator's ffmpeg writing the folder",
      Ffmpeg({"-i", fifo, "-c", "copy", "-f", "hls", "-hls_time", "2", "-hls_segment_filename",
              s_.tmp + "/" + uid + "/index_%08d.ts", s_.tmp + "/" + uid + "/index.m3u8"}),
      kGone, false, true, uid);
  uid = tools::StreamID();
  add("a process naming the playlist that is not ffmpeg",
      {"sh", "-c", "sleep 60; true", "sh", s_.tmp + "/" + uid + "/index.m3u8"}, kGone, false, true, uid);
  add("a folder nobody works in", {}, kGone, false, false);
  // An archive row that resumes: its child and folder are its own business.
  auto row = ArchiveRow("udp://127.0.0.1:9/resumes", now - 30, now + 300, model::kStateRecording);
  add("the child of an unfinished archive row", Ffmpeg(recorder::ArchiveRecordArgs(fifo, s_.tmp, row.Uid, "info")),
      kGone, false, true, row.Uid);
  row.Pid = cases.back().pid;
  row = Insert(row);
  // A folder that is not a recording's.
  const std::string other_dir = folder("not-a-stream-id");
  // Each has run its program by now, not only been forked by its shell.
  for (const auto& c : cases) {
    if (c.argv.empty()) continue;
    ASSERT_GT(c.pid, 0) << c.what << " did not start";
    ASSERT_TRUE(WaitUntil([&] { return ProcessArgs(c.pid) == c.argv; }, 10s)) << c.what;
  }

  ASSERT_TRUE(CleanOrphanRecordings(dao_, s_.tmp, false));
  for (const auto& c : cases) {
    if (c.pid != 0) {
      if (c.ended) {
        EXPECT_TRUE(WaitUntil([&] { return ProcessGone(c.pid); }, 5s)) << c.what << " still runs";
      } else {
        EXPECT_FALSE(ProcessGone(c.pid)) << c.what << " was ended";
      }
    }
    EXPECT_EQ(std::filesystem::exists(c.dir), c.folder_kept) << c.what;
  }
  EXPECT_TRUE(std::filesystem::exists(other_dir));

  // With save_tmp an orphan is ended all the same and its folder stays.
  uid = tools::StreamID();
  const std::string kept_dir = folder(uid);
  const pid_t kept = StartUnder(s_.root.path(), live_cmd(uid), kGone, children);
  cases.push_back({"kept", kept_dir, {}, kept, true, true});
  ASSERT_GT(kept, 0);
  ASSERT_TRUE(WaitUntil([&] { return ProcessArgs(kept) == live_cmd(uid); }, 10s));
  ASSERT_TRUE(CleanOrphanRecordings(dao_, s_.tmp, true));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(kept); }, 5s));
  EXPECT_TRUE(std::filesystem::exists(kept_dir));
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
