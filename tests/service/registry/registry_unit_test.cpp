// The registry and archive recorder pieces that need no database: stream-id
// checks, the guard on stored process ids, routing errors and the closing
// hook's entry rule (with a stand-in ffmpeg).

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>

#include <absl/time/clock.h>
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "service/recorder/commands.h"
#include "service/recorder/ffmpeg/feeder.h"
#include "service/recorder/recorder_fixture.h"
#include "service/registry/registry.h"
#include "service/registry/stale_child.h"
#include "service/registry/started_under.h"
#include "service/registry/stream_id.h"
#include "service/tools/ids.h"

namespace plomb::service::registry {
namespace {

using namespace std::chrono_literals;
using recorder::testing_support::ProcessGone;
using recorder::testing_support::Scratch;
using recorder::testing_support::WaitUntil;

TEST(StreamIdTest, AcceptsOnlyTheStreamIdForm) {
  const std::string good = "20261217051900-0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(IsStreamID(good));
  EXPECT_TRUE(IsStreamID(service::tools::StreamID()));
  for (const std::string& bad : std::vector<std::string>{"", std::string("../../etc"), good.substr(1), good + "0",
                          "2026121705190x-0123456789abcdef0123456789abcdef",
                          "20261217051900_0123456789abcdef0123456789abcdef",
                          "20261217051900-0123456789ABCDEF0123456789abcdef",
                          "20261217051900-0123456789abcdef0123456789abcde/", "20261217051900-../../../../../../../../etc/x"})
    EXPECT_FALSE(IsStreamID(bad)) << bad;
}

TEST(StaleChildTest, RecognisesOnlyAnFfmpegWritingThePlaylist) {
  const std::string pl = "/tmp/x/20261217051900-0123456789abcdef0123456789abcdef/index.m3u8";
  struct Case {
    std::vector<std::string> args;
    bool writes;
  } cases[] = {
      {{"ffmpeg", "-i", "rtsp://cam", pl}, true},
      {{"/usr/bin/ffmpeg", "-f", "hls", pl}, true},
      {{"ffmpeg", "-i", "rtsp://cam", pl + ".tmp"}, false},
      {{"sleep", pl}, false},
      {{"/usr/bin/ffmpeg-wrapper", pl}, false},
      {{"ffmpeg"}, false},
      {{}, false},
      // An operator copying the playlist names it, and writes elsewhere.
      {{"ffmpeg", "-i", pl, "-c", "copy", "/root/copy.ts"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(WritesPlaylist(c.args, pl), c.writes) << ::testing::PrintToString(c.args);
  EXPECT_FALSE(WritesPlaylist({"ffmpeg", ""}, ""));
}

TEST(StaleChildTest, LeavesAnUnrelatedProcessAlive) {
  auto sleeper = process::Spawn({"sleep", {"30"}});
  ASSERT_TRUE(sleeper);
  ASSERT_TRUE(WaitUntil([&] { return !ProcessArgs(sleeper->Pid()).empty(); }, 2s));
  EXPECT_EQ(KillStaleRecorder(sleeper->Pid(), "/tmp/x/index.m3u8", 200ms), StaleKill::kForeign);
  EXPECT_FALSE(sleeper->WaitFor(300ms).has_value()) << "the sleep process was ended";
  sleeper->Kill();
  sleeper->Wait();
  EXPECT_EQ(KillStaleRecorder(sleeper->Pid(), "/tmp/x/index.m3u8", 200ms), StaleKill::kNone);
  EXPECT_EQ(KillStaleRecorder(0, "/tmp/x/index.m3u8", 200ms), StaleKill::kNone);
}

// Before an archive is joined again, whatever runs that archive's own join
// goes, whoever its parent is: a killed run's join may have been taken over
// by init, by a subreaper or by any other supervisor, and only one daemon
// runs on a host. Our own child stays, and so does every other command,
// however much of the join it names.
TEST(StaleChildTest, EndsEveryJoinOfTheArchiveButOurOwnChild) {
  using testing_support::Parent;
  const std::string dir = ::testing::TempDir() + "stale-joins-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // Programs named like ffmpeg (and not) that hold any arguments until killed.
  const std::string ffmpeg = dir + "/ffmpeg", other_program = dir + "/ffmpeg-copy";
  for (const auto& link : {ffmpeg, other_program}) {
    std::filesystem::remove(link);
    std::filesystem::create_symlink(PLOMB_IDLE_STAND_IN, link);
  }
  const std::string list = dir + "/file_list.txt", output = dir + "/index.mp4";
  auto run = [](const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
  };
  const auto join = run(ffmpeg, recorder::ConcatListArgs(list, output));
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    Parent parent;
    bool ended;
    pid_t pid = 0;
  };
  std::vector<Case> cases = {
      {"a join a killed run left", join, Parent::kGone, true},
      {"a join whose parent still runs", join, Parent::kRunning, true},
      {"our own join", join, Parent::kUs, false},
      {"a join of another archive",
       run(ffmpeg, recorder::ConcatListArgs(dir + "/other/file_list.txt", dir + "/other/index.mp4")), Parent::kGone,
       false},
      {"a join of the list into another file", run(ffmpeg, recorder::ConcatListArgs(list, dir + "/copy.mp4")),
       Parent::kGone, false},
      {"an ffmpeg naming the list and the output", run(ffmpeg, {"-i", list, "-c", "copy", output}), Parent::kGone,
       false},
      {"another program with the join's arguments", run(other_program, recorder::ConcatListArgs(list, output)),
       Parent::kGone, false},
  };
  std::vector<process::Child> children;
  // None outlives the test, whatever it ends with.
  struct EndAll {
    std::vector<Case>& cases;
    std::vector<process::Child>& children;
    std::string dir;
    ~EndAll() {
      for (const auto& c : cases)
        if (c.pid > 0 && !ProcessGone(c.pid)) ::kill(c.pid, SIGKILL);
      for (auto& c : children) c.Wait();
      std::filesystem::remove_all(dir);
    }
  } end_all{cases, children, dir};
  for (auto& c : cases) c.pid = testing_support::StartUnder(dir, c.argv, c.parent, children);
  // Each has run the program by now (not only been forked by its shell).
  for (const auto& c : cases) {
    ASSERT_GT(c.pid, 0) << c.what << " did not start";
    ASSERT_TRUE(WaitUntil([&] { return ProcessArgs(c.pid) == c.argv; }, 10s)) << c.what;
  }

  EXPECT_EQ(KillStaleJoins(list, output, 5s), std::ranges::count_if(cases, &Case::ended));
  for (const auto& c : cases) {
    if (c.ended) {
      EXPECT_TRUE(WaitUntil([&] { return ProcessGone(c.pid); }, 5s)) << c.what << " still runs";
    } else {
      EXPECT_FALSE(ProcessGone(c.pid)) << c.what << " was ended";
    }
  }
  EXPECT_EQ(KillStaleJoins(list, output, 1s), 0);
}

class RegistryUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.UseFakeFfmpeg();
    RegistryOptions o;
    o.temp.echo_fd = -1;
    g_ = Registry::New(dao::Dao(), nullptr, o);
  }
  void TearDown() override { g_->Stop(); }
  VideoRef Live(const std::string& url) {
    auto v = std::make_shared<Video>();
    v->SourceURL = url;
    return v;
  }
  Scratch s_;
  std::shared_ptr<Registry> g_;
};

TEST_F(RegistryUnitTest, RefusesUnknownKindsAndUnknownSources) {
  auto v = Live("rtsp://cam/1");
  v->Archived = 7;
  auto got = g_->PullVideo(v);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "未知的视频归档类型：7");

