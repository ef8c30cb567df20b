#pragma once
// Ending what an earlier run of the daemon left running. Stored process ids
// outlive a restart, but after a crash or a reboot an id may belong to any
// process, and we run as root: only a process whose arguments show it is
// ours is ever ended, and it is checked after it was pinned, so an id taken
// over meanwhile is never signalled.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plomb::service::registry {

// The argument vector of a process, empty when it is gone or unreadable.
std::vector<std::string> ProcessArgs(pid_t pid);

// The parent of a process, 0 when it is gone or not visible from here.
pid_t ParentOf(pid_t pid);

// True when pid is not a child of this process. Only one daemon runs on a
// host (the instance lock), so a process running one of our own commands
// that is not our child was left by an earlier run, whoever took it over
// when that run died: init, a subreaper such as the service manager, or any
// other supervisor that still runs.
bool NotOurChild(pid_t pid);

// True when the arguments are those of an ffmpeg whose output, its last
// argument, is `playlist`: not one that only reads it.
bool WritesPlaylist(const std::vector<std::string>& args, std::string_view playlist);

enum class StaleKill { kNone, kForeign, kKilled, kStillAlive };

// Sends SIGKILL to pid when `ours` holds for it, then waits up to `wait`
// until it is gone. kNone: no such process; kForeign: left alone.
StaleKill KillWhenOurs(pid_t pid, const std::function<bool(pid_t)>& ours, std::chrono::milliseconds wait);

// KillWhenOurs for the recording child of an archive row: an ffmpeg writing
// `playlist` (so a new child never writes the same playlist beside it).
StaleKill KillStaleRecorder(pid_t pid, std::string_view playlist, std::chrono::milliseconds wait);

// Ends every process that runs exactly our join of `list` into `output`
// (recorder::IsJoinCommand) and is not our child (see NotOurChild): a join
// that an earlier run left behind would write the same MP4 beside ours. An
// ffmpeg that only names the list or the output is left alone. Waits up to
// `wait` for each to be gone. Answers how many were ended.
int KillStaleJoins(std::string_view list, std::string_view output, std::chrono::milliseconds wait);

}  // namespace plomb::service::registry
