#include "platform/sql/watchdog.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace plomb::sql {
namespace {

using namespace std::chrono;

// A connection that only records being aborted.
class FakeConn final : public Conn {
 public:
  std::atomic<bool> aborted{false};
  Backend backend() const override { return Backend::kPostgres; }
  Result<ExecResult> Exec(std::string_view, std::span<const Value>, Cache) override { return ExecResult{}; }
  Result<Rows> Query(std::string_view, std::span<const Value>, Cache) override { return Rows{}; }
  Status ExecScript(std::string_view) override { return Ok(); }
  bool Broken() const override { return aborted; }
  bool IdleAlive() override { return !aborted; }
  std::string ServerVersion() override { return ""; }
  void Abort() override { aborted = true; }
  std::function<void()> ServerCancel() const override { return [] {}; }
};

bool WaitFor(const std::atomic<bool>& flag, milliseconds window) {
  auto end = steady_clock::now() + window;
  while (!flag && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  return flag;
}

// The timer sleeps until the earliest deadline it knows; one that arrives
// earlier still ends its statement, and later ones wait for their own.
TEST(Watchdog, AnEarlierDeadlineArmedBehindALaterOneStillFires) {
  Watchdog dog;
  FakeConn late, early, after;
  const uint64_t t_late = dog.Arm(late, steady_clock::now() + hours(1));
  const uint64_t t_early = dog.Arm(early, steady_clock::now() + milliseconds(50));
  const uint64_t t_after = dog.Arm(after, steady_clock::now() + hours(2));
  EXPECT_TRUE(WaitFor(early.aborted, seconds(30)));
  EXPECT_TRUE(dog.Disarm(t_early));
  EXPECT_FALSE(late.aborted);
  EXPECT_FALSE(after.aborted);
  EXPECT_FALSE(dog.Disarm(t_late));
  EXPECT_FALSE(dog.Disarm(t_after));

  // Nothing is watched now; a new deadline still wakes the timer.
  FakeConn next;
  const uint64_t t_next = dog.Arm(next, steady_clock::now() + milliseconds(50));
  EXPECT_TRUE(WaitFor(next.aborted, seconds(30)));
  EXPECT_TRUE(dog.Disarm(t_next));
}

}  // namespace
}  // namespace plomb::sql
