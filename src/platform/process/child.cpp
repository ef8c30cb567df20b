/*
 * Child is a thin handle: every call reads or acts on the shared ChildState under its mutex, while
 * the supervisor thread fills in status, sets reaped and done, and runs the callbacks. A
 * default-constructed Child (no state) acts like a process that has already ended: pid 0, an empty
 * command line, and a default ExitStatus (code -1, signal 0) from Wait and WaitFor.
 */
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/process/child_state.h"

namespace plomb::process {

pid_t Child::Pid() const { return s_ ? s_->pid : 0; }

const std::string& Child::CommandLine() const {
  static const std::string empty;
  return s_ ? s_->command_line : empty;
}

// The pidfd targets the leader itself; kill with the negated pid reaches its whole process group,
// which Spawn makes the leader's own.
void Child::Signal(int sig) const {
  if (!s_) return;
  std::lock_guard<std::mutex> l(s_->mu);
  // Only while unreaped: the zombie holds the pid and its group id, so
  // neither can name a newer process here.
  if (s_->reaped || s_->pidfd < 0) return;
  ::syscall(SYS_pidfd_send_signal, s_->pidfd, sig, nullptr, 0);
  ::kill(-s_->pid, sig);
}

void Child::Kill() const { Signal(SIGKILL); }

ExitStatus Child::Wait() const {
  if (!s_) return {};
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return s_->done; });
  return s_->status;
}

// Returns nullopt only on timeout; a Child without state reports a default status at once.
std::optional<ExitStatus> Child::WaitFor(std::chrono::milliseconds timeout) const {
  if (!s_) return ExitStatus{};
  std::unique_lock<std::mutex> l(s_->mu);
  if (!s_->cv.wait_for(l, timeout, [&] { return s_->done; })) return std::nullopt;
  return s_->status;
}

bool Child::Done() const {
  if (!s_) return true;
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->done;
}

void Child::OnExit(std::function<void(const ExitStatus&)> fn) const {
  if (!s_) return;
  std::unique_lock<std::mutex> l(s_->mu);
  // done is only set by the supervisor while it holds mu and finds on_exit empty, so a callback
  // appended here before done is always picked up by its callback loop.
  if (!s_->done) {
    s_->on_exit.push_back(std::move(fn));
    return;
  }
  // The status is copied under the lock, which is released before posting so the post does not
  // happen with mu held.
  ExitStatus st = s_->status;
  l.unlock();
  PostExitCallback(std::move(fn), st);
}

}  // namespace plomb::process