  const std::string urls[] = {"rtsp://u:secret@cam/none", "rtsp://cam/other"};
  auto hc = g_->HealthCheck("c1", urls);
  ASSERT_FALSE(hc);
  EXPECT_EQ(hc.error().What(), "未找到视频录制器: rtsp://u:***@cam/none");
  EXPECT_TRUE(g_->HealthCheck("nobody-knows-me"));
  auto clip = g_->RecordVideo("rtsp://cam/none", 10);
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().What(), "未找到视频录制器: rtsp://cam/none");
}

TEST_F(RegistryUnitTest, OnePullMakesOneRecorderAndHeartbeatsFindIt) {
  const std::string url = "rtsp://cam/a";
  auto a = std::async(std::launch::async, [&] { return g_->PullVideo(Live(url)); });
  auto b = g_->PullVideo(Live(url));
  ASSERT_TRUE(b) << b.error().What();
  auto a_got = a.get();
  ASSERT_TRUE(a_got);
  EXPECT_EQ(a_got->get(), b->get());
  EXPECT_EQ(g_->GetTempRecorderCount(), 1u);
  auto rec = g_->FindTemp(url);
  ASSERT_TRUE(rec);
  const std::string urls[] = {url, "rtsp://cam/ignored"};
  ASSERT_TRUE(g_->HealthCheck("viewer", urls));
  EXPECT_TRUE(rec->HasClient("viewer"));
  ASSERT_TRUE(g_->HealthCheck("viewer"));
}

