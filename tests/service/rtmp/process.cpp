/*
 * Forks and execs a command with stdin from /dev/null and stdout and stderr in a truncated log
 * file. Wait then polls waitpid every 20 ms until the child exits or the deadline passes; at the
 * deadline it kills and reaps the child. RunChild chains the two, and ReadFile returns a whole
 * file's bytes. Wait sets pid to -1 once the child is reaped, so a second Wait answers -1 at once.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace plomb::testing {

Child Spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  Child c;
  c.log_path = log_path;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  // Only the child runs this block; if exec fails it exits 127, which Wait reports like any exit
  // status.
  if (pid == 0) {
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  c.pid = pid;
  return c;
}

int Wait(Child& c, std::chrono::milliseconds timeout) {
  if (c.pid <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) {
      c.pid = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Signals map above 128: SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      c.pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int RunChild(const std::vector<std::string>& argv, const std::string& log_path, std::chrono::milliseconds timeout) {
  Child c = Spawn(argv, log_path);
  return Wait(c, timeout);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace plomb::testing
