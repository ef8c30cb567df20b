/*
 * Resolves a program on PATH, starts it with posix_spawn, and hands the resulting ChildState to
 * the supervisor. Spawn sets up the child's descriptors (stdin from /dev/null, each output to
 * /dev/null, a caller's file or one shared non-blocking tee pipe), signal mask, default
 * dispositions and process group. It then opens a pidfd and moves the pipe's read end and
 * duplicated log and echo descriptors into the state. Any failure after the child exists kills and
 * reaps it before returning. Run adds stop handling around Spawn and Wait.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process/child_state.h"

extern char** environ;

namespace plomb::process {
namespace {

// Closes the descriptors it holds when it goes out of scope.
struct Fds {
  // The write end stays here, so it is closed when Spawn returns; only the child then holds it,
  // and the supervisor sees end of file once the child and its descendants close it.
  int devnull = -1, pipe_r = -1, pipe_w = -1;
  ~Fds() {
    for (int fd : {devnull, pipe_r, pipe_w})
      if (fd >= 0) ::close(fd);
  }
};

// The lowest slot is 3 so a duplicate never lands on 0, 1 or 2; CLOEXEC keeps it out of later
// children.
int DupCloexec(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// A signal left out of the child's defaults keeps its disposition across
// exec only when it is ignored here at that moment (a handler resets).
void IgnoreSigpipeHere() {
  // An existing ignore is left as it is; otherwise the disposition is replaced with SIG_IGN for
  // the whole process.
  struct sigaction cur {};
  if (::sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_IGN) return;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

}  // namespace

// Example: SIGTERM gives "signal: TERM" from the abbreviation; a signal without a name falls back
// to its number.
std::string ExitStatus::Text() const {
  if (signal != 0) {
    const char* name = ::sigabbrev_np(signal);
    if (signal == SIGKILL) return "signal: killed";
    return fmt::format("signal: {}", name ? name : std::to_string(signal));
  }
  return fmt::format("exit status {}", code);
}

std::string JoinCommandLine(const std::string& path, const std::vector<std::string>& args) {
  std::string out = path;
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

Result<std::string> LookPath(const std::string& program) {
  auto executable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    if (executable(program)) return program;
    return Failf("exec: \"{}\": {}", program, std::strerror(errno ? errno : ENOENT));
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  // An empty PATH element means the current directory: "/bin::/usr/bin" tries /bin/x, ./x, then
  // /usr/bin/x. An unset PATH still tries ./x once; an empty program tries nothing.
  while (start <= path.size() && !program.empty()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate;
    candidate.reserve(end - start + program.size() + 2);
    if (end == start) {
      candidate.append(".");
    } else {
      candidate.append(path, start, end - start);
    }
    candidate.push_back('/');
    candidate.append(program);
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return Failf("exec: \"{}\": executable file not found in $PATH", program);
}

Result<Child> Spawn(const Command& cmd) {
  auto found = LookPath(cmd.program);
  if (!found) return tl::unexpected(found.error());
  const std::string& path = *found;

  bool tee_out = cmd.out.kind == Output::Kind::kTee;
  bool tee_err = cmd.err.kind == Output::Kind::kTee;
  if (tee_out && tee_err && (cmd.out.fd != cmd.err.fd || cmd.out.echo_fd != cmd.err.echo_fd))
    return Fail("process: stdout and stderr tee into different files");
  // When both streams are teed, the check above guarantees they share descriptors, so either one
  // can describe the tee.
  const Output& tee = tee_out ? cmd.out : cmd.err;

  Fds fds;
  fds.devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fds.devnull < 0) return Failf("open /dev/null: {}", std::strerror(errno));
  if (tee_out || tee_err) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
    fds.pipe_r = p[0];
    fds.pipe_w = p[1];
    ::fcntl(fds.pipe_r, F_SETFL, ::fcntl(fds.pipe_r, F_GETFL) | O_NONBLOCK);
  }

  auto target = [&](const Output& o) {
    switch (o.kind) {
      case Output::Kind::kFile: return o.fd;
      case Output::Kind::kTee: return fds.pipe_w;
      default: return fds.devnull;
    }
  };

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, fds.devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, target(cmd.out), 1);
  posix_spawn_file_actions_adddup2(&fa, target(cmd.err), 2);
  // Nothing of the daemon (listening sockets, database connections, other
  // children's pipes) may outlive it in a child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (cmd.ignore_sigpipe) {
    IgnoreSigpipeHere();
    sigdelset(&all, SIGPIPE);
  }
  // Process group 0 makes the child lead a new group with its own pid as id, which Child::Signal
  // relies on. Every signal is reset to default except SIGPIPE when it is to stay ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  // argv[0] is the program as given, not the resolved path.
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return Failf("fork/exec {}: {}", path, std::strerror(rc));

  auto s = std::make_shared<ChildState>();
  s->pid = pid;
  s->command_line = JoinCommandLine(path, cmd.args);
  s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a pidfd the supervisor cannot watch the child, so it is killed and reaped here rather
  // than left as a zombie.
  if (s->pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Failf("pidfd_open: {}", std::strerror(e));
  }
  ::fcntl(s->pidfd, F_SETFD, FD_CLOEXEC);
  // Registered before Supervise, so a child that ends at once still runs it.
  if (cmd.on_exit) s->on_exit.push_back(cmd.on_exit);
  if (tee_out || tee_err) {
    s->pipe_fd = fds.pipe_r;
    // Ownership moves to the state; clearing it keeps the Fds destructor from closing the read
    // end.
    fds.pipe_r = -1;
    s->log_fd = DupCloexec(tee.fd);
    // The daemon's stdout outlives every child: no duplicate needed.
    s->filter = tee.filter;
    s->echo_owned = tee.echo_fd != STDOUT_FILENO;
    s->echo_fd = s->echo_owned ? DupCloexec(tee.echo_fd) : tee.echo_fd;
  }
  // The supervisor did not take the child, so every descriptor moved into the state is closed
  // here. The echo descriptor is closed only when it is a duplicate.
  if (auto st = Supervise(s); !st) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    for (int* fd : {&s->pidfd, &s->pipe_fd, &s->log_fd})
      if (*fd >= 0) ::close(*fd);
    if (s->echo_owned && s->echo_fd >= 0) ::close(s->echo_fd);
    return tl::unexpected(st.error());
  }
  return Child(std::move(s));
}

Status Run(const Command& cmd, std::stop_token stop) {
  if (stop.stop_requested()) return Fail("not started: stopping");
  auto child = Spawn(cmd);
  if (!child) return tl::unexpected(child.error());
  // A stop asked for before this point kills the child at once.
  std::stop_callback end(stop, [&child] { child->Kill(); });
  ExitStatus st = child->Wait();
  if (!st.Success()) return Fail(st.Text());
  return Ok();
}

}  // namespace plomb::process
