#include "platform/base/wakeup.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace plomb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for any machine; only a lost wake-up reaches it.
constexpr auto kWindow = 30s;

TEST(Wakeup, AWakeUpSentBeforeTheSleepStillEndsIt) {
  for (bool all : {false, true}) {
    Wakeup w;
    const uint32_t seen = w.Seen();
    all ? w.WakeAll() : w.WakeOne();
    w.Wait(seen);  // returns at once
    EXPECT_TRUE(w.WaitUntil(seen, Clock::now() + kWindow)) << all;
  }
}

TEST(Wakeup, WaitUntilAnswersFalseAtTheDeadlineWithoutAWakeUp) {
  Wakeup w;
  const uint32_t seen = w.Seen();
  const auto deadline = Clock::now() + 20ms;
  EXPECT_FALSE(w.WaitUntil(seen, deadline));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_FALSE(w.WaitUntil(seen, Clock::now() - 1s));
}

TEST(Wakeup, WakeAllEndsEverySleep) {
  constexpr int kSleepers = 8;
  Wakeup w;
  const uint32_t seen = w.Seen();
  std::vector<std::future<bool>> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.push_back(std::async(std::launch::async, [&] { return w.WaitUntil(seen, Clock::now() + kWindow); }));
  }
  w.WakeAll();
  for (auto& s : sleepers) EXPECT_TRUE(s.get());
}

TEST(Wakeup, PingPongNeverLosesAWakeUp) {
  // Two threads take turns, each sleeping until the other hands the turn
  // over: every round needs its wake-up, and a lost one stalls the game
  // until the window ends.
  constexpr int kRounds = 20000;
  std::mutex mu;
  int turn = 0, rounds = 0;
  bool late = false;
  Wakeup wake[2];
  const auto deadline = Clock::now() + kWindow;
  auto player = [&](int me) {
    std::unique_lock lk(mu);
    for (;;) {
      while (turn != me && rounds < kRounds && !late) {
        const uint32_t seen = wake[me].Seen();
        lk.unlock();
        const bool woke = wake[me].WaitUntil(seen, deadline);
        lk.lock();
        if (!woke && turn != me && rounds < kRounds) late = true;
      }
      if (rounds >= kRounds || late) break;
      ++rounds;
      turn = 1 - me;
      lk.unlock();
      wake[1 - me].WakeOne();
      lk.lock();
    }
    lk.unlock();
    wake[1 - me].WakeAll();
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  EXPECT_FALSE(late);
  EXPECT_EQ(rounds, kRounds);
}

}  // namespace
}  // namespace plomb