TEST_F(RegistryUnitTest, ALateCloseLeavesTheNewerRecorderOfTheSameSource) {
  const std::string url = "rtsp://cam/b";
  ASSERT_TRUE(g_->PullVideo(Live(url)));
  auto first = g_->FindTemp(url);
  ASSERT_TRUE(first);
  const std::string first_dir = s_.tmp + "/" + first->GetVideoRef()->Uid;
  ASSERT_TRUE(first->Stop());
  EXPECT_EQ(g_->GetTempRecorderCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(first_dir));

  ASSERT_TRUE(g_->PullVideo(Live(url)));
  auto second = g_->FindTemp(url);
  ASSERT_TRUE(second);
  ASSERT_NE(second, first);
  (void)first->Stop();  // closes again
  EXPECT_EQ(g_->FindTemp(url), second);
  EXPECT_TRUE(std::filesystem::exists(s_.tmp + "/" + second->GetVideoRef()->Uid));
}

TEST_F(RegistryUnitTest, StopEndsEveryLiveChild) {
  std::vector<std::shared_ptr<recorder::TempRecorder>> recs;
  for (const char* url : {"rtsp://cam/s1", "rtsp://cam/s2"}) {
    ASSERT_TRUE(g_->PullVideo(Live(url)));
    recs.push_back(g_->FindTemp(url));
  }
  std::vector<pid_t> pids;
  for (auto& r : recs) pids.push_back(r->ChildPid());
  g_->Stop();
  EXPECT_EQ(g_->GetTempRecorderCount(), 0u);
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i]->State(), recorder::kStateStopped);
    EXPECT_TRUE(recorder::testing_support::ProcessGone(pids[i])) << pids[i];
  }
}

TEST_F(RegistryUnitTest, PullsAndClipsThatComeDuringTheStopStartNoChild) {
  ::setenv("FAKE_FFMPEG", "hls", 1);
  ASSERT_TRUE(g_->PullVideo(Live("rtsp://cam/before")));
  std::atomic<bool> go{true};
  std::vector<std::future<void>> pullers;
  for (int t = 0; t < 4; ++t) {
    pullers.push_back(std::async(std::launch::async, [&, t] {
      for (int n = 0; go; ++n) (void)g_->PullVideo(Live("rtsp://cam/race" + std::to_string(t) + "-" + std::to_string(n)));
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return g_->GetTempRecorderCount() >= 3; }, 10s));
  g_->Stop();
  go = false;
  for (auto& p : pullers) p.get();

  const std::string refused = "服务正在停止，不再接受新的录制";
  auto late = g_->PullVideo(Live("rtsp://cam/late"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(), refused);
  auto clip = g_->RecordVideo("rtsp://cam/before", 10);
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().What(), refused);
  EXPECT_EQ(g_->GetTempRecorderCount(), 0u);
  EXPECT_TRUE(WaitUntil([] { return process::LiveChildren() == 0; }, 5s))
      << process::LiveChildren() << " children outlive the stop";
}

// Clips that keep coming, each one overlapping the last, never hold back
// the stop: from its call on new ones are refused, and it waits only for
// the cuts already running.
TEST_F(RegistryUnitTest, BackToBackClipsDoNotHoldBackTheStop) {
  // Cuts take a moment, so one is always running; recordings are the
  // stand-in's own.
  std::filesystem::rename(s_.bin + "/ffmpeg", s_.bin + "/ffmpeg-hls");
  std::ofstream(s_.bin + "/ffmpeg") << "#!/bin/sh\n"
                                       "case \"$*\" in *concat:*) for last; do :; done; sleep 0.3; "
                                       "echo mp4 > \"$last\"; exit 0 ;; esac\n"
                                       "exec \"$(dirname \"$0\")/ffmpeg-hls\" \"$@\"\n";
  std::filesystem::permissions(s_.bin + "/ffmpeg", std::filesystem::perms::owner_all);
  ::setenv("FAKE_FFMPEG", "hls", 1);
  const std::string url = "rtsp://cam/clips";
  ASSERT_TRUE(g_->PullVideo(Live(url)));
  const std::string urls[] = {url};
  ASSERT_TRUE(g_->HealthCheck("viewer", urls));  // kept for the whole test

  const std::string refused = "服务正在停止，不再接受新的录制";
  std::atomic<bool> give_up{false};
  std::atomic<int> cut{0}, refusals{0};
  std::vector<std::future<void>> clippers;
  for (int t = 0; t < 4; ++t) {
    clippers.push_back(std::async(std::launch::async, [&] {
      while (!give_up) {
        auto clip = g_->RecordVideo(url, 10);
        if (clip) {
          ++cut;
        } else if (clip.error().What() == refused) {
          ++refusals;
          return;
        }
      }
    }));
  }
  const bool cutting = WaitUntil([&] { return cut.load() >= 8; }, 20s);
  auto stop = std::async(std::launch::async, [&] { g_->Stop(); });
  const bool stopped = stop.wait_for(10s) == std::future_status::ready;
  give_up = true;
  for (auto& c : clippers) c.get();
  stop.get();
  ASSERT_TRUE(cutting) << "only " << cut.load() << " clips were cut";
  EXPECT_TRUE(stopped) << "the stop waited for clips that came after it (" << cut.load() << " cut)";
  EXPECT_EQ(refusals.load(), stopped ? 4 : 0);
}

TEST_F(RegistryUnitTest, ArchiveStartsAreScheduledAtTheirSecondOrTheNext) {
  const int64_t now = std::time(nullptr);
  auto past = g_->ScheduleArchiveStart(1, now - 100, [] {});
  auto ahead = g_->ScheduleArchiveStart(2, now + 100, [] {});
  ASSERT_TRUE(past && ahead);
  auto p = g_->Scheduler().Entry(*past);
  auto a = g_->Scheduler().Entry(*ahead);
  ASSERT_TRUE(WaitUntil([&] { return !g_->Scheduler().Entry(*ahead).Next.IsZero(); }, 2s));
  a = g_->Scheduler().Entry(*ahead);
  EXPECT_EQ(a.Next.Unix(), now + 100);
  std::atomic<bool> ran{false};
  auto soon = g_->ScheduleArchiveStart(3, now, [&] { ran = true; });
  ASSERT_TRUE(soon);
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, 3s));
  g_->Scheduler().Remove(*ahead);
  EXPECT_FALSE(g_->Scheduler().Entry(*ahead).Valid());
  (void)p;
}

