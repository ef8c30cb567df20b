#include "service/tools/instance_lock.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/flock_holder.h"
#include "support/servers.h"

extern char** environ;

namespace plomb::service::tools {
namespace {

using testing::FlockHolder;
using testing::FlockHolderOptions;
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

// A pid that no longer runs: a child that has ended and been reaped.
pid_t GonePid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

void Write(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// Every entry of a folder but `except`: kind, mode, owner and content (the
// target of a link), so a test sees anything else that changed or was left.
std::map<std::string, std::string> Beside(const std::string& dir, const std::string& except) {
  std::map<std::string, std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == except) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    if (S_ISREG(st.st_mode)) what += ReadFileText(path);
    if (S_ISLNK(st.st_mode)) what += std::filesystem::read_symlink(path).string();
    out[name] = what;
  }
  closedir(d);
  return out;
}

const FlockHolderOptions kStranger{.uid = testing::kNobodyUid, .gid = testing::kNobodyGid};

// A lock file in a folder a stranger (user nobody) can reach.
class InstanceLockPathTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0); }
  testing::TempDir dir_;
  const std::string path_ = dir_.path() + "/plomb.lock";
};

// What may already be at the path when the daemon starts, made by root some
// other way or left by anyone: a file nobody but us can open, or anything
// else. Either way the start ends up holding a file of its own.
struct Found {
  const char* name;
  std::function<void(const std::string& path, const std::string& dir)> make;
  bool held_by_stranger;  // a process of user nobody holds an flock on it (its target, for a link)
};

void PrintTo(const Found& f, std::ostream* os) { *os << f.name; }

class InstanceLockFoundTest : public InstanceLockPathTest, public ::testing::WithParamInterface<Found> {};

TEST_P(InstanceLockFoundTest, TheTakeEndsHoldingARegularFileOfOursThatNoOneElseCanOpen) {
  ASSERT_NO_FATAL_FAILURE(GetParam().make(path_, dir_.path()));
  std::optional<FlockHolder> stranger;
  if (GetParam().held_by_stranger) {
    stranger.emplace(path_, kStranger);
    ASSERT_TRUE(stranger->holding()) << stranger->error();
  }
  const auto before = Beside(dir_.path(), "plomb.lock");

  auto took = InstanceLock::Take(path_);
  ASSERT_TRUE(took) << took.error().What();
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(ReadFileText(path_), std::to_string(getpid()));
  EXPECT_EQ(Beside(dir_.path(), "plomb.lock"), before) << "something beside the lock file changed or was left";
  // What it holds is what the path names.
  auto second = InstanceLock::Take(path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), path_ + " is held by pid " + std::to_string(getpid()));
}

