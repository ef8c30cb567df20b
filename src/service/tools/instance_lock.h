#pragma once
// One daemon per host. The ports are fixed and every daemon works on the one
// database: a second start would mark the first one's live rows stopped,
// end its recordings and take over its archive windows before it failed on
// a busy port. The lock lives beside the pid file, so it is per host too.

#include <string>

#include "platform/base/error.h"

namespace plomb::service::tools {

inline constexpr const char* kLockFile = "/var/run/plomb.lock";

// An exclusive lock on a file, held for as long as the object lives; the
// daemon keeps its lock until the process ends.
class InstanceLock {
 public:
  // Takes the lock on `path` without waiting and writes our pid into the
  // file, so a start that finds it taken can say by whom. The file is made
  // (mode 0600: any process that can open it could hold it) and is never
  // removed: a new file under the same name would let two holders in.
  // Whatever else stands there that another user could open, and so hold (a
  // file of another owner or with group or other bits, a link, a fifo, a
  // device, an empty directory), is swapped for a new file of ours, unless a
  // process of our user holds it: that is another daemon, maybe an older one.
  // Fails with "<path> is held by pid <n>" while another daemon holds it,
  // naming a pid only while it runs ("another process" otherwise), and when
  // a directory with entries stands there. Waits for nothing but other
  // starts swapping at the same instant.
  static Result<InstanceLock> Take(const std::string& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace plomb::service::tools
