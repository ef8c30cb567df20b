// The worker pool's hand-off: a task posted while a thread is idle, until it
// has run (the command path of every MQTT command and HTTP handler), and a
// burst of tasks that each hold their thread until all have started (the
// path that makes threads).

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>

#include "platform/base/wakeup.h"
#include "platform/base/worker_pool.h"

namespace {

using plomb::Wakeup;
using plomb::WorkerPool;

void BM_PostToAnIdleThread(benchmark::State& state) {
  WorkerPool pool;
  Wakeup done;
  std::atomic<uint64_t> ran{0};
  for (auto _ : state) {
    const uint32_t seen = done.Seen();
    pool.Post([&] {
      ran.fetch_add(1, std::memory_order_relaxed);
      done.WakeOne();
    });
    while (done.Seen() == seen) done.Wait(seen);
  }
  state.counters["threads"] = pool.Threads();
  pool.Stop();
  state.SetItemsProcessed(static_cast<int64_t>(ran.load()));
}
BENCHMARK(BM_PostToAnIdleThread)->UseRealTime();

void BM_BurstThatHoldsEveryThread(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  WorkerPool pool;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    for (int i = 0; i < n; ++i) {
      pool.Post([&] {
        std::unique_lock lk(mu);
        if (++started == n) cv.notify_all();
        cv.wait(lk, [&] { return started >= n; });
      });
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started >= n; });
  }
  pool.Stop();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BurstThatHoldsEveryThread)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
