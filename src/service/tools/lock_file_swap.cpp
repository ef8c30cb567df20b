#include "service/tools/lock_file_swap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

namespace plomb::service::tools {
namespace {

using namespace std::chrono_literals;

// Starts that exchange at the same instant hand each other their files, and
// each puts back until it holds its own again. One holding another's file
// only swaps it to and fro while the others wait for the processor: pausing
// lets them move theirs.
constexpr std::chrono::microseconds kFirstPause = 50us, kLongestPause = 5ms;
constexpr std::chrono::seconds kPuttingBack = 5s;

bool Exchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// The new file until it is exchanged in: removed again on any failure.
struct Fresh {
  std::string name;
  int fd = -1;
  ~Fresh() {
    if (fd < 0) return;
    ::unlink(name.c_str());
    ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

// Locked before it is in place, so that no start finds it free there; the
// content is in it by then too, for a start refused to name us.
Status Fill(int fd, const std::string& name, std::string_view content) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Failf("lock {}: {}", name, std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failf("write {}: {}", name, std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Result<std::optional<int>> SwapInLockFile(const std::string& path, const struct stat& judged,
                                          std::string_view content) {
  Fresh fresh{path + ".XXXXXX"};
  fresh.fd = ::mkostemp(fresh.name.data(), O_CLOEXEC);
  if (fresh.fd < 0) return Failf("make a file beside {}: {}", path, std::strerror(errno));
  if (auto st = Fill(fresh.fd, fresh.name, content); !st) return Fail(st.error());
  struct stat ours {};
  if (::fstat(fresh.fd, &ours) != 0) return Failf("stat {}: {}", fresh.name, std::strerror(errno));
  // Most starts that judged the same thing see it gone here and need not
  // exchange at all.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !SameInode(now, judged)) return std::nullopt;
  if (!Exchange(fresh.name, path)) return Failf("replace {}: {}", path, std::strerror(errno));

  // The fresh name now names what came out of the path.
  const std::string out_name = fresh.name;
  const int fd = fresh.Release();
  struct stat out {};
  if (::lstat(out_name.c_str(), &out) == 0 && SameInode(out, judged)) {
    // Nothing holds the path back any more; what came out merely lies beside
    // it should its removal fail (a directory given entries meanwhile).
    if (S_ISDIR(out.st_mode)) ::rmdir(out_name.c_str());
    else ::unlink(out_name.c_str());
    return fd;
  }
  // Another start was first, or the path changed since it was judged: put
  // back what we took out until our own file is out again.
  std::minstd_rand jitter(static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                                                static_cast<size_t>(::getpid())));
  const auto give_up = std::chrono::steady_clock::now() + kPuttingBack;
  for (auto pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
    if (!Exchange(out_name, path)) {
      const int err = errno;
      ::close(fd);
      return Failf("put back what {} named: {}", path, std::strerror(err));
    }
    if (::lstat(out_name.c_str(), &out) == 0 && SameInode(out, ours)) {
      ::unlink(out_name.c_str());
      ::close(fd);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(pause + pause * static_cast<int>(jitter() % 8) / 8);
  }
  ::close(fd);
  return Failf("put back what {} named: other starts kept exchanging it", path);
}

}  // namespace plomb::service::tools
