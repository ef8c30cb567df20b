// The worker lanes at the thread cap: requests whose handlers wait on
// something outside never hold up the quick ones, and what still waits for
// a thread when the server shuts down is refused instead of run.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "platform/web/app.h"
#include "platform/web/test_client.h"
#include "support/servers.h"

namespace plomb::web {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Running;
using testing::http::verb;

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::uint16_t PortOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return rc == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
}

// True once the server (in this process) has read everything `client` sent:
// the server's end of the connection has no unread bytes left. A request
// read is a request dispatched, to a handler or to a queue.
bool ServerReadAll(std::uint16_t server_port, Client& client) {
  const std::uint16_t client_port = client.socket().local_endpoint().port();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    if (PortOf(fd, false) != server_port || PortOf(fd, true) != client_port) continue;
    int unread = -1;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
  }
  return false;
}

// A route whose handler waits until released, counting its runs.
struct Gate {
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  Handler handler() {
    return [this](Context& c) {
      ++runs;
      released.wait_for(20s);
      c.WriteText("pulled");
    };
  }
};

// A file whose pages the kernel must read from the disk again: serving it
// takes a worker thread (on a file system kept in memory it is read inline,
// and the case proves nothing but still holds).
void MakeCold(const std::string& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'v');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

TEST(WorkerLanes, AtTheCapQuickRequestsAndFileReadsNeverWaitBehindWaitingHandlers) {
  plomb::testing::TempDir dir;
  ServerOptions o;
  o.max_workers = 1;
  App app(o);
  Gate gate;
  app.Root().Post("/pull", {gate.handler()}).Waits();
  app.Root().Post("/get", {[](Context& c) { c.WriteText("got"); }});
  DirOptions files;
  files.root = dir.path();
  app.Root().HandleDir("/records", files);
  Running run(app);

  // One waiting handler runs and two more wait for the lane's only thread.
  std::vector<std::future<std::string>> pulls;
  for (int i = 0; i < 3; ++i) {
    pulls.push_back(std::async(std::launch::async, [&] { return Client(run.port()).Send(verb::post, "/pull", "{}").body(); }));
  }
  ASSERT_TRUE(WaitFor([&] { return gate.runs.load() == 1; }, 10s));

  auto get = std::async(std::launch::async, [&] { return Client(run.port()).Send(verb::post, "/get", "{}").body(); });
  const bool got = get.wait_for(5s) == std::future_status::ready;
  std::future<std::string> read;
  bool was_read = false;
  for (std::size_t size : {std::size_t{4096}, std::size_t{3} << 20}) {
    const std::string name = "/clip" + std::to_string(size) + ".mp4";
    MakeCold(dir.path() + name, size);
    read = std::async(std::launch::async, [&, name] { return Client(run.port()).Get("/records" + name).body(); });
    was_read = read.wait_for(5s) == std::future_status::ready;
    if (!was_read) break;
    EXPECT_EQ(read.get().size(), size);
  }
  gate.release.set_value();
  EXPECT_TRUE(got) << "a quick request waited behind the waiting handlers";
  EXPECT_TRUE(was_read) << "a cold file read waited behind the waiting handlers";
  if (got) {
    EXPECT_EQ(get.get(), "got");
  }
  for (auto& p : pulls) EXPECT_EQ(p.get(), "pulled");
  EXPECT_EQ(gate.runs.load(), 3);
}

TEST(WorkerLanes, RequestsStillWaitingForAThreadWhenShutdownBeginsAreAnswered503AndNeverRun) {
  ServerOptions o;
  o.max_workers = 1;
  App app(o);
  Gate gate;
  app.Root().Post("/pull", {gate.handler()}).Waits();
  Running run(app);

  Client running(run.port());
  running.WriteRaw("POST /pull HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(WaitFor([&] { return gate.runs.load() == 1; }, 10s));
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::make_unique<Client>(run.port()));
    queued.back()->WriteRaw("POST /pull HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  }
  for (auto& c : queued) ASSERT_TRUE(WaitFor([&] { return ServerReadAll(run.port(), *c); }, 10s));

  auto stopped = std::async(std::launch::async, [&] { return app.Shutdown(); });
  // The request that runs is let finish; nothing queued starts after it.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  gate.release.set_value();
  EXPECT_EQ(running.Read().body(), "pulled");
  for (auto& c : queued) {
    auto r = c->Read();
    EXPECT_EQ(r.result_int(), 503);
    EXPECT_FALSE(r.keep_alive());
  }
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gate.runs.load(), 1) << "handlers queued before the shutdown ran after it began";
}

}  // namespace
}  // namespace plomb::web
