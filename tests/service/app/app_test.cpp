#include "service/app/app.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "service/tools/stop_begun.h"
#include "support/servers.h"

namespace plomb::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::mutex g_lines_mu;
std::vector<std::string> g_lines;
void Capture(log::Level level, std::string_view text) {
  std::lock_guard lock(g_lines_mu);
  g_lines.push_back(std::string(log::LevelName(level)) + " " + std::string(text));
}
std::vector<std::string> Lines() {
  std::lock_guard lock(g_lines_mu);
  return g_lines;
}
bool Logged(const std::string& line) {
  auto lines = Lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::ResetForTest();
    {
      std::lock_guard lock(g_lines_mu);
      g_lines.clear();
    }
    log::SetTestHook(Capture);
    log::SetLevel(log::Level::Info);
  }
  void TearDown() override {
    settings::StopWatch();
    settings::ResetForTest();
    log::SetTestHook(nullptr);
    log::SetLevel(log::Level::Info);
  }
  std::string Settings(const std::string& yaml) {
    std::ofstream(dir_.path() + "/config.yaml") << yaml;
    return dir_.path();
  }
  testing::TempDir dir_;
};

Result<CommandArgs> Parse(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
  args.insert(args.begin(), "plomb");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  std::ostringstream o, e;
  auto r = ParseFlags(static_cast<int>(argv.size()), argv.data(), o, e);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return r;
}

TEST_F(AppTest, FlagsHaveDefaultsShortAndLongFormsAndIgnoreOtherArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string log, config;
  } cases[] = {
      {{}, "info", "/etc/vantrel/plomb"},
      {{"-l", "debug", "-c", "/x"}, "debug", "/x"},
      {{"--log", "TRACE", "--config", "/y"}, "TRACE", "/y"},
      {{"--log=warn", "--config", ""}, "warn", ""},
      {{"stray", "-c", "/z", "more"}, "info", "/z"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.args);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->log_level, c.log);
    EXPECT_EQ(r->config, c.config);
  }
}

TEST_F(AppTest, HelpAndBadOptionsAreErrors) {
  std::string out, err;
  auto help = Parse({"--help"}, &out, &err);
  ASSERT_FALSE(help);
  EXPECT_THAT(out, HasSubstr("config file path"));
  EXPECT_EQ(err, "");
  auto bad = Parse({"--nope"}, &out, &err);
  ASSERT_FALSE(bad);
  EXPECT_THAT(err, HasSubstr("--nope"));
  EXPECT_THAT(bad.error().What(), HasSubstr("--nope"));
  EXPECT_FALSE(Parse({"-c"}));
}

TEST_F(AppTest, InitConfigMakesBothTrees) {
  std::string rec = dir_.path() + "/a/records", tmp = dir_.path() + "/b/tmp";
  settings::Set("record_path", rec);
  settings::Set("tmp_path", tmp);
  ASSERT_TRUE(initConfig());
  EXPECT_TRUE(fs::is_directory(rec));
  EXPECT_TRUE(fs::is_directory(tmp));
  // Existing directories are no failure.
  EXPECT_TRUE(initConfig());
}

TEST_F(AppTest, InitConfigWithEmptyPathsLogsAndGoesOn) {
  std::string tmp = dir_.path() + "/tmp";
  settings::Set("tmp_path", tmp);
  ASSERT_TRUE(initConfig());
  EXPECT_TRUE(Logged("error record path is empty"));
  EXPECT_FALSE(Logged("error tmp path is empty"));
  EXPECT_FALSE(fs::exists(tmp));

  std::string rec = dir_.path() + "/rec";
  settings::Set("record_path", rec);
  settings::Set("tmp_path", "");
  ASSERT_TRUE(initConfig());
  EXPECT_TRUE(fs::is_directory(rec));
  EXPECT_TRUE(Logged("error tmp path is empty"));
}

TEST_F(AppTest, InitConfigFailureIsLoggedAndReturned) {
  std::string file = dir_.path() + "/file";
  std::ofstream(file) << "x";
  settings::Set("record_path", file + "/rec");
  auto st = initConfig();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("mkdir " + file + "/rec"));
  EXPECT_TRUE(Logged("error " + st.error().What()));
}

TEST_F(AppTest, LoadConfigSetsTheLevelAndMakesTheTrees) {
  std::string rec = dir_.path() + "/rec", tmp = dir_.path() + "/tmp";
  CommandArgs args{"DEBUG", Settings("record_path: " + rec + "\ntmp_path: " + tmp + "\n")};
  ASSERT_TRUE(loadConfig(args));
  EXPECT_EQ(log::GetLevel(), log::Level::Debug);
  EXPECT_TRUE(fs::is_directory(rec));
  EXPECT_TRUE(fs::is_directory(tmp));
  EXPECT_TRUE(Logged("debug setting record_path: " + rec));
}

TEST_F(AppTest, LoadConfigReportsAMissingFile) {
  CommandArgs args{"info", dir_.path() + "/none"};
  auto st = loadConfig(args);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Logged("error " + st.error().What()));
}

