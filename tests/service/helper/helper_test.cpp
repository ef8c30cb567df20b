#include "service/helper/helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "migrated_store.h"
#include "platform/settings/settings.h"
#include "service/tools/ids.h"
#include "service/tools/net.h"

namespace plomb::service::helper {
namespace {

// A registry that records what the service layer asks of it.
class FakeGrouper : public registry::Grouper {
 public:
  Result<registry::VideoRef> PullVideo(registry::VideoRef v) override {
    std::lock_guard lk(mu);
    pulls.push_back(*v);
    if (!pull_error.empty()) return Fail(pull_error);
    if (v->Archived == 0) v->IndexPath = "/" + std::string("live-uid") + "/index.m3u8";
    return v;
  }
  Status HealthCheck(const std::string& client_id, std::span<const std::string> urls) override {
    std::lock_guard lk(mu);
    heartbeats.emplace_back(client_id, urls.empty() ? "" : urls.front());
    if (failing_clients.count(client_id) != 0) return Failf("未找到视频录制器: {}", client_id);
    return Ok();
  }
  Result<recorder::Clip> RecordVideo(const std::string& url, int32_t seconds) override {
    std::lock_guard lk(mu);
    clips.emplace_back(url, seconds);
    return recorder::Clip{"/clip-1/index.mp4", "clip-1"};
  }
  Status ReloadVideoRecordTask(std::span<const int64_t>) override { return Ok(); }
  Status UpdateArchiveWindow(std::span<const int64_t>, int64_t, int64_t) override { return Ok(); }
  // Like the registry, writes the entry as the row's task_id.
  Result<cron::EntryID> ScheduleArchiveStart(int64_t id, int64_t start_unix, std::function<void()> job) override {
    std::lock_guard lk(mu);
    if (!schedule_error.empty()) return Fail(schedule_error);
    starts.emplace_back(start_unix, std::move(job));
    const auto entry = static_cast<cron::EntryID>(starts.size());
    d.UpdateVideoTaskId(sql::Context::Background(), id, static_cast<int32_t>(entry));
    return entry;
  }
  void Stop() override {}
  size_t GetTempRecorderCount() const override { return 0; }
  size_t GetArchiveRecorderCount() const override { return 0; }

  dao::Dao d;
  std::mutex mu;
  std::vector<model::Video> pulls;
  std::vector<std::pair<std::string, std::string>> heartbeats;
  std::vector<std::pair<std::string, int32_t>> clips;
  std::vector<std::pair<int64_t, std::function<void()>>> starts;
  std::set<std::string> failing_clients;
  std::string pull_error;
  std::string schedule_error;
};

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PLOMB_REQUIRE_SCRATCH(scratch_);
    auto store = testing_support::MigratedStore(scratch_);
    ASSERT_TRUE(store.has_value()) << store.error().What();
    dao_ = *store;
    grouper_ = std::make_shared<FakeGrouper>();
    grouper_->d = dao_;
    rs_ = rtmp::NewRelayService();
    helper_ = std::make_unique<Helper>(dao_, grouper_, rs_,
                                       desktop::WaitOptions{std::chrono::milliseconds(300), std::chrono::milliseconds(10)});
    settings::Set("rtmp.port", "19351");
  }

  testing::ScratchDatabase scratch_{sql::Backend::kMysql};
  dao::Dao dao_;
  std::shared_ptr<FakeGrouper> grouper_;
  std::shared_ptr<rtmp::RelayService> rs_;
  std::unique_ptr<Helper> helper_;
  sql::Context ctx_ = sql::Context::Background();
};

TEST_F(HelperTest, PullRegistersAClientAndAnswersThePlaylistAddresses) {
  auto resp = helper_->PullVideo(ctx_, protocol::PullVideoReq{"rtsp://cam/1"});
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  EXPECT_EQ(resp->ClientId.size(), 32u);
  EXPECT_EQ(resp->Url, "/files/live-uid/index.m3u8");
  ASSERT_TRUE(resp->Urls.has_value());
  for (const auto& u : *resp->Urls) {
    EXPECT_EQ(u.rfind("http://", 0), 0u);
    EXPECT_NE(u.find(":19090/files/live-uid/index.m3u8"), std::string::npos) << u;
  }
  ASSERT_EQ(grouper_->pulls.size(), 1u);
  EXPECT_EQ(grouper_->pulls[0].SourceURL, "rtsp://cam/1");
  EXPECT_EQ(grouper_->pulls[0].Archived, 0);
  ASSERT_EQ(grouper_->heartbeats.size(), 1u);
  EXPECT_EQ(grouper_->heartbeats[0], std::make_pair(resp->ClientId, std::string("rtsp://cam/1")));
}

