// The one thread that watches every child: an epoll set over each child's
// pidfd and tee pipe. A pidfd becomes readable when its process ends; the
// thread then drains what the child left in its pipe, reaps it with
// waitid(P_PIDFD) and wakes its waiters.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_map>

#include "platform/log/log.h"
#include "platform/process/child_state.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace plomb::process {
namespace {

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0 && fd >= 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // a broken copy must not stall the others
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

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

 private:
  Supervisor() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    init_errno_ = errno;
    if (epfd_ >= 0) std::thread([this] { Loop(); }).detach();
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
      WriteAll(s.echo_fd, chunk.data(), chunk.size());
      return;
    }
    WriteAll(s.log_fd, buf_, n);
    WriteAll(s.echo_fd, buf_, n);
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
    if (s.echo_owned) {
      CloseFd(s.echo_fd);
    } else {
      s.echo_fd = -1;
    }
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
      for (auto& fn : callbacks) {
        try {
          fn(st);
        } catch (const std::exception& e) {
          log::Error("process: exit callback of pid {} failed: {}", s.pid, e.what());
        } catch (...) {
          log::Error("process: exit callback of pid {} failed", s.pid);
        }
      }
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
  int init_errno_ = 0;
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<ChildState>> children_;
  char buf_[64 * 1024];
};

}  // namespace

Status Supervise(const std::shared_ptr<ChildState>& s) { return Supervisor::Get().Add(s); }

size_t LiveChildren() { return Supervisor::Get().Count(); }

}  // namespace plomb::process