template <typename Pred>
bool WaitFor(Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST_F(AppTest, AChangedFileIsReadAsYamlButTheRootsStayUntilRestart) {
  std::string rec = dir_.path() + "/rec", tmp = dir_.path() + "/tmp";
  CommandArgs args{"info", Settings("record_path: " + rec + "\ntmp_path: " + tmp +
                                     "\nsave_tmp: false\nmysql:\n  type: mysql\n")};
  ASSERT_TRUE(loadConfig(args));
  // A real file keeps its database section; the change must still apply.
  Settings("record_path: " + rec + "2\ntmp_path: " + tmp + "\nsave_tmp: true\nmysql:\n  type: mysql\n");
  ASSERT_TRUE(WaitFor([] { return settings::GetBool("save_tmp"); }));
  EXPECT_EQ(settings::GetString("record_path"), rec);
  EXPECT_TRUE(WaitFor([] {
    return Logged("warning setting record_path changed in the settings file; it takes effect after a restart");
  }));
  // A file that does not parse keeps every value.
  Settings("save_tmp: [\n");
  ASSERT_TRUE(WaitFor([] {
    for (const auto& l : Lines())
      if (l.rfind("warning read settings file", 0) == 0) return true;
    return false;
  }));
  EXPECT_TRUE(settings::GetBool("save_tmp"));
}

class FakeService : public service::Service {
 public:
  FakeService(std::string name, std::vector<std::string>* calls, std::mutex* mu) : name_(std::move(name)), calls_(calls), mu_(mu) {}
  Status Init() override { return Record("init"); }
  Status Start() override {
    Record("start");
    std::unique_lock lock(start_mu_);
    cv_.wait(lock, [&] { return stopped_; });
    return Ok();
  }
  Status Stop() override {
    {
      std::lock_guard lock(start_mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    return stop_error_.empty() ? Record("stop") : Fail(stop_error_);
  }
  std::string init_error_, stop_error_;

 private:
  Status Record(const std::string& what) {
    std::lock_guard lock(*mu_);
    calls_->push_back(name_ + " " + what);
    if (what == "init" && !init_error_.empty()) return Fail(init_error_);
    return Ok();
  }
  std::string name_;
  std::vector<std::string>* calls_;
  std::mutex* mu_;
  std::mutex start_mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

TEST_F(AppTest, ServicesStartAndStopInListOrderThenTheRecorders) {
  std::vector<std::string> calls;
  std::mutex mu;
  Wiring w;
  for (const char* n : {"api", "mqtt", "rtmp"}) w.services.push_back(std::make_shared<FakeService>(n, &calls, &mu));
  w.stop_recorders = [&] {
    std::lock_guard lock(mu);
    calls.push_back("recorders stop");
  };
  startServices(w);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.ends_with("start"); }) == 3;
  }));
  std::vector<std::string> inits;
  {
    std::lock_guard lock(mu);
    for (const auto& c : calls)
      if (c.ends_with("init")) inits.push_back(c);
    calls.clear();
  }
  EXPECT_THAT(inits, ElementsAre("api init", "mqtt init", "rtmp init"));
  stopServices(w);
  EXPECT_THAT(calls, ElementsAre("api stop", "mqtt stop", "rtmp stop", "recorders stop"));
  EXPECT_EQ(Lines().back(), "info PLOMB Server Stopped");
}

// What each service sees of the stop when its Stop is called.
class StopWitness : public service::Service {
 public:
  Status Init() override { return Ok(); }
  Status Start() override { return Ok(); }
  Status Stop() override {
    saw_begun = service::tools::StopBegun();
    return Ok();
  }
  bool saw_begun = false;
};

TEST_F(AppTest, TheStopIsKnownToHaveBegunBeforeTheFirstServiceStops) {
  // In a process of its own: the mark has no way back.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto first = std::make_shared<StopWitness>();
        Wiring w;
        w.services.push_back(first);
        const bool before = service::tools::StopBegun();
        stopServices(w);
        std::_Exit(!before && first->saw_begun ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << "commands queued behind a slow first Stop would still run";
}

TEST_F(AppTest, ServiceFailuresAreFatal) {
  std::vector<std::string> calls;
  std::mutex mu;
  auto bad_init = std::make_shared<FakeService>("api", &calls, &mu);
  bad_init->init_error_ = "port taken";
  Wiring w1;
  w1.services.push_back(bad_init);
  EXPECT_EXIT(startServices(w1), ::testing::ExitedWithCode(1), "Service Init Failed: port taken");
  auto bad_stop = std::make_shared<FakeService>("api", &calls, &mu);
  bad_stop->stop_error_ = "shutdown failed";
  Wiring w2;
  w2.services.push_back(bad_stop);
  bool recorders = false;
  w2.stop_recorders = [&] { recorders = true; };
  EXPECT_EXIT(stopServices(w2), ::testing::ExitedWithCode(1), "Service Stop Failed: shutdown failed");
}

}  // namespace
}  // namespace plomb::app
