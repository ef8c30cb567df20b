#include "service/registry/stale_child.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace plomb::service::registry {
namespace {

// Gone, or a zombie waiting for its parent: either way it writes nothing.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (s.empty()) return true;
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && (s[close + 2] == 'Z' || s[close + 2] == 'X');
}


pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 4 >= s.size()) return 0;
  return static_cast<pid_t>(std::atol(s.c_str() + close + 4));  // ") S <ppid>"
}

}  // namespace

std::vector<std::string> ProcessArgs(pid_t pid) {
  std::vector<std::string> args;
  if (pid <= 0) return args;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool IsRecorderOf(const std::vector<std::string>& args, std::string_view playlist) {
  if (args.empty() || playlist.empty()) return false;
  std::string_view program = args.front();
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  if (program != "ffmpeg") return false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == playlist) return true;
  }
  return false;
}

int KillStaleJoins(std::string_view list, std::chrono::milliseconds wait) {
  std::vector<pid_t> found;
  if (DIR* proc = ::opendir("/proc")) {
    while (auto* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0 || pid == ::getpid() || !IsRecorderOf(ProcessArgs(pid), list)) continue;
      if (ParentOf(pid) != ::getpid() && !Ended(pid)) found.push_back(pid);
    }
    ::closedir(proc);
  }
  for (pid_t pid : found) ::kill(pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (pid_t pid : found) {
    while (!Ended(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return static_cast<int>(found.size());
}

StaleKill KillStaleRecorder(pid_t pid, std::string_view playlist, std::chrono::milliseconds wait) {
  if (pid <= 0 || Ended(pid)) return StaleKill::kNone;
  auto args = ProcessArgs(pid);
  if (args.empty()) return StaleKill::kNone;
  if (!IsRecorderOf(args, playlist)) return StaleKill::kForeign;
  ::kill(pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!Ended(pid)) {
    if (std::chrono::steady_clock::now() >= until) return StaleKill::kStillAlive;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return StaleKill::kKilled;
}

}  // namespace plomb::service::registry
