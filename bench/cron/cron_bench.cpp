// Costs of the scheduler with many pending one-shot jobs: adding and removing
// while running (each a hand-off to the run thread), adding while stopped
// (the entry index alone), and how late jobs start after their second.
// The logger formats every line but writes nowhere.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "cron/cron.h"
#include "side_by_side.h"

namespace plomb::cron {
namespace {

Time FarAhead(int i) {
  // Distinct seconds a day or more ahead, so nothing fires during the run.
  return Time::Now(Location::Local()).Truncate(absl::Seconds(1)).Add(absl::Hours(24) + absl::Seconds(i));
}

std::unique_ptr<Cron> Filled(int pending, bool start) {
  auto c = New(WithSeconds(), WithLogger(DiscardLogger()));
  for (int i = 0; i < pending; ++i) (void)c->AddTimeFunc(FarAhead(i), 0, [] {});
  if (start) c->Start();
  return c;
}

void BM_AddWhileRunning(benchmark::State& state) {
  auto c = Filled(static_cast<int>(state.range(0)), true);
  int i = 0;
  for (auto _ : state) {
    auto id = c->AddTimeFunc(FarAhead(100000 + i++), 0, [] {});
    state.PauseTiming();
    c->Remove(*id);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddWhileRunning)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_RemoveWhileRunning(benchmark::State& state) {
  auto c = Filled(static_cast<int>(state.range(0)), true);
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto id = c->AddTimeFunc(FarAhead(100000 + i++), 0, [] {});
    state.ResumeTiming();
    c->Remove(*id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoveWhileRunning)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Adding while stopped skips the hand-off: the cost of the parse and of the
// ordered entry index alone (it grows by one entry per iteration).
void BM_AddWhileStopped(benchmark::State& state) {
  auto c = Filled(static_cast<int>(state.range(0)), false);
  int i = 0;
  for (auto _ : state) (void)c->AddTimeFunc(FarAhead(100000 + i++), 0, [] {});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddWhileStopped)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Schedules `firing` one-shots spread evenly over `seconds` whole seconds
// beside 10,000 pending far-future jobs, and reports how late each job
// started after its second (milliseconds).
void Lateness(benchmark::State& state, int firing, int seconds) {
  for (auto _ : state) {
    auto c = Filled(10000, true);
    std::vector<absl::Duration> late(static_cast<std::size_t>(firing));
    std::atomic<int> done{0};
    std::mutex mu;
    std::condition_variable cv;
    const Time base = Time::Now(Location::Local()).Truncate(absl::Seconds(1)).Add(absl::Seconds(2));
    for (int i = 0; i < firing; ++i) {
      const Time at = base.Add(absl::Seconds(i % seconds));
      (void)c->AddTimeFunc(at, 0, [&, i, due = at.Instant()] {
        late[static_cast<std::size_t>(i)] = absl::Now() - due;
        if (done.fetch_add(1) + 1 == firing) {
          std::lock_guard<std::mutex> lock(mu);
          cv.notify_all();
        }
      });
    }
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(seconds + 30), [&] { return done.load() == firing; });
    }
    c->Stop().wait();
    std::sort(late.begin(), late.end());
    const auto pct = [&](double p) {
      const auto at = static_cast<std::size_t>(p * static_cast<double>(late.size() - 1));
      return absl::ToDoubleMilliseconds(late[at]);
    };
    state.SetIterationTime(static_cast<double>(seconds));
    state.counters["fired"] = done.load();
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = pct(1.0);
  }
}

// 200 jobs over 4 s (50 due in each second) with 10,000 pending.
void BM_LatenessWith10kPending(benchmark::State& state) { Lateness(state, 200, 4); }
BENCHMARK(BM_LatenessWith10kPending)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The 10,000 pending jobs themselves become due, 1,000 in each of 10 seconds.
void BM_Lateness10kDue(benchmark::State& state) { Lateness(state, 10000, 10); }
BENCHMARK(BM_Lateness10kDue)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace plomb::cron

// No reference to stand beside: the ending gives the load average.
int main(int argc, char** argv) { return plomb::bench::RunSideBySide(argc, argv, {}); }
