/*
 * Walks /proc to find live processes whose command line contains one of a set of paths, and polls
 * that search until none is left or a deadline passes. WaitUntilNoneNames repeats ProcessesNaming
 * every 50 ms and turns the last survivors into a report.
 */
#include "support/leftovers.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace plomb::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A zombie has ended; its parent merely has not collected it yet.
bool Zombie(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' ends the command name, which may itself contain ')'; the state letter follows one
  // space later. A missing or truncated stat counts as a zombie, so a process gone mid-scan is
  // dropped.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace

std::vector<Leftover> ProcessesNaming(const std::vector<std::string>& paths) {
  std::vector<Leftover> out;
  if (paths.empty()) return out;
  pid_t self = getpid();
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    // Entries such as "self" parse to 0 and are skipped.
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == self) continue;
    std::string cmd = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.empty()) continue;  // a kernel thread, or gone meanwhile
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    bool named = false;
    // An empty path would match every command line, so it is ignored.
    for (const auto& p : paths) named = named || (!p.empty() && cmd.find(p) != std::string::npos);
    if (named && !Zombie(pid)) out.push_back({pid, cmd});
  }
  closedir(d);
  return out;
}

std::string WaitUntilNoneNames(const std::vector<std::string>& paths, std::chrono::milliseconds window) {
  auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    auto left = ProcessesNaming(paths);
    if (left.empty()) return {};
    if (std::chrono::steady_clock::now() >= end) {
      std::string report;
      for (const auto& l : left) report += "pid " + std::to_string(l.pid) + ": " + l.cmdline + "\n";
      return report;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace plomb::testing
