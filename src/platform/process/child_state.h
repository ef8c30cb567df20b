#pragma once
// Internal: the shared state of one child, owned jointly by its Child handles
// and the supervisor until the child has been reaped and drained.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace plomb::process {

struct ChildState {
  pid_t pid = 0;
  std::string command_line;

  std::mutex mu;
  std::condition_variable cv;
  int pidfd = -1;       // closed once reaped; Signal uses it under mu
  bool reaped = false;
  bool done = false;    // reaped and output drained
  ExitStatus status;
  std::vector<std::function<void(const ExitStatus&)>> on_exit;

  // Touched by the supervisor thread only once registered.
  int pipe_fd = -1;     // read end of the tee pipe, non-blocking
  int log_fd = -1;      // owned duplicate
  int echo_fd = -1;     // owned duplicate, or the daemon's stdout itself
  bool echo_owned = false;
  Output::Filter filter;
};

// Registers a freshly spawned child with the supervisor thread.
Status Supervise(const std::shared_ptr<ChildState>& s);

// Runs fn(st) on the supervisor thread soon.
void PostExitCallback(std::function<void(const ExitStatus&)> fn, ExitStatus st);

}  // namespace plomb::process
