/*
 * Tests the pid-file helpers and StopApplication. CreatePidFile writes the decimal pid with no
 * newline, replacing old content. CreatePidFile and RemovePidFile end the process with code 1 when
 * they fail. StopApplication, run on its own thread, writes the pid file, waits for SIGINT or
 * SIGTERM, and then runs the stop function once before removing the file. Each signal is tested
 * separately, and the test checks that both signals end with default dispositions and unblocked,
 * so the next parameter starts clean.
 */
#include "service/tools/pidfile.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/servers.h"

namespace plomb::service::tools {
namespace {

using testing::ReadFileText;

TEST(PidFileTest, HoldsTheDecimalPidWithoutNewlineAndMode0666) {
  testing::TempDir dir;
  std::string path = dir.path() + "/plomb.pid";
  // The old content is longer than any pid, so leftover bytes would show if the file were not
  // truncated.
  std::ofstream(path) << "99999999999999 old content\n";
  // With umask 0, the mode of a new file comes from CreatePidFile alone.
  mode_t old = umask(0);
  CreatePidFile(path);
  umask(old);
  EXPECT_EQ(ReadFileText(path), std::to_string(getpid()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // An existing file keeps its mode; a new one gets 0666.
  std::string fresh = dir.path() + "/fresh.pid";
  old = umask(0);
  CreatePidFile(fresh);
  umask(old);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // A file created fresh must get mode 0666.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  RemovePidFile(fresh);
  // RemovePidFile deletes the file it is given.
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

// Each failing call must end the process with exit code 1 and print the quoted text, which
// EXPECT_EXIT matches against stderr.
TEST(PidFileDeathTest, FailuresAreFatal) {
  testing::TempDir dir;
  EXPECT_EXIT(CreatePidFile(dir.path() + "/missing/plomb.pid"), ::testing::ExitedWithCode(1), "create pid failed");
  EXPECT_EXIT(RemovePidFile(dir.path() + "/missing.pid"), ::testing::ExitedWithCode(1), "remove pid file failed");
}

// Reads the current disposition of sig without changing it, because the new-action argument is
// null.
bool IsDefault(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

class StopApplicationTest : public ::testing::TestWithParam<int> {};

TEST_P(StopApplicationTest, SignalRunsTheStopFunctionAndRemovesThePidFile) {
  const int sig = GetParam();
  testing::TempDir dir;
  std::string path = dir.path() + "/plomb.pid";
  std::atomic<int> stops{0};
  std::atomic<bool> pid_seen_during_stop{false};
  // Precondition: the signal starts at its default action, so anything installed later comes from
  // StopApplication.
  EXPECT_TRUE(IsDefault(sig));
  std::thread waiter([&] {
    StopApplication(path, [&] {
      // The file must still exist while the stop function runs; it is removed only afterwards.
      pid_seen_during_stop = std::filesystem::exists(path);
      // A second signal while stopping is not acted on.
      kill(getpid(), sig);
      // The pause gives the second signal time to arrive while stopping is still under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stops++;
    });
  });
  // The file appears (truncated) a moment before the pid is written into it.
  const std::string pid = std::to_string(getpid());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The file exists, truncated, a moment before the pid is written, so the test waits for the
  // exact text, for up to 5 seconds.
  while (ReadFileText(path) != pid && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(ReadFileText(path), pid);
  // Nothing may stop before a signal is sent.
  EXPECT_EQ(stops.load(), 0);
  kill(getpid(), sig);
  waiter.join();
  // Exactly one stop ran, though the stop function raised the signal a second time.
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(pid_seen_during_stop.load());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Afterwards SIGINT and SIGTERM must both be back at their defaults and unblocked, whichever one
  // was tested.
  EXPECT_TRUE(IsDefault(SIGINT));
  EXPECT_TRUE(IsDefault(SIGTERM));
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&blocked, SIGINT));
  EXPECT_FALSE(sigismember(&blocked, SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopApplicationTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

}  // namespace
}  // namespace plomb::service::tools
