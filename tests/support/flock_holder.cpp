#include "support/flock_holder.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plomb::testing {
namespace {

// What the holder tells once it holds (err 0) or gave up.
struct Report {
  int err = 0;
  pid_t locker = -1;
};

// Runs in the forked child, which may have been forked from a process with
// threads: system calls only, no allocation.
[[noreturn]] void Hold(const char* path, const FlockHolderOptions& o, int report_fd) {
  Report r;
  auto tell = [&](int err) {
    r.err = err;
    [[maybe_unused]] ssize_t n = write(report_fd, &r, sizeof r);
  };
  const uid_t uid = o.uid == static_cast<uid_t>(-1) ? geteuid() : o.uid;
  const gid_t gid = o.gid == static_cast<gid_t>(-1) ? getegid() : o.gid;
  if ((uid != geteuid() || gid != getegid()) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
    tell(errno);
    _exit(1);
  }
  // Non-blocking, so that a fifo opens without a writer.
  int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    tell(errno);
    _exit(1);
  }
  r.locker = getpid();
  if (o.locker_gone) {
    // The child locks the description it shares with us and ends; the lock
    // stays with the description.
    r.locker = fork();
    if (r.locker == 0) _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno);
    int st = 0;
    if (r.locker < 0 || waitpid(r.locker, &st, 0) != r.locker || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      tell(r.locker < 0 ? errno : WIFEXITED(st) ? WEXITSTATUS(st) : EINTR);
      _exit(1);
    }
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    tell(errno);
    _exit(1);
  }
  tell(0);
  for (;;) pause();
}

}  // namespace

FlockHolder::FlockHolder(const std::string& path, const FlockHolderOptions& options) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(p[0]);
    Hold(path.c_str(), options, p[1]);
  }
  close(p[1]);
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    close(p[0]);
    return;
  }
  Report r;
  pollfd w{p[0], POLLIN, 0};
  ssize_t n = poll(&w, 1, 30000) == 1 ? read(p[0], &r, sizeof r) : -1;
  close(p[0]);
  if (n != static_cast<ssize_t>(sizeof r)) {
    error_ = "the holder of " + path + " told nothing";
  } else if (r.err != 0) {
    error_ = "hold " + path + ": " + std::strerror(r.err);
  }
  locker_ = r.locker;
}

FlockHolder::~FlockHolder() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace plomb::testing
