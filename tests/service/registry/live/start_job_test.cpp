// Archive starts under concurrent schedule changes: one row's updates are
// serialised, and a start job runs only while its row still wants it.

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "db/log_capture.h"
#include "live_fixture.h"

namespace plomb::service::registry::testing_live {
namespace {

using plomb::testing::LogCapture;

// Runs both updates of each row at the same moment, on threads of their own
// (as two MQTT commands would).
void UpdateEachRowTwiceAtOnce(Registry& g, const std::vector<model::Video>& rows,
                              std::pair<int64_t, int64_t> a, std::pair<int64_t, int64_t> b) {
  std::latch go(static_cast<std::ptrdiff_t>(rows.size() * 2));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Half the rows get the updates in the other order.
    for (auto w : {i % 2 == 0 ? a : b, i % 2 == 0 ? b : a}) {
      threads.emplace_back([&g, &go, id = rows[i].ID, w] {
        const int64_t ids[] = {id};
        go.arrive_and_wait();
        EXPECT_TRUE(g.UpdateArchiveWindow(ids, w.first, w.second));
      });
    }
  }
  for (auto& t : threads) t.join();
}

size_t PendingEntries(Registry& g) {
  auto all = g.Scheduler().Entries();
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const cron::Entry& e) { return !e.Next.IsZero(); }));
}

TEST_F(RegistryLiveTest, TwoUpdatesOfOneRowAtOnceLeaveOneStartMatchingTheStoredWindow) {
  auto g = NewRegistry();
  const int64_t now = Now();
  std::vector<model::Video> rows;
  for (int i = 0; i < 16; ++i) rows.push_back(Insert(ArchiveRow(UdpUrl(), now + 500, now + 600)));
  UpdateEachRowTwiceAtOnce(*g, rows, {now + 100, now + 200}, {now + 3000, now + 3100});

  EXPECT_EQ(PendingEntries(*g), rows.size());
  for (const auto& row : rows) {
    const auto r = Row(row.ID);
    const cron::Entry e = g->Scheduler().Entry(r.TaskID);
    ASSERT_TRUE(e.Valid()) << "row " << row.ID << " task " << r.TaskID;
    EXPECT_EQ(e.Next.Unix(), r.StartedAt) << "row " << row.ID;
  }
}

TEST_F(RegistryLiveTest, NothingRecordsOutsideTheWindowThatTwoRacingUpdatesLeave) {
  auto g = NewRegistry();
  const int64_t now = Now();
  std::vector<model::Video> rows;
  for (int i = 0; i < 8; ++i) rows.push_back(Insert(ArchiveRow(UdpUrl(), now + 500, now + 600)));
  const int64_t soon = now + 3;
  UpdateEachRowTwiceAtOnce(*g, rows, {soon, now + 60}, {now + 3000, now + 3100});

  // Rows left with the near window start recording; the others record nothing.
  std::vector<model::Video> near, far;
  for (const auto& row : rows) (Row(row.ID).StartedAt == soon ? near : far).push_back(row);
  for (const auto& row : near) {
    EXPECT_TRUE(WaitUntil([&] { return g->ArchiveOfRow(row.ID) != nullptr; }, 10s)) << "row " << row.ID;
  }
  ASSERT_TRUE(WaitUntil([&] { return Now() >= soon + 2; }, 10s));
  // A start that fired for a far row has had its moment to begin recording.
  for (const auto& row : far) {
    EXPECT_EQ(g->ArchiveOfRow(row.ID), nullptr) << "row " << row.ID << " records 50 minutes early";
    EXPECT_EQ(g->FindArchive(row.SourceURL), nullptr) << "row " << row.ID;
    EXPECT_EQ(Row(row.ID).State, model::kStateStarting) << "row " << row.ID;
  }
}

