#pragma once
// Processes started under the parent a test needs, as the start-up sweeps
// meet them: a killed run's child handed to init or to a subreaper, one
// whose parent still runs, or a child of this process (what the daemon's own
// children are to it).

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "service/recorder/recorder_fixture.h"

namespace plomb::service::registry::testing_support {

enum class Parent {
  kGone,     // from a shell that ends at once
  kRunning,  // from a shell that stays until it ends
  kUs,       // this process
};

// Runs argv (its output dropped) under `parent`. The children of this
// process that it makes (the shell that stays, or the process itself) go to
// `children`, for the test to wait for. Answers the process id, 0 on
// failure; it may not have run its program yet.
inline pid_t StartUnder(const std::string& scratch, const std::vector<std::string>& argv, Parent parent,
                        std::vector<process::Child>& children) {
  using namespace std::chrono_literals;
  if (argv.empty()) return 0;
  if (parent == Parent::kUs) {
    auto c = process::Spawn({argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end())});
    if (!c) return 0;
    children.push_back(*c);
    return c->Pid();
  }
  // The shell reads the command from a file: a parent that stays must not
  // name the child's folder in its own arguments, as no supervisor does.
  static int n = 0;
  const std::string base = scratch + "/started-" + std::to_string(++n);
  const std::string pid_file = base + ".pid";
  auto quoted = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string script;
  for (const auto& a : argv) script += quoted(a) + " ";
  script += "</dev/null >/dev/null 2>&1 &\necho $! > " + quoted(pid_file) + "\n";
  if (parent == Parent::kRunning) script += "wait\n";
  std::ofstream(base + ".sh") << script;
  auto sh = process::Spawn({"sh", {base + ".sh"}});
  if (!sh) return 0;
  if (parent == Parent::kGone) sh->Wait();
  else children.push_back(*sh);
  pid_t pid = 0;
  recorder::testing_support::WaitUntil([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> pid) && pid > 0;
  }, 5s);
  return pid;
}

}  // namespace plomb::service::registry::testing_support