// Puts every thread of this process on one CPU for its lifetime, then back.
// Threads made meanwhile inherit it from their maker.
class OneCpu {
 public:
  OneCpu() {
    CPU_ZERO(&old_);
    ::sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &old_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    ForEveryThread(one);
  }
  ~OneCpu() { ForEveryThread(old_); }

 private:
  static void ForEveryThread(const cpu_set_t& set) {
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      ::sched_setaffinity(std::stoi(t.path().filename().string()), sizeof set, &set);
    }
  }
  cpu_set_t old_;
};

TEST_F(RegistryUnitTest, AStartThatFallsDueAsItIsAddedRunsOnce) {
  // A start added in the last moments of a second falls due by the time the
  // scheduler takes it, so its job may run before the adding call has
  // returned. On one CPU the scheduler's threads often get there first.
  OneCpu pin;
  constexpr int kRounds = 3, kPerRound = 8;
  std::vector<std::atomic<int>> ran(kRounds * kPerRound);
  for (int round = 0; round < kRounds; ++round) {
    // Just before the next second begins.
    const absl::Time next = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) + 1);
    absl::SleepFor(next - absl::Now() - absl::Milliseconds(2));
    while (absl::Now() < next - absl::Microseconds(300)) {
    }
    for (int i = 0; i < kPerRound; ++i) {
      const int n = round * kPerRound + i;
      ASSERT_TRUE(g_->ScheduleArchiveStart(1000 + n, std::time(nullptr), [&ran, n] { ++ran[n]; }));
    }
  }
  for (size_t n = 0; n < ran.size(); ++n) {
    EXPECT_TRUE(WaitUntil([&] { return ran[n].load() > 0; }, 5s)) << "start " << n << " never ran";
  }
  for (size_t n = 0; n < ran.size(); ++n) EXPECT_EQ(ran[n].load(), 1) << "start " << n;
}

}  // namespace
}  // namespace plomb::service::registry

namespace plomb::service::registry {
namespace {

using namespace std::chrono_literals;
using recorder::testing_support::Scratch;

TEST(RegistryDesktopTest, AnArchiveWhoseDesktopNeverPublishesStartsNothingAndKeepsNoPermission) {
  Scratch s;
  settings::Set("rtmp.port", "19935");
  auto rs = rtmp::NewRelayService();
  RegistryOptions o;
  o.archive.desktop_wait.limit = 300ms;
  auto g = Registry::New(dao::Dao(), rs, o);
  auto v = std::make_shared<Video>();
  v->SourceURL = "rtmp://127.0.0.1:19935/desktop/dev1";
  v->Archived = model::kArchivedArchive;
  v->StartedAt = std::time(nullptr) - 1;
  v->EndedAt = std::time(nullptr) + 60;
  auto got = g->PullVideo(v);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "启动归档录制失败：get desktop stream failed: check rtmp desktop stream: dev1 timeout");
  EXPECT_FALSE(rs->PublishAllowed("dev1"));
  EXPECT_EQ(g->GetArchiveRecorderCount(), 0u);
  EXPECT_TRUE(v->Uid.empty());
}

}  // namespace
}  // namespace plomb::service::registry
