/*
 * Reads /proc for a process's arguments, state and parent, and signals a process only through a
 * pidfd opened before it is checked. KillWhenOurs pins the pid, rechecks that it is alive and
 * passes the caller's test, sends SIGKILL through the pidfd and polls it until exit or timeout.
 * KillStaleRecorder supplies a playlist test; KillStaleJoins scans /proc for leftover joins and
 * sends each through the same pinned check.
 */
#include "service/registry/stale_child.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "service/recorder/commands.h"

namespace plomb::service::registry {
namespace {

std::string StatOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  return std::string((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
}

// Gone, or a zombie waiting for its parent: either way it writes nothing.
bool Ended(pid_t pid) {
  std::string s = StatOf(pid);
  if (s.empty()) return true;
  auto close = s.rfind(')');
  // The state letter sits two characters after the last ')', so a name holding ')' does not
  // mislead it: in "42 (a) b) Z 1" it reads Z.
  return close != std::string::npos && close + 2 < s.size() && (s[close + 2] == 'Z' || s[close + 2] == 'X');
}

bool IsFfmpeg(const std::vector<std::string>& args) { return !args.empty() && recorder::IsFfmpegProgram(args.front()); }

// Waits until the pinned process has ended (its pidfd turns readable).
bool WaitEnded(int pidfd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    // Each pass recomputes the time left, so a retry after EINTR does not restart the full wait; a
    // deadline already past polls with 0.
    int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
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
    // A last argument without a trailing NUL is still kept.
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

pid_t ParentOf(pid_t pid) {
  std::string s = StatOf(pid);
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 4 >= s.size()) return 0;
  // The parent starts two characters past the state letter: in "42 (sh) S 1 ..." this parses 1.
  return static_cast<pid_t>(std::atol(s.c_str() + close + 4));  // ") S <ppid>"
}

bool NotOurChild(pid_t pid) { return ParentOf(pid) != ::getpid(); }

bool WritesPlaylist(const std::vector<std::string>& args, std::string_view playlist) {
  // size() > 1 keeps the program name itself from matching the playlist.
  return IsFfmpeg(args) && !playlist.empty() && args.size() > 1 && args.back() == playlist;
}

StaleKill KillWhenOurs(pid_t pid, const std::function<bool(pid_t)>& ours, std::chrono::milliseconds wait) {
  if (pid <= 0) return StaleKill::kNone;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Any pidfd_open failure, including a pid already gone, is reported as kNone.
  if (pidfd < 0) return StaleKill::kNone;
  // Pinned: whatever answers the checks below is what the signal reaches.
  StaleKill result = StaleKill::kNone;
  if (Ended(pid) || ProcessArgs(pid).empty()) {
    result = StaleKill::kNone;
  } else if (!ours(pid)) {
    result = StaleKill::kForeign;
  } else if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
    // ESRCH means it exited between the checks and the signal.
    result = errno == ESRCH ? StaleKill::kNone : StaleKill::kStillAlive;
  } else {
    result = WaitEnded(pidfd, wait) ? StaleKill::kKilled : StaleKill::kStillAlive;
  }
  ::close(pidfd);
  return result;
}

StaleKill KillStaleRecorder(pid_t pid, std::string_view playlist, std::chrono::milliseconds wait) {
  return KillWhenOurs(pid, [&](pid_t p) { return WritesPlaylist(ProcessArgs(p), playlist); }, wait);
}

int KillStaleJoins(std::string_view list, std::string_view output, std::chrono::milliseconds wait) {
  auto left_behind = [&](pid_t p) { return NotOurChild(p) && recorder::IsJoinCommand(ProcessArgs(p), list, output); };
  std::vector<pid_t> found;
  if (DIR* proc = ::opendir("/proc")) {
    while (auto* e = ::readdir(proc)) {
      // Non-numeric entries parse to 0 and are skipped by pid > 0.
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid > 0 && pid != ::getpid() && left_behind(pid)) found.push_back(pid);
    }
    ::closedir(proc);
  }
  int ended = 0;
  for (pid_t pid : found) {
    // The scan read each pid unpinned, so the same test runs again after KillWhenOurs pins it.
    const StaleKill r = KillWhenOurs(pid, left_behind, wait);
    // A process signalled but still present after `wait` is counted along with one seen gone.
    if (r == StaleKill::kKilled || r == StaleKill::kStillAlive) ++ended;
  }
  return ended;
}

}  // namespace plomb::service::registry
