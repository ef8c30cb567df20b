// The live recorder against a stand-in ffmpeg, with short timings.

#include "service/recorder/temp_recorder.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "recorder_fixture.h"
#include "service/recorder/recording_dir.h"

namespace plomb::service::recorder {
namespace {

using namespace std::chrono_literals;
using testing_support::CountLines;
using testing_support::ProcessGone;
using testing_support::Scratch;
using testing_support::WaitUntil;

TempRecorderOptions Fast() {
  TempRecorderOptions o;
  o.playlist_timeout = 5s;  // generous: the stand-in is a shell script
  o.heartbeat_tick = 200ms;
  o.heartbeat_expiry_s = 1;
  o.restart_min = 50ms;
  o.restart_max = 200ms;
  o.echo_fd = -1;
  return o;
}

struct Hooks {
  std::atomic<int> closes{0}, inserts{0}, updates{0};
  std::atomic<bool> fail_save{false};
  OnClose on_close() {
    return [this](const VideoRef& v) {
      auto st = RemoveTempDir(*v);
      ++closes;  // counted once the close has done its work
      return st;
    };
  }
  SaveVideoFn save() {
    return [this](Video& v) -> Status {
      if (fail_save) return Fail("database gone");
      if (v.ID == 0) {
        ++inserts;
        v.ID = 42;
      } else {
        ++updates;
      }
      return Ok();
    };
  }
};

VideoRef NewVideo(const std::string& url = "udp://127.0.0.1:9/x") {
  auto v = std::make_shared<Video>();
  v->SourceURL = url;
  return v;
}

TEST(TempRecorderTest, ConcurrentPullsShareOneChildAndTheRowIsInsertedOnce) {
  Scratch s;
  s.UseFakeFfmpeg();
  settings::Set("save_tmp", "true");
  Hooks h;
  auto video = NewVideo("udp://user:secret@127.0.0.1:9/x");
  auto rec = TempRecorder::New(video, h.save(), h.on_close(), Fast());
  rec->StartAsync();
  auto a = std::async(std::launch::async, [&] { return rec->GetVideo(); });
  auto b = std::async(std::launch::async, [&] { return rec->GetVideo(); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().What();
  ASSERT_TRUE(rb) << rb.error().What();
  EXPECT_EQ(ra->get(), video.get());
  EXPECT_EQ(rb->get(), video.get());
  EXPECT_EQ(rec->State(), kStateRecording);
  EXPECT_EQ(video->IndexPath, "/" + video->Uid + "/index.m3u8");
  EXPECT_GT(video->Pid, 0);
  EXPECT_GT(video->StartedAt, 0);
  EXPECT_EQ(h.inserts, 1);
  EXPECT_EQ(h.updates, 1);
  // A late puller saves nothing more.
  ASSERT_TRUE(rec->GetVideo());
  EXPECT_EQ(h.updates, 1);

  const pid_t pid = video->Pid;
  const std::string dir = s.tmp + "/" + video->Uid;
  rec->AddHeart("c1");
  ASSERT_TRUE(rec->Stop());
  EXPECT_EQ(rec->State(), kStateStopped);
  EXPECT_GT(video->EndedAt, 0);
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(h.closes, 1);
  EXPECT_EQ(h.updates, 2);
  // The tee wrote the child's output into ffmpeg.log; save_tmp keeps it.
  EXPECT_EQ(CountLines(dir + "/ffmpeg.log", "stand-in ffmpeg"), 1);
  std::ifstream log(dir + "/ffmpeg.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("udp://user:***@127.0.0.1:9/x"), std::string::npos) << text;
}

TEST(TempRecorderTest, StartFailuresReachEveryPullerAndCloseTheRecorder) {
  struct Case {
    const char* name;
    bool fake_on_path, save_tmp, fail_save;
    std::string want;
    bool tmp_is_file = false;
  } cases[] = {
      {"directory cannot be made", true, false, false, "mkdir ", true},
      {"no ffmpeg", false, false, false,
       "启动 FFmpeg 失败：exec: \"ffmpeg\": executable file not found in $PATH"},
      {"no ffmpeg, save fails", false, true, true,
       "启动 FFmpeg 失败：exec: \"ffmpeg\": executable file not found in $PATH, 保存视频失败：database gone"},
  };
  for (const auto& c : cases) {
    Scratch s;
    if (c.fake_on_path) {
      s.UseFakeFfmpeg();
    } else {
      ::setenv("PATH", s.bin.c_str(), 1);
    }
    if (c.tmp_is_file) {
      std::ofstream(s.root.path() + "/file") << "x";
      settings::Set("tmp_path", s.root.path() + "/file");
    }
    settings::Set("save_tmp", c.save_tmp ? "true" : "false");
    Hooks h;
    h.fail_save = c.fail_save;
    auto video = NewVideo();
    auto rec = TempRecorder::New(video, h.save(), h.on_close(), Fast());
    auto early = std::async(std::launch::async, [&] { return rec->GetVideo(); });
    std::this_thread::sleep_for(20ms);
    rec->Start();
    auto got = early.get();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().What().substr(0, c.want.size()), c.want) << c.name;
    auto late = rec->GetVideo();  // arrives after the failure
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().What(), got.error().What());
    EXPECT_EQ(rec->State(), kStateFailed);
    EXPECT_EQ(h.closes, 2);
  }
}

TEST(TempRecorderTest, NoPlaylistInTimeKillsTheChildAndFails) {
  Scratch s;
  s.UseFakeFfmpeg();
  ::setenv("FAKE_FFMPEG", "never", 1);
  Hooks h;
  auto video = NewVideo();
  auto opt = Fast();
  opt.playlist_timeout = 500ms;
  auto rec = TempRecorder::New(video, h.save(), h.on_close(), opt);
  auto began = std::chrono::steady_clock::now();
  rec->StartAsync();
  auto got = rec->GetVideo();
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "M3U8文件生成超时: /" + video->Uid + "/index.m3u8");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(ProcessGone(video->Pid));
  EXPECT_EQ(rec->ChildPid(), 0);
  EXPECT_EQ(h.closes, 1);
  EXPECT_FALSE(std::filesystem::exists(s.tmp + "/" + video->Uid));
}

// True when the thread of this process is asleep (blocked in a wait).
bool ThreadAsleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST(TempRecorderTest, StopWhileStartingFailsThePullersWithCancel) {
  Scratch s;
  s.UseFakeFfmpeg();
  ::setenv("FAKE_FFMPEG", "never", 1);
  Hooks h;
  auto video = NewVideo();
  auto opt = Fast();
  opt.playlist_timeout = 10s;
  auto rec = TempRecorder::New(video, h.save(), h.on_close(), opt);
  std::promise<pid_t> puller;
  auto pull = std::async(std::launch::async, [&] {
    puller.set_value(::gettid());
    return rec->GetVideo();
  });
  rec->Start();
  // The puller must be waiting before the stop (a later one would see state
  // 2 as success). Once Start has returned nothing else can make it sleep.
  const pid_t tid = puller.get_future().get();
  ASSERT_TRUE(WaitUntil([&] { return ThreadAsleep(tid); }, 10s));
  auto stopped = rec->Stop();
  ASSERT_TRUE(stopped) << stopped.error().What();
  auto got = pull.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "录制任务被取消");
  EXPECT_EQ(rec->State(), kStateFailed);
  EXPECT_TRUE(ProcessGone(video->Pid));
}

TEST(TempRecorderTest, AStopThatRacesThePlaylistStillAnswersEveryPuller) {
  Scratch s;
  s.UseFakeFfmpeg();
  ::setenv("FAKE_FFMPEG", "hls", 1);
  ::setenv("FAKE_FFMPEG_DELAY", "0.02", 1);
  // The stop lands as close to the playlist's appearance as this thread
  // can see it; each round is one more chance for the race.
  for (int round = 0; round < 20; ++round) {
    Hooks h;
    auto video = NewVideo();
    auto rec = TempRecorder::New(video, h.save(), h.on_close(), Fast());
    auto pull = std::async(std::launch::async, [&] { return rec->GetVideo(); });
    rec->Start();
    const std::string playlist = s.tmp + "/" + video->Uid + "/index.m3u8";
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(playlist) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    (void)rec->Stop();
    ASSERT_EQ(pull.wait_for(10s), std::future_status::ready) << "a puller still waits in round " << round;
    (void)pull.get();
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(video->Pid); }, 5s));
  }
  ::unsetenv("FAKE_FFMPEG_DELAY");
}

