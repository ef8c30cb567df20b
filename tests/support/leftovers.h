#pragma once
// Processes a test left behind: anything still alive whose command line
// names one of the test's own paths (a daemon's tmp_path or record_path),
// so that daemons of tests running beside it are never counted.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace plomb::testing {

struct Leftover {
  pid_t pid = 0;
  std::string cmdline;  // arguments joined by spaces
};

// Live processes (zombies and this process excluded) whose command line
// contains one of `paths`.
std::vector<Leftover> ProcessesNaming(const std::vector<std::string>& paths);

// Waits up to `window` until no such process is alive. Empty when none is
// left; otherwise one line per leftover: its pid and command line.
std::string WaitUntilNoneNames(const std::vector<std::string>& paths,
                               std::chrono::milliseconds window = std::chrono::seconds(10));

}  // namespace plomb::testing
