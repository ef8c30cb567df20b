#pragma once
// Child processes without a shell. Every child is started with posix_spawn
// from an argument vector, reads /dev/null, inherits no descriptor beyond
// 0, 1 and 2, gets a clean signal mask and default dispositions, and leads a
// process group of its own. One supervisor thread per process watches every
// child through its pidfd, reaps it as soon as it ends and copies teed output
// (to a log file and to the daemon's standard output), so a child costs no
// thread of its own however long it runs. The copy to the daemon's standard
// output goes through a bounded queue with a writer of its own: a stalled
// reader there loses echoed output, never the log copy, the children or
// their reaping.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace plomb::process {

// Where one of the child's output streams goes.
struct Output {
  enum class Kind { kDiscard, kFile, kTee };
  // Rewrites a chunk of teed output in place before both copies are written
  // (hiding secrets the child prints). Chunks follow the child's writes.
  using Filter = std::function<void(std::string&)>;

  Kind kind = Kind::kDiscard;
  int fd = -1;       // kFile: the child writes here directly; kTee: the log copy
  int echo_fd = -1;  // kTee: the second copy (the daemon's stdout by default), -1 for none
  Filter filter;     // kTee only

  static Output Discard() { return {}; }
  // The child writes straight into fd (the caller keeps ownership).
  static Output File(int fd) { return {Kind::kFile, fd, -1, nullptr}; }
  // The child writes into a pipe; the supervisor copies every byte to log_fd
  // and to echo_fd. When stdout and stderr are both teed they share one pipe
  // and must name the same descriptors. Descriptors are duplicated at spawn.
  static Output Tee(int log_fd, int echo_fd = 1, Filter filter = nullptr) {
    return {Kind::kTee, log_fd, echo_fd, std::move(filter)};
  }
};

struct ExitStatus;

struct Command {
  std::string program;            // searched on PATH unless it holds a '/'
  std::vector<std::string> args;  // without argv[0]
  Output out = Output::Discard();
  Output err = Output::Discard();
  // Runs on the supervisor thread once the child has ended, however soon
  // that is: it is registered before the child is watched.
  std::function<void(const ExitStatus&)> on_exit = nullptr;
  // The child starts with SIGPIPE ignored instead of the default. For a child
  // that may outlive this process while its output is teed: once the copying
  // end is gone its writes fail with EPIPE instead of ending it. (Asking for
  // it makes this process ignore SIGPIPE too; the disposition is inherited.)
  bool ignore_sigpipe = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;    // exit code, -1 when ended by a signal
  int signal = 0;   // the ending signal, 0 when it exited
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 1" or "signal: killed".
  std::string Text() const;
};

struct ChildState;

// A started child. Copies share the same process. The child is reaped by the
// supervisor whether or not anyone waits.
class Child {
 public:
  Child() = default;
  explicit Child(std::shared_ptr<ChildState> s) : s_(std::move(s)) {}

  bool Valid() const { return s_ != nullptr; }
  pid_t Pid() const;
  // The program's path as found and the arguments, separated by blanks.
  const std::string& CommandLine() const;

  // Sends sig to the child and its process group. Does nothing once the child
  // has been reaped, so a recycled process id is never hit.
  void Signal(int sig) const;
  void Kill() const;  // SIGKILL

  // Blocks until the child has ended and its teed output has been copied to
  // the log (the echo may still be on its way).
  ExitStatus Wait() const;
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout) const;
  bool Done() const;

  // Runs fn on the supervisor thread (keep it short, never block, never
  // wait for this child) once the child has ended and its output is copied:
  // before Wait returns when registered in time, else soon after. Never on
  // the caller's thread, so the caller may hold locks that fn takes.
  void OnExit(std::function<void(const ExitStatus&)> fn) const;

 private:
  std::shared_ptr<ChildState> s_;
};

// The absolute path of program on PATH (or program itself when it holds a
// '/' and is executable); else `exec: "<program>": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& program);

// Starts the child. Fails when the program is not found or cannot be started.
Result<Child> Spawn(const Command& cmd);

// Spawns and waits; a child that does not exit with 0 is a failure with the
// ExitStatus text. A stop kills the child ("signal: killed"); once asked
// for, nothing is started ("not started: stopping").
Status Run(const Command& cmd, std::stop_token stop = {});

// Joins a program path and its arguments with blanks (for log lines).
std::string JoinCommandLine(const std::string& path, const std::vector<std::string>& args);

// Number of children currently watched (started and not yet reaped+drained).
size_t LiveChildren();

// Bytes of teed output that the second copy (the echo) could not take and
// were dropped; the log copy has them.
uint64_t EchoDroppedBytes();

}  // namespace plomb::process
