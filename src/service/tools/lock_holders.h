#pragma once
// Who holds an flock on a file, and as whom they run: what a start that
// finds its lock taken needs to tell another daemon of ours from a stranger
// sitting on the file. Read from /proc, so only what this process may see.

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace plomb::service::tools {

// The pids that a /proc/locks text lists as holding (not waiting for) an
// flock on inode `ino` of the filesystem the kernel numbers `dev`, in the
// order listed. The kernel lists the pid that took the lock, which may have
// ended since while a process it shared the descriptor with still holds it.
std::vector<pid_t> FlockHoldersIn(std::string_view proc_locks, dev_t dev, ino_t ino);

// The holders of the file open as `fd` (any kind of descriptor, O_PATH too)
// from this moment's /proc/locks.
std::vector<pid_t> FlockHoldersOf(int fd);

// The effective uid a process runs as; nullopt when it has ended or its
// status cannot be read.
std::optional<uid_t> EffectiveUidOf(pid_t pid);

// A process with that pid runs (it may belong to another user).
bool Runs(pid_t pid);

}  // namespace plomb::service::tools