INSTANTIATE_TEST_SUITE_P(
    Found, InstanceLockFoundTest,
    ::testing::Values(
        Found{"RootFileOfMode0644",
              [](const std::string& path, const std::string&) { Write(path, std::to_string(GonePid()), 0644); }, true},
        Found{"StrangersFileOfMode0600",
              [](const std::string& path, const std::string&) {
                Write(path, std::to_string(GonePid()), 0600);
                ASSERT_EQ(chown(path.c_str(), testing::kNobodyUid, testing::kNobodyGid), 0);
              },
              true},
        Found{"LinkToAnotherFile",
              [](const std::string& path, const std::string& dir) {
                Write(dir + "/elsewhere", "not the lock file", 0644);
                ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
              },
              true},
        Found{"LinkToNothing",
              [](const std::string& path, const std::string&) { ASSERT_EQ(symlink("nowhere", path.c_str()), 0); },
              false},
        Found{"Fifo",
              [](const std::string& path, const std::string&) {
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                ASSERT_EQ(chmod(path.c_str(), 0666), 0);
              },
              true},
        Found{"EmptyFolder",
              [](const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, true},
        Found{"UnheldFileOfMode0644WithAStalePid",
              [](const std::string& path, const std::string&) { Write(path, std::to_string(GonePid()), 0644); },
              false}),
    [](const ::testing::TestParamInfo<Found>& p) { return std::string(p.param.name); });

// A lock held by a process of our own user is a daemon's, whatever the file
// (an older build took whatever it found): refused, and the file stays. The
// refusal names a pid only while that pid runs: the holder the kernel lists,
// else the one written in the file.
struct Held {
  const char* name;
  mode_t mode;
  bool locker_gone;  // the holder keeps a lock that a child of it took and that child has ended
  enum { kNothing, kLockerPid, kHolderPid } written;  // into the file once held
  bool names_holder;  // else "another process"
};

void PrintTo(const Held& h, std::ostream* os) { *os << h.name; }

class InstanceLockHeldTest : public InstanceLockPathTest, public ::testing::WithParamInterface<Held> {};

TEST_P(InstanceLockHeldTest, TheTakeIsRefusedNamingAHolderThatRunsAndTheFileStays) {
  const Held& c = GetParam();
  Write(path_, "", c.mode);
  FlockHolder holder(path_, {.locker_gone = c.locker_gone});
  ASSERT_TRUE(holder.holding()) << holder.error();
  if (c.written != Held::kNothing)
    Write(path_, std::to_string(c.written == Held::kLockerPid ? holder.locker() : holder.pid()), c.mode);
  struct stat before {};
  ASSERT_EQ(lstat(path_.c_str(), &before), 0);
  const std::string text = ReadFileText(path_);

  auto took = InstanceLock::Take(path_);
  ASSERT_FALSE(took);
  EXPECT_EQ(took.error().What(), path_ + " is held by " +
                                     (c.names_holder ? "pid " + std::to_string(holder.pid()) : "another process"));
  struct stat after {};
  ASSERT_EQ(lstat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the held file was replaced";
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(ReadFileText(path_), text);
  EXPECT_EQ(Beside(dir_.path(), "plomb.lock"), (std::map<std::string, std::string>{}));
}

INSTANTIATE_TEST_SUITE_P(
    Held, InstanceLockHeldTest,
    ::testing::Values(Held{"OurFileByAProcessOfOurs", 0600, false, Held::kNothing, true},
                      Held{"AFileOfMode0644ByAProcessOfOurs", 0644, false, Held::kNothing, true},
                      Held{"OurFileByAHolderNotListedAndAPidGone", 0600, true, Held::kLockerPid, false},
                      Held{"OurFileByAHolderNotListedWhosePidIsWritten", 0600, true, Held::kHolderPid, true}),
    [](const ::testing::TestParamInfo<Held>& p) { return std::string(p.param.name); });

TEST_F(InstanceLockPathTest, StartsRacingToReplaceAFileAStrangerHoldsLetOneIn) {
  Write(path_, std::to_string(GonePid()), 0644);
  FlockHolder stranger(path_, kStranger);
  ASSERT_TRUE(stranger.holding()) << stranger.error();
  constexpr int kStarts = 8;
  std::latch go(kStarts);
  std::vector<std::optional<Result<InstanceLock>>> took(kStarts);
  {
    std::vector<std::jthread> starts;
    for (int i = 0; i < kStarts; ++i) starts.emplace_back([&, i] {
      go.arrive_and_wait();
      took[i] = InstanceLock::Take(path_);
    });
  }
  int in = 0;
  for (const auto& t : took) {
    if (*t) {
      ++in;
    } else {
      EXPECT_EQ(t->error().What(), path_ + " is held by pid " + std::to_string(getpid()));
    }
  }
  EXPECT_EQ(in, 1);
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFileText(path_), std::to_string(getpid()));
  EXPECT_EQ(Beside(dir_.path(), "plomb.lock"), (std::map<std::string, std::string>{}));
  // The one that got in holds the file the path names.
  EXPECT_FALSE(InstanceLock::Take(path_));
}

TEST_F(InstanceLockPathTest, AFolderWithEntriesIsAnErrorAndStays) {
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  Write(path_ + "/kept", "kept", 0644);
  auto took = InstanceLock::Take(path_);
  ASSERT_FALSE(took);
  EXPECT_EQ(took.error().What(), path_ + " is a directory that is not empty");
  EXPECT_EQ(ReadFileText(path_ + "/kept"), "kept");
}

}  // namespace
}  // namespace plomb::service::tools