TEST(TempRecorderTest, AStopBeforeTheStartRanLeavesNoChild) {
  Scratch s;
  s.UseFakeFfmpeg();
  ::setenv("FAKE_FFMPEG", "hls", 1);
  Hooks h;
  auto video = NewVideo();
  auto rec = TempRecorder::New(video, h.save(), h.on_close(), Fast());
  ASSERT_TRUE(rec->Stop());
  rec->Start();  // the start thread of a pull, late
  auto got = rec->GetVideo();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "录制任务被取消");
  EXPECT_EQ(video->Pid, 0);
  EXPECT_EQ(rec->ChildPid(), 0);
}

TEST(TempRecorderTest, HeartbeatsKeepItAliveAndSilenceStopsIt) {
  for (bool keep : {false, true}) {
    Scratch s;
    s.UseFakeFfmpeg();
    settings::Set("save_tmp", keep ? "true" : "false");
    Hooks h;
    auto video = NewVideo();
    auto rec = TempRecorder::New(video, h.save(), h.on_close(), Fast());
    rec->StartAsync();
    ASSERT_TRUE(rec->GetVideo());
    const std::string dir = s.tmp + "/" + video->Uid;
    // 2.5 s of heartbeats well past the 1 s expiry keep it running.
    for (int i = 0; i < 10; ++i) {
      rec->AddHeart("c1");
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(rec->State(), kStateRecording);
    EXPECT_TRUE(rec->HasClient("c1"));
    rec->AddHeart("c1");
    auto last = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return h.closes.load() == 1; }, 5s));
    auto after = std::chrono::steady_clock::now() - last;
    // Older than 1 whole second, seen at the next 200 ms tick.
    EXPECT_GE(after, 1s);
    EXPECT_LT(after, 3500ms);
    EXPECT_EQ(rec->State(), kStateStopped);
    EXPECT_FALSE(rec->HasClient("c1"));
    EXPECT_TRUE(ProcessGone(video->Pid));
    EXPECT_EQ(std::filesystem::exists(dir), keep) << "save_tmp " << keep;
  }
}

