#include "service/tools/pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log/log.h"

namespace plomb::service::tools {
namespace {

// The write end of the pipe that the signal handler wakes the wait through.
volatile sig_atomic_t g_wake_fd = -1;

extern "C" void OnStopSignal(int) {
  int saved = errno;
  int fd = g_wake_fd;
  if (fd >= 0) {
    char b = 1;
    // Non-blocking: when a wake is already pending the extra one is dropped.
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void CreatePidFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) log::Fatal("create pid failed: open {}: {}", path, std::strerror(errno));
  std::string pid = std::to_string(getpid());
  size_t done = 0;
  while (done < pid.size()) {
    ssize_t n = write(fd, pid.data() + done, pid.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      close(fd);
      log::Fatal("write pid failed: write {}: {}", path, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void RemovePidFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) log::Fatal("remove pid file failed: remove {}: {}", path, std::strerror(errno));
}

void StopApplication(const std::string& pid_path, const std::function<void()>& stop) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) log::Fatal("wait for stop signal failed: {}", std::strerror(errno));
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_wake_fd = fds[1];

  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Written once the signals are caught: whoever sees the pid file may
  // signal the process and gets the stop sequence.
  CreatePidFile(pid_path);

  char b = 0;
  for (;;) {
    ssize_t n = read(fds[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    log::Fatal("wait for stop signal failed: {}", std::strerror(errno));
  }

  stop();

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  g_wake_fd = -1;
  close(fds[0]);
  close(fds[1]);
  RemovePidFile(pid_path);
}

}  // namespace plomb::service::tools
