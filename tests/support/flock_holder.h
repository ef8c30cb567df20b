#pragma once
// A process that holds an flock on a file for as long as the object lives,
// as any user: a stranger sitting on a lock file, or a leftover of ours.

#include <sys/types.h>

#include <string>

namespace plomb::testing {

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

struct FlockHolderOptions {
  // The user it runs as, without supplementary groups; ours by default.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // The lock is taken by a child of the holder that ends at once: the
  // descriptor stays with the holder, while /proc/locks names the child,
  // which no longer runs.
  bool locker_gone = false;
};

class FlockHolder {
 public:
  // Opens `path` read-only (reading is all an exclusive flock needs) and
  // takes LOCK_EX on it; returns once the lock is held or the attempt failed.
  FlockHolder(const std::string& path, const FlockHolderOptions& options = {});
  ~FlockHolder();  // SIGKILL and reaped
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

  bool holding() const { return error_.empty(); }
  // Why it does not hold.
  const std::string& error() const { return error_; }
  // The process that keeps the descriptor.
  pid_t pid() const { return pid_; }
  // The process that took the lock: pid() unless locker_gone.
  pid_t locker() const { return locker_; }

 private:
  pid_t pid_ = -1;
  pid_t locker_ = -1;
  std::string error_;
};

}  // namespace plomb::testing
