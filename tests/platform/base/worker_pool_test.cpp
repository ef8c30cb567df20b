#include "platform/base/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace plomb {
namespace {

using namespace std::chrono_literals;

// Counts events and lets a test wait for a count, up to a window long
// enough for any machine.
class Counter {
 public:
  void Add() {
    {
      std::lock_guard lk(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  bool WaitFor(int n, std::chrono::milliseconds window = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, window, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(WorkerPool, EveryTaskStartsWhileTheOthersStillRun) {
  // Each task holds its thread until all have started: that only ends when
  // no task waits for another's thread.
  constexpr int kTasks = 40;
  WorkerPool pool;
  Counter started;
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      {
        std::lock_guard lk(mu);
        threads.insert(std::this_thread::get_id());
      }
      started.Add();
      started.WaitFor(kTasks);
    });
  }
  ASSERT_TRUE(started.WaitFor(kTasks));
  pool.Stop();
  EXPECT_EQ(threads.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(pool.Threads(), 0);
}

TEST(WorkerPool, AThrowingTaskIsReportedAndLaterTasksStillRun) {
  std::mutex mu;
  std::vector<std::string> reports;
  Counter ran;
  WorkerPool pool([&](const std::string& what) {
    std::lock_guard lk(mu);
    reports.push_back(what);
  });
  pool.Post([] { throw std::runtime_error("boom"); });
  pool.Post([] { throw 7; });
  pool.Post([&] { ran.Add(); });
  ASSERT_TRUE(ran.WaitFor(1));
  pool.Stop();
  std::lock_guard lk(mu);
  std::multiset<std::string> got(reports.begin(), reports.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"task failed: boom", "task failed: unknown exception"}));
}

TEST(WorkerPool, StopRunsWhatWasPostedAndEndsEveryThread) {
  Counter ran;
  WorkerPool pool;
  for (int i = 0; i < 10; ++i) pool.Post([&] { ran.Add(); });
  pool.Stop();
  EXPECT_TRUE(ran.WaitFor(10, 0ms));
  EXPECT_EQ(pool.Threads(), 0);
  // A stopped pool takes tasks again.
  pool.Post([&] { ran.Add(); });
  EXPECT_TRUE(ran.WaitFor(11));
}

TEST(WorkerPool, IdleThreadsEnd) {
  WorkerPool pool(nullptr, 10ms);
  Counter ran;
  pool.Post([&] { ran.Add(); });
  ASSERT_TRUE(ran.WaitFor(1));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool.Threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Threads(), 0);
}

}  // namespace
}  // namespace plomb
