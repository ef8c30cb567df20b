// The one thread that watches every child: an epoll set over each child's
// pidfd and tee pipe. A pidfd becomes readable when its process ends; the
// thread then drains what the child left in its pipe, reaps it with
// waitid(P_PIDFD) and wakes its waiters. Exit callbacks registered after
// the end are posted here too (through an eventfd), so none ever runs on the
// thread that registers it.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <unordered_map>

#include "platform/log/log.h"
#include "platform/process/child_state.h"
#include "platform/process/echo_writer.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace plomb::process {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class Supervisor {
 public:
  static Supervisor& Get() {
    static Supervisor* s = new Supervisor();  // lives until exit; never joined
    return *s;
  }

  Status Add(const std::shared_ptr<ChildState>& s) {
    if (epfd_ < 0) return Failf("epoll_create1: {}", std::strerror(init_errno_));
    uint64_t id;
    {
      std::lock_guard<std::mutex> l(mu_);
      id = next_id_++;
      children_[id] = s;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id << 1;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, s->pidfd, &ev) != 0) {
      int e = errno;
      std::lock_guard<std::mutex> l(mu_);
      children_.erase(id);
      return Failf("epoll_ctl: {}", std::strerror(e));
    }
    if (s->pipe_fd >= 0) {
      ev.events = EPOLLIN;
      ev.data.u64 = (id << 1) | 1;
      if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, s->pipe_fd, &ev) != 0) {
        // Without the pipe watched the output is still drained at exit.
        log::Warning("process: cannot watch output pipe of pid {}: {}", s->pid, std::strerror(errno));
      }
    }
    return Ok();
  }

  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return children_.size();
  }

  void Post(std::function<void(const ExitStatus&)> fn, ExitStatus st) {
    {
      std::lock_guard<std::mutex> l(mu_);
      posted_.emplace_back(std::move(fn), st);
    }
    uint64_t one = 1;
    if (wake_fd_ < 0 || ::write(wake_fd_, &one, sizeof one) < 0) {
      // Without the wake-up the callback would wait for the next child's
      // event: run it on a thread of its own instead.
      std::thread([this] { RunPosted(); }).detach();
    }
  }

 private:
  Supervisor() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    init_errno_ = errno;
    EchoWriter::Get();  // its thread exists as long as the supervisor's
    if (epfd_ < 0) return;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeKey;
      if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) CloseFd(wake_fd_);
    }
    std::thread([this] { Loop(); }).detach();
  }

  // Child ids start at 1, so key 0 is free for the wake-up.
  static constexpr uint64_t kWakeKey = 0;

  void RunPosted() {
    std::vector<std::pair<std::function<void(const ExitStatus&)>, ExitStatus>> posted;
    {
      std::lock_guard<std::mutex> l(mu_);
      posted.swap(posted_);
    }
    for (auto& [fn, st] : posted) RunCallback(fn, st, 0);
  }

  static void RunCallback(const std::function<void(const ExitStatus&)>& fn, const ExitStatus& st, pid_t pid) {
    try {
      fn(st);
    } catch (const std::exception& e) {
      log::Error("process: exit callback of pid {} failed: {}", pid, e.what());
    } catch (...) {
      log::Error("process: exit callback of pid {} failed", pid);
    }
  }

  std::shared_ptr<ChildState> Find(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = children_.find(id);
    return it == children_.end() ? nullptr : it->second;
  }

  // Copies one chunk; returns false at end of file or on a read error.
  bool CopyChunk(ChildState& s) {
    ssize_t n = ::read(s.pipe_fd, buf_, sizeof buf_);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    Copy(s, static_cast<size_t>(n));
    return true;
  }

  void Copy(ChildState& s, size_t n) {
    if (s.filter) {
      std::string chunk(buf_, n);
      s.filter(chunk);
      WriteAll(s.log_fd, chunk.data(), chunk.size());
      EchoWriter::Get().Write(s.echo_fd, chunk.data(), chunk.size());
      return;
    }
    WriteAll(s.log_fd, buf_, n);
    EchoWriter::Get().Write(s.echo_fd, buf_, n);
  }

  void ClosePipe(ChildState& s) {
    if (s.pipe_fd < 0) return;
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, s.pipe_fd, nullptr);
    CloseFd(s.pipe_fd);
  }

  void OnPipe(ChildState& s) {
    if (s.pipe_fd >= 0 && !CopyChunk(s)) ClosePipe(s);
  }

  void OnExit(uint64_t id, ChildState& s) {
    siginfo_t si{};
    {
      std::lock_guard<std::mutex> l(s.mu);
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd), &si, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) return;
        // ECHILD: someone else reaped it; the process is gone all the same.
        si.si_code = CLD_EXITED;
        si.si_status = -1;
      } else if (si.si_pid == 0) {
        return;  // not ended yet
      }
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, s.pidfd, nullptr);
      CloseFd(s.pidfd);
      s.reaped = true;
    }
    // Everything the child wrote is in the pipe now; a descendant that still
    // holds it open does not keep us waiting.
    if (s.pipe_fd >= 0) {
      for (;;) {
        ssize_t n = ::read(s.pipe_fd, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or EAGAIN from the non-blocking end
        Copy(s, static_cast<size_t>(n));
      }
      ClosePipe(s);
    }
    CloseFd(s.log_fd);
    // The echo writer may still hold chunks for it.
    if (s.echo_owned) EchoWriter::Get().Close(s.echo_fd);
    s.echo_fd = -1;
    ExitStatus st;
    if (si.si_code == CLD_EXITED) {
      st.code = si.si_status;
    } else {
      st.signal = si.si_status;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      children_.erase(id);
    }
    // Exit callbacks run before the waiters wake, so a waiter sees their effect.
    for (;;) {
      std::vector<std::function<void(const ExitStatus&)>> callbacks;
      {
        std::lock_guard<std::mutex> l(s.mu);
        s.status = st;
        if (s.on_exit.empty()) {
          s.done = true;
          break;
        }
        callbacks.swap(s.on_exit);
      }
      for (auto& fn : callbacks) RunCallback(fn, st, s.pid);
    }
    s.cv.notify_all();
  }

  void Loop() {
    epoll_event evs[64];
    for (;;) {
      try {
        int n = ::epoll_wait(epfd_, evs, 64, -1);
        if (n < 0) {
          if (errno != EINTR) log::Error("process: epoll_wait: {}", std::strerror(errno));
          continue;
        }
        for (int i = 0; i < n; ++i) {
          uint64_t key = evs[i].data.u64;
          if (key == kWakeKey) {
            uint64_t count;
            while (::read(wake_fd_, &count, sizeof count) > 0) {
            }
            RunPosted();
            continue;
          }
          auto s = Find(key >> 1);
          if (!s) continue;  // ended earlier in this batch
          if (key & 1) {
            OnPipe(*s);
          } else {
            OnExit(key >> 1, *s);
          }
        }
      } catch (const std::exception& e) {
        log::Error("process: supervisor: {}", e.what());
      } catch (...) {
        log::Error("process: supervisor: unknown failure");
      }
    }
  }

  int epfd_ = -1;
  int wake_fd_ = -1;
  int init_errno_ = 0;
  std::mutex mu_;  // guards next_id_, children_ and posted_
  std::vector<std::pair<std::function<void(const ExitStatus&)>, ExitStatus>> posted_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<ChildState>> children_;
  char buf_[64 * 1024];
};

}  // namespace

Status Supervise(const std::shared_ptr<ChildState>& s) { return Supervisor::Get().Add(s); }

size_t LiveChildren() { return Supervisor::Get().Count(); }

void PostExitCallback(std::function<void(const ExitStatus&)> fn, ExitStatus st) {
  Supervisor::Get().Post(std::move(fn), st);
}

uint64_t EchoDroppedBytes() { return EchoWriter::Get().Dropped(); }

}  // namespace plomb::process