TEST_F(HelperTest, SourceErrorsComeBackWrapped) {
  struct Case {
    const char* source;
    const char* want_prefix;
  } cases[] = {
      {"rtsp://u:pw@cam:x/1", "parse url failed: parse \"rtsp://u:***@cam:x/1\""},
      {"remote://bad+id", "get desktop stream failed: invalid device id"},
      {"remote://", "get desktop stream failed: invalid device id"},
  };
  for (const auto& c : cases) {
    auto resp = helper_->PullVideo(ctx_, protocol::PullVideoReq{c.source});
    ASSERT_FALSE(resp.has_value()) << c.source;
    EXPECT_EQ(resp.error().What().rfind(c.want_prefix, 0), 0u) << resp.error().What();
  }
  EXPECT_TRUE(grouper_->pulls.empty());
}

TEST_F(HelperTest, DesktopThatNeverPushesTimesOutInsideBothWrappers) {
  auto resp = helper_->PullVideo(ctx_, protocol::PullVideoReq{"REMOTE://DEV9:99"});
  ASSERT_FALSE(resp.has_value());
  const std::string text = resp.error().What();
  // Without a default route the address error comes first; with one, the wait times out.
  EXPECT_EQ(text.rfind("get desktop stream failed: ", 0), 0u) << text;
  EXPECT_FALSE(rs_->PublishAllowed("DEV9"));
}

TEST_F(HelperTest, HealthCheckJoinsEveryFailureInBrackets) {
  grouper_->failing_clients = {"b", "c"};
  auto st = helper_->HealthCheck(ctx_, protocol::HealthCheckReq{std::vector<std::string>{"a", "b", "c"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "[health check: b failed: 未找到视频录制器: b health check: c failed: 未找到视频录制器: c]");
  EXPECT_EQ(grouper_->heartbeats.size(), 3u);
  EXPECT_TRUE(helper_->HealthCheck(ctx_, protocol::HealthCheckReq{}).has_value());
}

TEST_F(HelperTest, ClipRowIsSavedWithTheRequestedSeconds) {
  auto v = helper_->RecordVideo(ctx_, protocol::RecordVideoReq{"rtsp://cam/2", 0});
  ASSERT_TRUE(v.has_value()) << v.error().What();
  EXPECT_GT(v->ID, 0);
  EXPECT_EQ(v->Uid, "clip-1");
  EXPECT_EQ(v->IndexPath, "/clip-1/index.m3u8");
  EXPECT_EQ(v->RecordPath, "/clip-1/index.mp4");
  EXPECT_EQ(v->State, 2);
  EXPECT_EQ(v->StartedAt, v->EndedAt);
  EXPECT_TRUE(v->SourceURL.empty());
  auto row = dao_.GetVideoById(ctx_, v->ID);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->RecordPath, "/clip-1/index.mp4");
  EXPECT_EQ(grouper_->clips.at(0), std::make_pair(std::string("rtsp://cam/2"), 0));
}

TEST_F(HelperTest, ArchiveStoresThreeStreamIdsAndSchedulesOnTheRegistry) {
  const int64_t now = std::time(nullptr);
  auto resp = helper_->ArchiveVideo(ctx_, protocol::ArchiveVideoReq{"rtsp://cam/3", now + 60, now + 120});
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  auto row = dao_.GetVideoById(ctx_, resp->ID);
  ASSERT_TRUE(row.has_value() && row->has_value());
  const auto& v = **row;
  EXPECT_EQ(v.Archived, 1);
  EXPECT_EQ(v.State, 0);
  EXPECT_EQ(v.StartedAt, now + 60);
  const std::string index_id = v.IndexPath.substr(1, 47), record_id = v.RecordPath.substr(1, 47);
  EXPECT_NE(v.Uid, index_id);
  EXPECT_NE(index_id, record_id);
  EXPECT_EQ(v.TaskID, 1);
  ASSERT_EQ(grouper_->starts.size(), 1u);
  EXPECT_EQ(grouper_->starts[0].first, now + 60);

  // The job starts the stored row as an archive pull.
  grouper_->starts[0].second();
  ASSERT_EQ(grouper_->pulls.size(), 1u);
  EXPECT_EQ(grouper_->pulls[0].ID, resp->ID);
  EXPECT_EQ(grouper_->pulls[0].Archived, 1);
}

TEST_F(HelperTest, ArchiveWindowsThatCannotRecordAreRefused) {
  const int64_t now = std::time(nullptr);
  struct Case {
    int64_t start, end;
    bool ok;
  } cases[] = {
      {now + 10, now + 10, false},   // empty window
      {now + 20, now + 10, false},   // end before start
      {now - 100, now - 10, false},  // already over
      {now - 100, now + 100, true},  // started, end ahead: runs at once
  };
  for (const auto& c : cases) {
    auto resp = helper_->ArchiveVideo(ctx_, protocol::ArchiveVideoReq{"rtsp://cam/4", c.start, c.end});
    EXPECT_EQ(resp.has_value(), c.ok) << c.start - now << " " << c.end - now;
  }
  EXPECT_EQ(grouper_->starts.size(), 1u);
}

// A window that would never start is refused, and no row is left for a
// later start-up to record.
TEST_F(HelperTest, AnArchiveThatCannotBeScheduledIsRefusedAndLeavesNoRow) {
  grouper_->schedule_error = "scheduler refused";
  const int64_t now = std::time(nullptr);
  auto resp = helper_->ArchiveVideo(ctx_, protocol::ArchiveVideoReq{"rtsp://cam/7", now + 60, now + 120});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().What(), "enqueue task failed: scheduler refused");
  auto rows = dao_.GetUnFinishArchivedVideos(ctx_);
  ASSERT_TRUE(rows.has_value()) << rows.error().What();
  EXPECT_TRUE(rows->empty()) << rows->size() << " rows left";
}

