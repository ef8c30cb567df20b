#pragma once
// Starts the built plomb binary as a child process for tests.
//
// An isolated daemon runs in private mount and network namespaces: a test
// directory is bind-mounted over /run (so the fixed pid file
// /var/run/plomb.pid lands in the test's own directory) and only a private
// loopback exists, so the fixed ports never collide between tests.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plomb::testing {

struct DaemonOptions {
  std::vector<std::string> args;
  // Variables to set (an empty value sets the empty text) and to remove.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  bool isolated = true;
};

class Daemon {
 public:
  // `dir` holds the captured output and, when isolated, the "run" directory.
  Daemon(const std::string& dir, const DaemonOptions& options);
  ~Daemon();  // kills a child that is still running

  bool Started() const { return started_; }
  // True when the child ended because it could not make its namespaces
  // (not permitted here).
  bool NamespacesRefused() const;
  pid_t Pid() const { return pid_; }
  // The pid file as the daemon sees /var/run/plomb.pid.
  std::string PidFilePath() const { return run_dir_ + "/plomb.pid"; }

  // Waits until the pid file holds the child's pid; false when the child
  // ended first or the window closed.
  bool WaitForPidFile(std::chrono::milliseconds window = std::chrono::seconds(15));
  // Waits for the child to end; its wait status, or nullopt when it did not
  // end within the window (it is then killed).
  std::optional<int> Wait(std::chrono::milliseconds window = std::chrono::seconds(15));

  std::string Stdout() const;
  std::string Stderr() const;

  // Runs `fn` in a child process that joined the daemon's network
  // namespace, and returns what fn returned.
  std::string InNetwork(const std::function<std::string()>& fn) const;

 private:
  std::string dir_, run_dir_;
  pid_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;
  int early_status_ = -1;
};

// Runs the binary to its end: isolated where namespaces are permitted (the
// daemon's lock beside the pid file is then never the host's), else directly.
struct RunResult {
  int status = -1;  // wait status
  std::string out, err;
};
RunResult RunToEnd(const std::string& dir, const std::vector<std::string>& args);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace plomb::testing
