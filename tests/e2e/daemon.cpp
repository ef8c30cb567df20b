/*
 * Starts the daemon binary as a child process, optionally inside new mount and network namespaces,
 * and lets tests wait on it, read its output and run code inside its network. Spawn builds every
 * array before fork; the child then redirects stdout and stderr to files in the test directory and
 * calls execve. Each Daemon reaps its child at most once, through WaitForPidFile, Wait or the
 * destructor, keeping the status in reaped_ and early_status_. A child that cannot build its
 * namespaces exits with its own code, and RunToEnd then retries without isolation.
 */
#include "e2e/daemon.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/servers.h"

extern char** environ;

namespace plomb::testing {
namespace {

// Distinct from 126 (output files not opened) and 127 (execve failed), so the parent can tell a
// namespace refusal apart.
constexpr int kNoNamespaces = 77;

std::string Binary() {
#ifdef PLOMB_DAEMON_BINARY
  return PLOMB_DAEMON_BINARY;
#else
  return PlombBinary();
#endif
}

bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

// Copies the parent's environment minus every name that env sets or unset_env removes, then
// appends env's pairs. Each set name thus appears once, and an empty value still appears as NAME=.
std::vector<std::string> Environment(const DaemonOptions& o) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool drop = o.env.count(name) > 0;
    for (const auto& u : o.unset_env) drop = drop || u == name;
    if (!drop) out.push_back(kv);
  }
  for (const auto& [k, v] : o.env) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into v's strings, so v must outlive the result unchanged; the trailing
// nullptr ends the list as execve expects.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

pid_t Spawn(const std::string& dir, const std::string& run_dir, const DaemonOptions& o) {
  std::vector<std::string> argv = {Binary()};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  std::vector<std::string> envv = Environment(o);
  auto argp = Pointers(argv);
  auto envp = Pointers(envv);
  std::string out = dir + "/stdout", err = dir + "/stderr";
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe work from here on, plus the namespace set-up.
  int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fo < 0 || fe < 0) _exit(126);
  dup2(fo, 1);
  dup2(fe, 2);
  // Marking every mount private first keeps the bind over /run inside this namespace.
  if (o.isolated) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) _exit(kNoNamespaces);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNoNamespaces);
    if (mount(run_dir.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) _exit(kNoNamespaces);
    if (!LoopbackUp()) _exit(kNoNamespaces);
  }
  execve(argp[0], argp.data(), envp.data());
  // Reached only when execve fails.
  _exit(127);
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Daemon::Daemon(const std::string& dir, const DaemonOptions& options) : dir_(dir), run_dir_(dir + "/run") {
  std::filesystem::create_directories(run_dir_);
  pid_ = Spawn(dir_, run_dir_, options);
  // A failed fork returns -1, which leaves started_ false and the destructor idle.
  started_ = pid_ > 0;
}

bool Daemon::NamespacesRefused() const {
  return reaped_ && WIFEXITED(early_status_) && WEXITSTATUS(early_status_) == kNoNamespaces;
}

Daemon::~Daemon() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Polls every 5 ms until the file holds exactly the pid as text. A child that exits first is
// reaped here, and its status is kept for NamespacesRefused and Wait.
bool Daemon::WaitForPidFile(std::chrono::milliseconds window) {
  auto end = std::chrono::steady_clock::now() + window;
  std::string want = std::to_string(pid_);
  while (std::chrono::steady_clock::now() < end) {
    if (ReadFile(PidFilePath()) == want) return true;
    if (reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      early_status_ = status;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::optional<int> Daemon::Wait(std::chrono::milliseconds window) {
  if (reaped_) return early_status_;
  auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      early_status_ = status;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // On timeout the child is killed and reaped, so the destructor has nothing left to do.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  reaped_ = true;
  return std::nullopt;
}

std::string Daemon::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Daemon::Stderr() const { return ReadFile(dir_ + "/stderr"); }

std::string Daemon::InNetwork(const std::function<std::string()>& fn) const {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  std::string ns = "/proc/" + std::to_string(pid_) + "/ns/net";
  pid_t child = fork();
  // The forked child joins the daemon's network while the test keeps its own; fn's result comes
  // back through the pipe.
  if (child == 0) {
    close(p[0]);
    int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out = (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) ? fn() : "setns failed";
    [[maybe_unused]] ssize_t n = write(p[1], out.data(), out.size());
    _exit(0);
  }
  // The parent must close its write end, or read would never see end of file.
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(child, nullptr, 0);
  return out;
}

RunResult RunToEnd(const std::string& dir, const std::vector<std::string>& args) {
  RunResult r;
  // The isolated run comes first. Only a namespace refusal moves on to a plain run; otherwise the
  // first result is kept, and a timeout gives status -1. Both runs write to the same dir, so the
  // second run's output replaces the first.
  for (bool isolated : {true, false}) {
    DaemonOptions o;
    o.args = args;
    o.isolated = isolated;
    Daemon d(dir, o);
    auto status = d.Wait();
    if (isolated && d.NamespacesRefused()) continue;
    r.status = status.value_or(-1);
    r.out = d.Stdout();
    r.err = d.Stderr();
    break;
  }
  return r;
}

}  // namespace plomb::testing
