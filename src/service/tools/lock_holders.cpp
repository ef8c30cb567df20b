/*
 * Reads /proc to find which processes hold an flock on a file and which effective uid a process
 * runs as. FlockHoldersOf stats the descriptor, finds through its mount the device number the
 * kernel uses in /proc/locks, then hands the text of /proc/locks to FlockHoldersIn, which keeps
 * the matching pids. Every file is read through Slurp.
 */
#include "service/tools/lock_holders.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace plomb::service::tools {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string, which each caller takes as finding
  // nothing.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
bool Number(std::string_view text, T& out, int base = 10) {
  // Only a wholly numeric text passes: "12a" stops at 'a', and an empty view or a value out of T's
  // range fails.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "<major>:<minor>:<inode>", the numbers of the device in hex.
bool LockedInode(std::string_view text, dev_t& dev, ino_t& ino) {
  auto first = text.find(':');
  // npos carries over, so a text with fewer than two colons fails the check below.
  auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  unsigned major = 0, minor = 0;
  if (second == std::string_view::npos || !Number(text.substr(0, first), major, 16) ||
      !Number(text.substr(first + 1, second - first - 1), minor, 16) || !Number(text.substr(second + 1), ino))
    return false;
  // "00:1a:67890" gives major 0, minor 0x1a = 26 and inode 67890, read in decimal.
  dev = makedev(major, minor);
  return true;
}

// The number /proc/locks gives the filesystem of `fd`: its superblock's,
// which on overlayfs or a btrfs subvolume is not the one stat reports. Read
// from the descriptor's mount; stat's when /proc does not tell it.
dev_t LockDeviceOf(int fd, dev_t stat_dev) {
  const std::string info = Slurp("/proc/self/fdinfo/" + std::to_string(fd));
  auto at = info.find("mnt_id:");
  if (at == std::string::npos) return stat_dev;
  // strtol skips the blanks after "mnt_id:", so "mnt_id:\t42" gives 42.
  const long mount = std::strtol(info.c_str() + at + 7, nullptr, 10);
  std::istringstream mounts(Slurp("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    long id = 0, parent = 0;
    unsigned major = 0, minor = 0;
    // A mountinfo line starts "id parent major:minor", and that pair is the device of the mount's
    // filesystem.
    if (std::sscanf(line.c_str(), "%ld %ld %u:%u", &id, &parent, &major, &minor) == 4 && id == mount)
      return makedev(major, minor);
  }
  // The mount id is not listed, so stat's number is the best left.
  return stat_dev;
}

}  // namespace

std::vector<pid_t> FlockHoldersIn(std::string_view proc_locks, dev_t dev, ino_t ino) {
  std::vector<pid_t> holders;
  std::istringstream lines{std::string(proc_locks)};
  for (std::string line; std::getline(lines, line);) {
    // "1: FLOCK  ADVISORY  WRITE 12345 00:1a:67890 0 EOF"; a waiter's line
    // has "->" after the number.
    std::istringstream words(line);
    std::string id, kind, advisory, type, pid_text, where;
    // A waiter's line puts "->" where the kind stands, so it fails the FLOCK test; POSIX and OFD
    // locks fail it too.
    if (!(words >> id >> kind >> advisory >> type >> pid_text >> where) || kind != "FLOCK") continue;
    pid_t pid = 0;
    dev_t locked_dev = 0;
    ino_t locked_ino = 0;
    if ((type != "WRITE" && type != "READ") || !Number(pid_text, pid) || pid <= 0 ||
        !LockedInode(where, locked_dev, locked_ino) || locked_dev != dev || locked_ino != ino)
      continue;
    // A pid listed twice is kept once, at its first place.
    if (std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
  }
  return holders;
}

std::vector<pid_t> FlockHoldersOf(int fd) {
  struct stat st {};
  // A descriptor that cannot be stated has no holders.
  if (::fstat(fd, &st) != 0) return {};
  return FlockHoldersIn(Slurp("/proc/locks"), LockDeviceOf(fd, st.st_dev), st.st_ino);
}

std::optional<uid_t> EffectiveUidOf(pid_t pid) {
  const std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
  // The leading newline makes the match start a line.
  auto at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  // The substring runs from after "\nUid:" to the line's end; its fields are real, effective,
  // saved and filesystem uid.
  std::istringstream ids(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
  uid_t real = 0, effective = 0;
  if (!(ids >> real >> effective)) return std::nullopt;
  return effective;
}

// Signal 0 only checks that the pid exists; EPERM means it does but belongs to another user. pid
// <= 0 is refused, since kill would then address process groups.
bool Runs(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace plomb::service::tools
