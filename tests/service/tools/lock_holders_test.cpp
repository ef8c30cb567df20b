/*
 * Tests how FlockHoldersIn parses /proc/locks text: it keeps the pids of granted FLOCK entries on
 * one device and inode, in listed order and without repeats. It also tests FlockHoldersOf,
 * EffectiveUidOf and Runs against a real flock taken by a process running as user nobody. The
 * table cases feed single lines, and one case feeds a multi-line text. The live case checks the
 * holder list before, during and after the holder's lifetime.
 */
#include "service/tools/lock_holders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/flock_holder.h"
#include "support/servers.h"

namespace plomb::service::tools {
namespace {

// One /proc/locks line against the file 0xfe:0x00 inode 10955330.
struct Line {
  // One line of /proc/locks, or an empty or truncated one.
  const char* text;
  // The pids FlockHoldersIn must return for that line alone; an empty list means the line is
  // ignored.
  std::vector<pid_t> holders;
};

TEST(LockHoldersTest, OnlyTheFlockHoldersOfThatInodeOfThatFilesystemAreListed) {
  // The device field is major:minor in hex, so makedev(0xfe, 0) matches "fe:00". Each of these
  // yields nothing: blocked waiters marked "->", POSIX, OFD and lease entries, a different minor,
  // an inode that only shares a prefix, pid 0, a line cut short, and an empty line.
  const Line lines[] = {
      {"1: FLOCK  ADVISORY  WRITE 100 fe:00:10955330 0 EOF", {100}},
      {"2: FLOCK  ADVISORY  READ  101 fe:00:10955330 0 EOF", {101}},
      {"1: -> FLOCK  ADVISORY  WRITE 102 fe:00:10955330 0 EOF", {}},  // waits for it
      {"3: POSIX  ADVISORY  WRITE 103 fe:00:10955330 0 EOF", {}},     // fcntl locks never meet flock
      {"4: OFDLCK ADVISORY  WRITE -1 fe:00:10955330 0 EOF", {}},
      {"5: LEASE  ACTIVE    READ  104 fe:00:10955330 0 EOF", {}},
      {"6: FLOCK  ADVISORY  WRITE 105 fe:01:10955330 0 EOF", {}},   // another filesystem
      {"7: FLOCK  ADVISORY  WRITE 106 fe:00:109553301 0 EOF", {}},  // another inode
      {"8: FLOCK  ADVISORY  WRITE 107 fe:00:1095533 0 EOF", {}},
      {"9: FLOCK  ADVISORY  WRITE 0 fe:00:10955330 0 EOF", {}},  // no pid
      {"10: FLOCK  ADVISORY  WRITE 108", {}},
      {"", {}},
  };
  // Each line is parsed on its own, so one case cannot mask another.
  for (const Line& l : lines) EXPECT_EQ(FlockHoldersIn(l.text, makedev(0xfe, 0), 10955330), l.holders) << l.text;
}

TEST(LockHoldersTest, HoldersComeInTheOrderListedEachOnceWithDevicesReadInHex) {
  const std::string locks =
      "1: FLOCK  ADVISORY  READ  300 103:1a5:42 0 EOF\n"
      "1: -> FLOCK  ADVISORY  WRITE 400 103:1a5:42 0 EOF\n"
      "2: FLOCK  ADVISORY  READ  200 103:1a5:42 0 EOF\n"
      "3: FLOCK  ADVISORY  READ  300 103:1a5:42 0 EOF\n";
  // Pid 300 appears twice but is reported once, at its first place; 400 is only waiting. That
  // leaves {300, 200}.
  EXPECT_EQ(FlockHoldersIn(locks, makedev(0x103, 0x1a5), 42), (std::vector<pid_t>{300, 200}));
  // makedev(103, 105) takes decimal numbers, which in hex are 67 and 69. That does not match the
  // hex field "103:1a5", so nothing is found.
  EXPECT_EQ(FlockHoldersIn(locks, makedev(103, 105), 42), std::vector<pid_t>{});
}

TEST(LockHoldersTest, TheKernelNamesTheHolderOfAFileAndItsUser) {
  testing::TempDir dir;
  // Folder and file are opened up to others so that the nobody-user holder can reach and open the
  // file to lock it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.path() + "/held";
  std::ofstream(path) << "";
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A second descriptor opened with O_PATH shows that a path-only descriptor gives the same holder
  // list as a readable one.
  const int path_fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(path_fd, 0);
  // Before anyone locks the file, the list is empty.
  EXPECT_EQ(FlockHoldersOf(fd), std::vector<pid_t>{});
  {
    // The holder is scoped to this block, so its process and its lock end when the block closes.
    testing::FlockHolder stranger(path, {.uid = testing::kNobodyUid, .gid = testing::kNobodyGid});
    ASSERT_TRUE(stranger.holding()) << stranger.error();
    EXPECT_EQ(FlockHoldersOf(fd), std::vector<pid_t>{stranger.pid()});
    EXPECT_EQ(FlockHoldersOf(path_fd), std::vector<pid_t>{stranger.pid()});
    EXPECT_EQ(EffectiveUidOf(stranger.pid()), testing::kNobodyUid);
    EXPECT_TRUE(Runs(stranger.pid()));
  }
  EXPECT_EQ(FlockHoldersOf(fd), std::vector<pid_t>{}) << "its lock went with it";
  close(fd);
  close(path_fd);
  // For our own pid, EffectiveUidOf must agree with geteuid().
  EXPECT_EQ(EffectiveUidOf(getpid()), geteuid());
}

TEST(LockHoldersTest, AProcessThatEndedNeitherRunsNorHasAUser) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(Runs(child));
  EXPECT_EQ(EffectiveUidOf(child), std::nullopt);
  // 0 and -1 do not name a single process and must read as not running.
  EXPECT_FALSE(Runs(0));
  EXPECT_FALSE(Runs(-1));
}

}  // namespace
}  // namespace plomb::service::tools
