#include "service/model/video.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "service/tools/net.h"

namespace plomb::service::model {
namespace {

class VideoJson : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_tz_) ::setenv("TZ", old_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> old_tz_;
};

TEST_F(VideoJson, ZeroVideoWritesAllThirteenKeysInColumnOrder) {
  EXPECT_EQ(json::Encode(Video{}),
            R"({"id":0,"source_url":"","index_path":"","record_path":"","state":0,"pid":0,"uid":"","archived":0,)"
            R"("started_at":0,"ended_at":0,"created_at":"","updated_at":"","task_id":0})");
}

TEST_F(VideoJson, DateTimesAreLocalTextAndReadBack) {
  Video v;
  v.ID = 7;
  v.SourceURL = "rtsp://cam/1";
  v.IndexPath = "/u/index.m3u8";
  v.RecordPath = "/u/index.mp4";
  v.State = kStateRecording;
  v.Pid = 4242;
  v.Uid = "20250801181804-0123456789abcdef0123456789abcdef";
  v.Archived = kArchivedArchive;
  v.StartedAt = 1754043484;
  v.EndedAt = 1754043544;
  v.CreatedAt = DateTime::FromUnix(1754043484);  // 10:18:04 UTC
  v.TaskID = 3;
  std::string body = json::Encode(v);
  EXPECT_NE(body.find(R"("created_at":"2025-08-01 18:18:04","updated_at":"","task_id":3)"), std::string::npos) << body;
  Video back;
  ASSERT_TRUE(json::Decode(body, back));
  EXPECT_EQ(back, v);
}

TEST_F(VideoJson, BadDateTimesAreRejected) {
  Video v;
  for (const char* body : {R"({"created_at":"yesterday"})", R"({"created_at":5})", R"({"updated_at":"2025-08-01"})"})
    EXPECT_FALSE(json::Decode(body, v)) << body;
  ASSERT_TRUE(json::Decode(R"({"created_at":null,"updated_at":""})", v));
  EXPECT_FALSE(v.CreatedAt.IsSet());
}

TEST(DateTime, NowIsWholeSecondsAndUnsetFormatsEmpty) {
  auto before = std::time(nullptr);
  auto now = DateTime::Now();
  EXPECT_TRUE(now.IsSet());
  EXPECT_GE(now.Unix(), before);
  EXPECT_LE(now.Unix(), before + 2);
  EXPECT_EQ(DateTime().Format(), "");
  EXPECT_EQ(DateTime::Parse(DateTime::FromUnix(1700000000).Format())->Unix(), 1700000000);
}

TEST(ToProtocol, CopiesTheRowAddsAddressesAndLeavesTimesAtZero) {
  Video v;
  v.ID = 9;
  v.SourceURL = "rtsp://cam";
  v.IndexPath = "/a/index.m3u8";
  v.RecordPath = "/a/index.mp4";
  v.State = kStateStopped;
  v.Pid = 12;
  v.Uid = "a";
  v.Archived = kArchivedArchive;
  v.StartedAt = 100;
  v.EndedAt = 200;
  v.CreatedAt = DateTime::FromUnix(1700000000);
  v.UpdatedAt = DateTime::FromUnix(1700000001);
  v.TaskID = 5;
  auto p = v.ToProtocol();
  EXPECT_EQ(p.id, 9);
  EXPECT_EQ(p.source_url, "rtsp://cam");
  EXPECT_EQ(p.index_path, "/a/index.m3u8");
  EXPECT_EQ(p.record_path, "/a/index.mp4");
  EXPECT_EQ(p.state, kStateStopped);
  EXPECT_EQ(p.pid, 12);
  EXPECT_EQ(p.uid, "a");
  EXPECT_EQ(p.archived, kArchivedArchive);
  EXPECT_EQ(p.started_at, 100);
  EXPECT_EQ(p.ended_at, 200);
  EXPECT_TRUE(p.created_at.IsZero());
  EXPECT_TRUE(p.updated_at.IsZero());
  EXPECT_EQ(p.url, "/records/a/index.mp4");
  EXPECT_EQ(v.CurrentRecordUrl(), "/records/a/index.mp4");
  auto ips = tools::GetCurrentIP();
  ASSERT_TRUE(ips);
  ASSERT_TRUE(p.urls.has_value());
  EXPECT_EQ(*p.urls, std::vector<std::string>(ips->size(), "/a/index.mp4"));
  std::string body = json::Encode(p);
  EXPECT_NE(body.find(R"("created_at":"0001-01-01T00:00:00Z")"), std::string::npos) << body;
  EXPECT_EQ(body.find("task_id"), std::string::npos);
}

}  // namespace
}  // namespace plomb::service::model
