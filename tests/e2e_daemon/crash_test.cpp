// Daemons that end badly: a SIGKILL with live recordings, and commands that
// race the stop sequence. No ffmpeg of theirs may be left running.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_daemon/expect.h"

namespace plomb::e2e {
namespace {

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    E2E_REQUIRE_WORLD();
    StopSharedDaemon();
  }
};

// A folder name of the stream-id form, as the daemon's own folders have.
std::string StreamIdLike() {
  static int n = 0;
  char stamp[16];
  std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", std::localtime(&now));
  char hex[33];
  std::snprintf(hex, sizeof hex, "%016x%016x", static_cast<unsigned>(::getpid()), static_cast<unsigned>(++n));
  return std::string(stamp) + "-" + hex;
}

TEST_F(CrashTest, AKilledDaemonsLiveChildrenAndFoldersAreGoneAfterTheNextStartAndAnOperatorsFfmpegsStay) {
  std::string dir, folder;
  std::vector<pid_t> old_children;
  {
    Daemon d;
    ASSERT_TRUE(d.ready()) << d.error();
    dir = d.dir();
    Requester req;
    ASSERT_TRUE(req.ready());
    Feeder live;
    auto pulled = req.Call("PullVideoReq", "\"source_url\":" + Q(live.url()), 45s);
    ASSERT_TRUE(pulled);
    const std::string url = Parse(pulled).value("url", "");
    ASSERT_EQ(url.rfind("/files/", 0), 0u) << *pulled;
    folder = d.tmp_path() + "/" + url.substr(7, 47);
    ASSERT_TRUE(std::filesystem::exists(folder + "/index.m3u8"));
    old_children = FfmpegsUnder(d.tmp_path());
    ASSERT_FALSE(old_children.empty());

    d.Signal(SIGKILL);
    ASSERT_TRUE(d.Wait(10s));
    for (pid_t pid : old_children) ASSERT_TRUE(Alive(pid)) << "the crash itself ended child " << pid;
  }

  // An operator's ffmpeg reading a playlist under tmp_path (held on opening
  // it) and one writing there. Like the killed run's children, they are
  // children of the harness, an ancestor of the next daemon.
  const std::string reading = dir + "/tmp/" + StreamIdLike(), writing = dir + "/tmp/" + StreamIdLike();
  std::filesystem::create_directories(reading);
  std::filesystem::create_directories(writing);
  ASSERT_EQ(mkfifo((reading + "/index.m3u8").c_str(), 0600), 0);
  Process reader({"ffmpeg", "-i", reading + "/index.m3u8", "-c", "copy", "-y", dir + "/copy.ts"}, dir + "/reader.log");
  Process writer({"ffmpeg", "-re", "-stream_loop", "-1", "-i", World::Get().sample(), "-c", "copy", "-f", "hls",
                  "-hls_time", "2", "-hls_segment_filename", writing + "/index_%08d.ts", writing + "/index.m3u8"},
                 dir + "/writer.log");
  ASSERT_TRUE(Eventually(
      [&] {
        return std::filesystem::exists(writing + "/index.m3u8") &&
               Cmdline(reader.pid()).rfind("ffmpeg -i " + reading, 0) == 0;
      },
      20s))
      << ReadFile(dir + "/writer.log");

  DaemonConfig again;
  again.dir = dir;
  Daemon next(again);
  ASSERT_TRUE(next.ready()) << next.error();
  for (pid_t pid : old_children) {
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); }, 10s)) << "child " << pid << " of the killed run still runs";
  }
  ReapOrphans();
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the killed run's folder is still there";
  EXPECT_TRUE(Alive(reader.pid())) << "the operator's reading ffmpeg was ended";
  EXPECT_TRUE(Alive(writer.pid())) << "the operator's writing ffmpeg was ended";
  EXPECT_TRUE(std::filesystem::exists(reading + "/index.m3u8"));
  EXPECT_TRUE(std::filesystem::exists(writing + "/index.m3u8"));
  reader.Kill();
  writer.Kill();
  next.Signal(SIGTERM);
  EXPECT_TRUE(next.Wait(30s));
  EXPECT_TRUE(Eventually([&] { return FfmpegsUnder(next.tmp_path()).empty(); }, 5s));
  ReapOrphans();
}