TEST_F(RegistryLiveTest, AStartJobDoesNothingUnlessItsRowStillWantsIt) {
  auto g = NewRegistry();
  const int64_t now = Now();
  std::atomic<int> ran_ok{0}, ran_wrong{0};
  auto wrong = [&] { ++ran_wrong; };
  std::vector<std::string> skipped;
  LogCapture logs;

  // Its start moved ahead after the entry fired (the store is read when the
  // job runs): the entry fires at once, the row says later.
  auto ahead = Insert(ArchiveRow(UdpUrl(), now + 100, now + 200));
  ASSERT_TRUE(g->ScheduleArchiveStart(ahead.ID, now - 1, wrong));
  skipped.push_back("id=" + std::to_string(ahead.ID));
  // Replaced: a second start of the row at the same instant takes task_id.
  auto replaced = Insert(ArchiveRow(UdpUrl(), now, now + 200));
  ASSERT_TRUE(g->ScheduleArchiveStart(replaced.ID, now + 2, wrong));
  ASSERT_TRUE(g->ScheduleArchiveStart(replaced.ID, now + 2, [&] { ++ran_ok; }));
  skipped.push_back("id=" + std::to_string(replaced.ID));
  // Finished, and deleted.
  auto finished = Insert(ArchiveRow(UdpUrl(), now - 10, now + 200, model::kStateStopped));
  ASSERT_TRUE(g->ScheduleArchiveStart(finished.ID, now, wrong));
  skipped.push_back("id=" + std::to_string(finished.ID));
  auto deleted = Insert(ArchiveRow(UdpUrl(), now - 10, now + 200));
  ASSERT_TRUE(dao_.DeleteVideo({}, deleted.ID));
  ASSERT_TRUE(g->ScheduleArchiveStart(deleted.ID, now, wrong));
  skipped.push_back("id=" + std::to_string(deleted.ID));

  std::vector<std::string> lines;
  auto all_skipped = [&] {
    for (auto& [level, text] : logs.Take()) lines.push_back(text);
    return std::all_of(skipped.begin(), skipped.end(), [&](const std::string& id) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("不再启动: " + id) != std::string::npos || l.find("不启动: " + id + ",") != std::string::npos;
      });
    });
  };
  EXPECT_TRUE(WaitUntil(all_skipped, 10s)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(WaitUntil([&] { return ran_ok.load() == 1; }, 10s));
  EXPECT_EQ(ran_wrong.load(), 0);
}

// A task_id write that fails (a deadlock victim, a statement deadline, a
// dropped connection) cancels no start: neither one that a request scheduled
// nor one that the start-up restore scheduled over an earlier run's task.
TEST_F(RegistryLiveTest, AStartWhoseTaskIdWriteFailedStillRunsAndItsTaskIdIsWrittenAgain) {
  const int64_t start = Now() + 5;
  auto earlier = ArchiveRow(UdpUrl(), start, start + 60);
  earlier.TaskID = 9999;
  earlier = Insert(earlier);
  auto g = NewRegistry();
  ASSERT_NO_FATAL_FAILURE(FailTaskIdWrites(earlier.ID, 1000));
  ASSERT_TRUE(g->InitRunningArchivedVideos());

  auto asked = Insert(ArchiveRow(UdpUrl(), start, start + 60));
  ASSERT_NO_FATAL_FAILURE(FailTaskIdWrites(asked.ID, 1000));
  auto d = dao_;
  const int64_t id = asked.ID;
  auto task = g->ScheduleArchiveStart(id, start, [g, d, id] {
    auto r = d.GetVideoById({}, id);
    ASSERT_TRUE(r && r->has_value());
    auto got = g->PullVideo(std::make_shared<model::Video>(**r));
    EXPECT_TRUE(got) << got.error().What();
  });
  ASSERT_TRUE(task) << task.error().What();
  EXPECT_EQ(Row(earlier.ID).TaskID, 9999);
  EXPECT_EQ(Row(asked.ID).TaskID, 0);
  // The store answers again.
  const bool healed_before_start = Now() < start;
  ASSERT_NO_FATAL_FAILURE(FailTaskIdWrites(earlier.ID, 0));
  ASSERT_NO_FATAL_FAILURE(FailTaskIdWrites(asked.ID, 0));

  for (const auto& row : {earlier, asked}) {
    EXPECT_TRUE(WaitUntil([&] { return g->ArchiveOfRow(row.ID) != nullptr; }, 15s))
        << "row " << row.ID << " was never started";
    EXPECT_GE(Now(), start);
  }
  if (healed_before_start) {
    EXPECT_EQ(Row(asked.ID).TaskID, *task);
    EXPECT_NE(Row(earlier.ID).TaskID, 9999);
    EXPECT_NE(Row(earlier.ID).TaskID, 0);
  }
}

}  // namespace
}  // namespace plomb::service::registry::testing_live