TEST_F(HelperTest, StartArchiveRecordRefusesMissingAndTemporaryRows) {
  auto st = helper_->StartArchiveRecord(ctx_, 987654);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "video not found: 987654");
  model::Video temp;
  temp.SourceURL = "rtsp://cam/5";
  ASSERT_TRUE(dao_.SaveVideo(ctx_, temp).has_value());
  st = helper_->StartArchiveRecord(ctx_, temp.ID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), fmt::format("video not archived: {}", temp.ID));
}

TEST_F(HelperTest, ScheduledDesktopArchiveWhoseDeviceNeverPushesLogsWhyItDidNotStart) {
  auto ip = tools::GetDefaultRouteIP();
  ASSERT_TRUE(ip.has_value()) << ip.error().What();
  model::Video v;
  v.SourceURL = desktop::RelayURL(*ip, 19351, "DEV8");
  v.Uid = tools::StreamID();
  v.Archived = model::kArchivedArchive;
  v.StartedAt = std::time(nullptr) - 1;
  v.EndedAt = std::time(nullptr) + 60;
  ASSERT_TRUE(dao_.SaveVideo(ctx_, v).has_value());
  auto st = helper_->StartArchiveRecord(ctx_, v.ID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "get desktop stream failed: check rtmp desktop stream: DEV8 timeout");
  EXPECT_TRUE(grouper_->pulls.empty());
  EXPECT_FALSE(rs_->PublishAllowed("DEV8"));
}

TEST_F(HelperTest, GetVideoGivesTheRowOrNone) {
  model::Video v;
  v.SourceURL = "rtsp://cam/6";
  v.Uid = tools::StreamID();
  ASSERT_TRUE(dao_.SaveVideo(ctx_, v).has_value());
  auto got = helper_->GetVideo(ctx_, protocol::GetVideoReq{v.ID});
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Uid, v.Uid);
  auto none = helper_->GetVideo(ctx_, protocol::GetVideoReq{v.ID + 1000});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace plomb::service::helper