// The killed daemon ran under a supervisor of its own (a service manager
// that is a subreaper, a container's init), which took its children over and
// still runs; the next start comes from another parent. No second daemon
// runs on a host, so they are leftovers all the same.
TEST_F(CrashTest, AKilledDaemonsLiveChildrenTakenOverByAnotherSupervisorAreEndedByTheNextStart) {
  DaemonConfig supervised;
  supervised.launcher = {SubreaperProgram()};
  auto first = std::make_unique<Daemon>(supervised);
  ASSERT_TRUE(first->ready()) << first->error();
  const pid_t supervisor = first->launcher_pid();
  ASSERT_EQ(ParentPid(first->pid()), supervisor);
  // Fed on to the end: nothing but a kill ends the children.
  Feeder live;
  std::string folder;
  std::vector<pid_t> old_children;
  {
    Requester req;
    ASSERT_TRUE(req.ready());
    auto pulled = req.Call("PullVideoReq", "\"source_url\":" + Q(live.url()), 45s);
    ASSERT_TRUE(pulled);
    const std::string url = Parse(pulled).value("url", "");
    ASSERT_EQ(url.rfind("/files/", 0), 0u) << *pulled;
    folder = first->tmp_path() + "/" + url.substr(7, 47);
    ASSERT_TRUE(std::filesystem::exists(folder + "/index.m3u8"));
    old_children = FfmpegsUnder(first->tmp_path());
    ASSERT_FALSE(old_children.empty());
    first->Signal(SIGKILL);
    ASSERT_TRUE(first->Wait(10s));
  }
  for (pid_t pid : old_children) {
    EXPECT_TRUE(Eventually([&] { return ParentPid(pid) == supervisor; }, 5s))
        << "child " << pid << " went to " << ParentPid(pid) << ", not to the supervisor " << supervisor;
    ASSERT_TRUE(Alive(pid)) << "the crash itself ended child " << pid;
  }

  DaemonConfig again;
  again.dir = first->dir();
  Daemon next(again);
  ASSERT_TRUE(next.ready()) << next.error();
  ASSERT_NE(ParentPid(next.pid()), supervisor);
  for (pid_t pid : old_children) {
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); }, 15s)) << "child " << pid << " of the killed run still runs";
  }
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(folder); }, 15s))
      << "the killed run's folder is still there\n" << next.Log();

  // Whatever is left goes before the supervisor does, which would hand it on.
  for (pid_t pid : old_children)
    if (Alive(pid)) ::kill(pid, SIGKILL);
  next.Signal(SIGTERM);
  EXPECT_TRUE(next.Wait(30s));
  first.reset();
  EXPECT_FALSE(Alive(supervisor));
  ReapOrphans();
}

TEST_F(CrashTest, PullsDuringTheStopSequenceLeaveNoChildBehind) {
  Daemon d;
  ASSERT_TRUE(d.ready()) << d.error();
  Requester req;
  ASSERT_TRUE(req.ready());
  // Sources that send nothing: each pull that is taken starts a child that
  // waits for its input, so nothing ends it but the daemon.
  std::atomic<bool> go{true};
  std::atomic<int> sent{0};
  std::thread puller([&] {
    while (go) {
      req.Send("PullVideoReq", "\"source_url\":" + Q("udp://127.0.0.1:" + std::to_string(World::Get().NextUdpPort())));
      sent.fetch_add(1);
      std::this_thread::sleep_for(5ms);
    }
  });
  if (!Eventually([&] { return FfmpegsUnder(d.tmp_path()).size() >= 3; }, 20s)) {
    go = false;
    puller.join();  // a joinable thread must not be destroyed by the failure's return
    FAIL() << "fewer than three children started for " << sent.load() << " pulls\n" << d.Log();
  }
  d.Signal(SIGTERM);
  auto status = d.Wait(60s);
  go = false;
  puller.join();
  ASSERT_TRUE(status) << "the daemon did not end after SIGTERM\n" << d.Log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  ReapOrphans();
  auto left = FfmpegsUnder(d.tmp_path());
  EXPECT_TRUE(left.empty()) << left.size() << " ffmpeg children outlive the daemon after " << sent.load()
                            << " pulls";
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  ReapOrphans();
}

// Clips that keep coming, each overlapping the last, never hold back the
// stop sequence: it refuses new ones and waits only for those running.
TEST_F(CrashTest, SigtermDuringBackToBackClipsEndsTheDaemonWithin30s) {
  Daemon d;
  ASSERT_TRUE(d.ready()) << d.error();
  Requester req;
  ASSERT_TRUE(req.ready());
  Feeder live;
  const std::string source = "\"source_url\":" + Q(live.url());
  auto pulled = req.Call("PullVideoReq", source, 45s);
  ASSERT_TRUE(pulled);
  const std::string url = Parse(pulled).value("url", "");
  ASSERT_EQ(url.rfind("/files/", 0), 0u) << *pulled;
  const std::string playlist = d.tmp_path() + url.substr(6);
  ASSERT_TRUE(Eventually([&] { return ReadFile(playlist).find(".ts") != std::string::npos; }, 30s)) << d.Log();

  std::atomic<bool> go{true};
  std::atomic<int> cut{0};
  std::vector<std::thread> clippers;
  for (int i = 0; i < 6; ++i) {
    clippers.emplace_back([&] {
      Requester r;
      while (go && r.ready()) {
        const std::string id = r.Send("RecordVideoReq", source + ",\"seconds\":10");
        // Looked for in short waits, so an ended daemon holds nobody up.
        std::optional<std::string> rsp;
        for (auto until = Clock::now() + 20s; go && !rsp && Clock::now() < until;)
          rsp = r.Reply(id, "RecordVideoRsp", 250ms);
        if (rsp && Parse(rsp).value("id", int64_t{0}) > 0) cut.fetch_add(1);
      }
    });
  }
  const bool cutting = Eventually([&] { return cut.load() >= 6; }, 30s);
  d.Signal(SIGTERM);
  auto status = d.Wait(30s);
  go = false;
  for (auto& t : clippers) t.join();
  ASSERT_TRUE(cutting) << "only " << cut.load() << " clips were cut\n" << d.Log();
  ASSERT_TRUE(status) << "the daemon did not end within 30 s of SIGTERM (" << cut.load() << " clips cut)";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  ReapOrphans();
  EXPECT_TRUE(FfmpegsUnder(d.tmp_path()).empty());
  ReapOrphans();
}

}  // namespace
}  // namespace plomb::e2e
