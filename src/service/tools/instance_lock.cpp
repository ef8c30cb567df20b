#include "service/tools/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "service/tools/lock_file_swap.h"
#include "service/tools/lock_holders.h"

namespace plomb::service::tools {
namespace {

// Each look again follows a change of the path by another start (or an
// operator) at that very instant; the next look finds what it left.
constexpr int kLooks = 16;

// Only a file no other user can open is one no other user can hold: a
// regular file of ours without group or other bits. A chmod would not do,
// as it takes back no descriptor opened before it.
bool Safe(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The pid the holder wrote, when the file holds one.
std::optional<pid_t> WrittenPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  pid_t pid = 0;
  if (n <= 0) return std::nullopt;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end != buf + n || pid <= 0) return std::nullopt;
  return pid;
}

// Who a refusal names: a holder that runs, as the kernel lists it or else as
// the file tells it. A pid gone (and the file's may be any run's) names no one.
std::string Named(const std::vector<pid_t>& holders, int fd) {
  for (pid_t pid : holders)
    if (Runs(pid)) return "pid " + std::to_string(pid);
  if (auto pid = WrittenPid(fd); pid && Runs(*pid)) return "pid " + std::to_string(*pid);
  return "another process";
}

// A holder running as our user is another daemon, maybe of an older build
// that locked whatever file it found: replacing its file would let a second
// daemon in beside it.
std::optional<pid_t> OursAmong(const std::vector<pid_t>& holders) {
  for (pid_t pid : holders)
    if (EffectiveUidOf(pid) == ::geteuid()) return pid;
  return std::nullopt;
}

// What the path names when it is no regular file: never opened to be locked
// (a device's open can act on it), so a link, fifo, socket, device or empty
// directory is replaced, unless a daemon of ours holds what an older start
// would have locked there (the target of a link). A directory with entries
// is not ours to throw away.
Status JudgeOther(const std::string& path, const struct stat& seen) {
  if (S_ISDIR(seen.st_mode)) {
    std::error_code ec;
    if (!std::filesystem::is_empty(path, ec) || ec) return Failf("{} is a directory that is not empty", path);
  }
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Ok();  // a link to nothing
  auto ours = OursAmong(FlockHoldersOf(fd));
  ::close(fd);
  if (ours) return Failf("{} is held by pid {}", path, *ours);
  return Ok();
}

}  // namespace

Result<InstanceLock> InstanceLock::Take(const std::string& path) {
  const std::string pid = std::to_string(::getpid());
  for (int look = 0; look < kLooks; ++look) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
      if (auto judged = JudgeOther(path, seen); !judged) return Fail(judged.error());
      auto swapped = SwapInLockFile(path, seen, pid);
      if (!swapped) return Fail(swapped.error());
      if (*swapped) return InstanceLock(**swapped);
      continue;
    }

    // Close-on-exec: archive children outlive the daemon on purpose, and one
    // holding the lock would keep every later start out. Never through a
    // link, and a fifo that came meanwhile does not block the open.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0 && errno == ELOOP) continue;  // a link came since the look
    if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
    InstanceLock file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) continue;
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EWOULDBLOCK) return Failf("lock {}: {}", path, std::strerror(errno));

    if (rc != 0) {
      const auto holders = FlockHoldersOf(fd);
      if (auto ours = OursAmong(holders)) return Failf("{} is held by pid {}", path, *ours);
      // A file only we can open is held by one of us, though not one we can
      // see (one that took the lock in another pid namespace, say).
      if (Safe(st)) return Failf("{} is held by {}", path, Named(holders, fd));
    } else if (Safe(st)) {
      // Another start may have swapped a file of its own in since we opened.
      struct stat now {};
      if (::lstat(path.c_str(), &now) != 0 || !SameInode(now, st)) continue;
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return Failf("write {}: {}", path, std::strerror(errno));
      return file;
    }
    // Others can open this file, so they can hold it after us or now: it is
    // replaced. A lock we got on it is kept until the new file is in place.
    auto swapped = SwapInLockFile(path, st, pid);
    if (!swapped) return Fail(swapped.error());
    if (*swapped) return InstanceLock(**swapped);
  }
  return Failf("{} kept changing while it was being locked", path);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace plomb::service::tools
