#include "platform/process/echo_writer.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log/log.h"

namespace plomb::process {
namespace {

// Enough for bursts of ffmpeg's chatter; a reader stalled for longer loses
// the echo, the log file keeps it.
constexpr size_t kMaxQueued = 4 << 20;

}  // namespace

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

struct EchoWriter::Impl {
  struct Item {
    int fd;
    bool close;
    std::string data;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> queue;  // guarded by mu
  size_t queued = 0;       // bytes in queue, guarded by mu
  std::atomic<uint64_t> dropped{0};

  void Loop() {
    // A reader that went away must not end the daemon with SIGPIPE; the
    // write then fails with EPIPE and the chunk is gone.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      try {
        Item item;
        {
          std::unique_lock<std::mutex> l(mu);
          cv.wait(l, [&] { return !queue.empty(); });
          item = std::move(queue.front());
          queue.pop_front();
          queued -= item.data.size();
        }
        if (item.close) {
          ::close(item.fd);
        } else {
          WriteAll(item.fd, item.data.data(), item.data.size());
        }
      } catch (const std::exception& e) {
        log::Error("process: echo writer: {}", e.what());
      }
    }
  }
};

EchoWriter& EchoWriter::Get() {
  static EchoWriter* w = new EchoWriter();  // lives until exit; never joined
  return *w;
}

EchoWriter::EchoWriter() : impl_(new Impl) {
  std::thread([i = impl_] { i->Loop(); }).detach();
}

void EchoWriter::Write(int fd, const char* data, size_t n) {
  if (fd < 0 || n == 0) return;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->queued + n > kMaxQueued) {
      impl_->dropped.fetch_add(n);
      return;
    }
    impl_->queue.push_back({fd, false, std::string(data, n)});
    impl_->queued += n;
  }
  impl_->cv.notify_one();
}

void EchoWriter::Close(int fd) {
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->queue.push_back({fd, true, {}});
  }
  impl_->cv.notify_one();
}

uint64_t EchoWriter::Dropped() const { return impl_->dropped.load(); }

}  // namespace plomb::process
