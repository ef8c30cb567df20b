#include "service/tools/instance_lock.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/servers.h"

extern char** environ;

namespace plomb::service::tools {
namespace {

using testing::ReadFileText;

TEST(InstanceLockTest, ASecondTakeFailsNamingTheFileAndTheHolderUntilTheFirstIsReleased) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/plomb.lock";
  std::ofstream(path) << "99999999 from an earlier run";
  std::optional<InstanceLock> first;
  {
    auto took = InstanceLock::Take(path);
    ASSERT_TRUE(took) << took.error().What();
    first.emplace(std::move(*took));
  }
  EXPECT_EQ(ReadFileText(path), std::to_string(getpid()));

  auto second = InstanceLock::Take(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), path + " is held by pid " + std::to_string(getpid()));

  first.reset();
  EXPECT_TRUE(InstanceLock::Take(path));
  EXPECT_TRUE(std::filesystem::exists(path)) << "the file must stay, or a later holder locks another file";
}

TEST(InstanceLockTest, AChildThatOutlivesTheHolderDoesNotKeepTheLock) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/plomb.lock";
  auto held = std::make_optional(InstanceLock::Take(path));
  ASSERT_TRUE(*held);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "a file others can open, others can lock";
  // Started the plain way, every descriptor that is not close-on-exec passed on.
  pid_t child = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // The spawn returns once the exec has begun, a moment before the exec
  // closes the close-on-exec descriptors; the child takes its program's name
  // only after that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFileText("/proc/" + std::to_string(child) + "/comm") != "sleep\n" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(ReadFileText("/proc/" + std::to_string(child) + "/comm"), "sleep\n");
  held.reset();
  auto again = InstanceLock::Take(path);
  EXPECT_TRUE(again) << again.error().What();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(InstanceLockTest, AFileThatCannotBeMadeIsAnError) {
  testing::TempDir dir;
  auto took = InstanceLock::Take(dir.path() + "/missing/plomb.lock");
  ASSERT_FALSE(took);
  EXPECT_EQ(took.error().What(), "open " + dir.path() + "/missing/plomb.lock: No such file or directory");
}

}  // namespace
}  // namespace plomb::service::tools
