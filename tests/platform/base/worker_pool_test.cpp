#include "platform/base/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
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

// Holds tasks until opened.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkerPool, EachIdleThreadEndsAfterItsOwnIdleTimeWhileTasksKeepComing) {
  // A burst takes eight threads; afterwards one small task comes far more
  // often than the idle time, as health checks do. One thread is enough for
  // them, and the others end.
  constexpr int kBurst = 8;
  WorkerPool pool(nullptr, 100ms);
  Counter started;
  for (int i = 0; i < kBurst; ++i) {
    pool.Post([&] {
      started.Add();
      started.WaitFor(kBurst);
    });
  }
  ASSERT_TRUE(started.WaitFor(kBurst));
  EXPECT_EQ(pool.Threads(), kBurst);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool.Threads() > 1 && std::chrono::steady_clock::now() < deadline) {
    pool.Post([] {});
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(pool.Threads(), 1);
}

TEST(WorkerPool, BeyondTheCapTasksWaitInOrderAndEachBurstIsReportedOnce) {
  std::mutex mu;
  std::vector<std::string> reports;
  std::vector<int> order;
  WorkerPool::Options o;
  o.max_threads = 2;
  o.idle_exit = 50ms;
  o.report = [&](const std::string& what) {
    std::lock_guard lk(mu);
    reports.push_back(what);
  };
  WorkerPool pool(o);
  auto reported = [&] {
    std::lock_guard lk(mu);
    return reports;
  };
  const std::vector<std::string> one_burst = {"thread cap of 2 reached: tasks wait their turn"};

  Gate first, second, third;
  Counter held, ran;
  pool.Post([&] { held.Add(), first.Pass(); });
  pool.Post([&] { held.Add(), second.Pass(); });
  ASSERT_TRUE(held.WaitFor(2));
  for (int i = 0; i < 5; ++i) {
    pool.Post([&, i] {
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      ran.Add();
    });
  }
  EXPECT_EQ(pool.Threads(), 2);
  EXPECT_EQ(reported(), one_burst);
  // One thread free: it takes the waiting tasks in the order they came.
  first.Open();
  ASSERT_TRUE(ran.WaitFor(5));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  // The queue ran dry: the freed thread idles out, and the next time the
  // cap is met is a new burst.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool.Threads() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool.Threads(), 1);
  pool.Post([&] { held.Add(), third.Pass(); });
  ASSERT_TRUE(held.WaitFor(3));
  for (int i = 5; i < 8; ++i) pool.Post([&] { ran.Add(); });
  EXPECT_EQ(pool.Threads(), 2);
  EXPECT_EQ(reported(), (std::vector<std::string>{one_burst[0], one_burst[0]}));
  second.Open();
  third.Open();
  ASSERT_TRUE(ran.WaitFor(8));
  pool.Stop();
}

TEST(WorkerPool, TasksOfTwoPostsWhoseThreadsFailTogetherBothRun) {
  // Both starts are under way before either fails: neither poster can count
  // on the other's thread.
  std::mutex mu;
  std::condition_variable cv;
  int starting = 0;
  std::vector<std::string> reports;
  WorkerPool::Options o;
  o.report = [&](const std::string& what) {
    std::lock_guard lk(mu);
    reports.push_back(what);
  };
  o.start_thread = [&](std::function<void()>) {
    std::unique_lock lk(mu);
    ++starting;
    cv.notify_all();
    cv.wait_for(lk, 30s, [&] { return starting >= 2; });
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  };
  WorkerPool pool(o);
  Counter ran;
  std::thread other([&] { pool.Post([&] { ran.Add(); }); });
  pool.Post([&] { ran.Add(); });
  other.join();
  EXPECT_TRUE(ran.WaitFor(2));
  EXPECT_EQ(pool.Threads(), 0);
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_EQ(r.rfind("thread not started: no thread", 0), 0u) << r;
}

}  // namespace
}  // namespace plomb
