#include "service/tools/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace plomb::service::tools {
namespace {

// "pid <n>" as the holder wrote it, or a plain word when it has not yet.
std::string HolderOf(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "another process";
  return "pid " + text;
}

}  // namespace

Result<InstanceLock> InstanceLock::Take(const std::string& path) {
  // Close-on-exec: archive children outlive the daemon on purpose, and one
  // holding the lock would keep every later start out.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    std::string holder = err == EWOULDBLOCK ? HolderOf(fd) : "";
    ::close(fd);
    if (err == EWOULDBLOCK) return Failf("{} is held by {}", path, holder);
    return Failf("lock {}: {}", path, std::strerror(err));
  }
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    return Failf("write {}: {}", path, std::strerror(err));
  }
  return InstanceLock(fd);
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