TEST(TempRecorderTest, RecordingWithoutClientsStopsAtTheFirstTick) {
  Scratch s;
  s.UseFakeFfmpeg();
  Hooks h;
  auto rec = TempRecorder::New(NewVideo(), h.save(), h.on_close(), Fast());
  rec->StartAsync();
  ASSERT_TRUE(rec->GetVideo());
  auto ready = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return h.closes.load() == 1; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - ready, 1s);
}

TEST(TempRecorderTest, ChildThatDiesIsRestartedIntoTheSamePlaylist) {
  Scratch s;
  s.UseFakeFfmpeg();
  ::setenv("FAKE_FFMPEG", "die", 1);
  ::setenv("FAKE_FFMPEG_DIE_AFTER", "3", 1);
  Hooks h;
  auto video = NewVideo();
  auto rec = TempRecorder::New(video, h.save(), h.on_close(), Fast());
  rec->StartAsync();
  ASSERT_TRUE(rec->GetVideo());
  rec->AddHeart("c1");
  const std::string playlist = s.tmp + "/" + video->Uid + "/index.m3u8";
  ASSERT_TRUE(WaitUntil([&] {
    rec->AddHeart("c1");  // a viewer keeps watching
    return rec->Restarts() >= 3;
  }, 10s));
  EXPECT_GE(CountLines(playlist, "index_"), 9);
  // Every run of the child wrote into the same log.
  EXPECT_GE(CountLines(s.tmp + "/" + video->Uid + "/ffmpeg.log", "stand-in ffmpeg"), 3);
  ASSERT_TRUE(rec->Stop());
  int restarts = rec->Restarts();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rec->Restarts(), restarts);
  EXPECT_EQ(rec->ChildPid(), 0);
}

TEST(TempRecorderTest, ChildThatQuitsAtOnceIsRetriedUntilThePlaylistTimeOut) {
  Scratch s;
  s.UseFakeFfmpeg();
  ::setenv("FAKE_FFMPEG", "quit", 1);
  Hooks h;
  auto video = NewVideo();
  auto opt = Fast();
  opt.playlist_timeout = 1s;
  auto rec = TempRecorder::New(video, h.save(), h.on_close(), opt);
  rec->StartAsync();
  auto got = rec->GetVideo();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "M3U8文件生成超时: /" + video->Uid + "/index.m3u8");
  EXPECT_GE(rec->Restarts(), 1);
  int restarts = rec->Restarts();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rec->Restarts(), restarts);
  EXPECT_EQ(rec->ChildPid(), 0);
}

TEST(TempRecorderTest, StopWithFailedSaveStillKillsAndCloses) {
  Scratch s;
  s.UseFakeFfmpeg();
  settings::Set("save_tmp", "true");
  Hooks h;
  auto video = NewVideo();
  auto rec = TempRecorder::New(video, h.save(), h.on_close(), Fast());
  rec->StartAsync();
  ASSERT_TRUE(rec->GetVideo());
  h.fail_save = true;
  auto st = rec->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "保存视频数据失败：database gone");
  EXPECT_TRUE(ProcessGone(video->Pid));
  EXPECT_EQ(h.closes, 1);
}

TEST(TempRecorderTest, ClipSecondsAreNormalised) {
  const std::pair<int32_t, int32_t> table[] = {{-1, 60}, {0, 60}, {5, 10}, {9, 10}, {10, 10},
                                               {1200, 1200}, {1201, 1200}, {3600, 1200}};
  for (auto [in, want] : table) EXPECT_EQ(TempRecorder::NormalizeRecordDuration(in), want) << in;
}

}  // namespace
}  // namespace plomb::service::recorder
