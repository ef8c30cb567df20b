#pragma once
// Ending the recording child of an earlier run of the same archive row. The
// row keeps the child's process id across a restart of the daemon, but after
// a crash or a reboot that id may belong to any process, and we run as root:
// only an ffmpeg whose arguments name this row's playlist is ended.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace plomb::service::registry {

// The argument vector of a process, empty when it is gone or unreadable.
std::vector<std::string> ProcessArgs(pid_t pid);

// True when the arguments are those of an ffmpeg naming `playlist` as one
// of them (a recording's playlist, or a join's list file).
bool IsRecorderOf(const std::vector<std::string>& args, std::string_view playlist);

enum class StaleKill { kNone, kForeign, kKilled, kStillAlive };

// Sends SIGKILL to pid when it is our recording child for `playlist`, then
// waits up to `wait` until it is gone (so a new child never writes the same
// playlist beside it). kNone: no such process; kForeign: left alone.
StaleKill KillStaleRecorder(pid_t pid, std::string_view playlist, std::chrono::milliseconds wait);

// Ends every ffmpeg that joins from `list` (its arguments name that list
// file) and is not a child of this process: a join that a killed earlier run
// left behind would write the same MP4 beside ours. Waits up to `wait` for
// each to be gone. Answers how many were ended.
int KillStaleJoins(std::string_view list, std::chrono::milliseconds wait);

}  // namespace plomb::service::registry
