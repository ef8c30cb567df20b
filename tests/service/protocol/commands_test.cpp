#include "service/protocol/commands.h"

#include <gtest/gtest.h>

namespace plomb::service::protocol {
namespace {

TEST(Commands, RepliesWriteTheirKeysInDeclaredOrder) {
  PullVideoResp pull{"c0ffee", std::vector<std::string>{"http://10.0.0.2:19090/files/u/index.m3u8"}, "/files/u/index.m3u8"};
  EXPECT_EQ(json::Encode(pull),
            R"({"client_id":"c0ffee","urls":["http://10.0.0.2:19090/files/u/index.m3u8"],"url":"/files/u/index.m3u8"})");
  EXPECT_EQ(json::Encode(PullVideoResp{}), R"({"client_id":"","urls":null,"url":""})");
  EXPECT_EQ(json::Encode(ArchiveVideoResp{42}), R"({"id":42})");
}

TEST(Commands, RecordSecondsDefaultTo300UnlessTheBodyGivesThem) {
  struct Case {
    const char* body;
    int32_t want;
  } cases[] = {{R"({"source_url":"rtsp://c"})", 300}, {R"({"source_url":"rtsp://c","seconds":0})", 0},
               {R"({"SECONDS":12})", 12}};
  for (const auto& c : cases) {
    auto req = RecordVideoReq::WithDefaults();
    ASSERT_TRUE(json::Decode(c.body, req).has_value()) << c.body;
    EXPECT_EQ(req.Seconds, c.want) << c.body;
  }
  RecordVideoReq req;
  EXPECT_FALSE(json::Decode(R"({"seconds":3000000000})", req).has_value());
  EXPECT_FALSE(json::Decode(R"({"seconds":"5"})", req).has_value());
}

TEST(Commands, RequestsKeepMissingKeysAndSkipUnknownOnes) {
  ArchiveVideoReq req{"keep", 1, 2};
  ASSERT_TRUE(json::Decode(R"({"ended_at":99,"other":true})", req).has_value());
  EXPECT_EQ(req.SourceURL, "keep");
  EXPECT_EQ(req.StartedAt, 1);
  EXPECT_EQ(req.EndedAt, 99);
  HealthCheckReq hc;
  ASSERT_TRUE(json::Decode(R"({"client_ids":["a","b"]})", hc).has_value());
  ASSERT_TRUE(hc.ClientIds.has_value());
  EXPECT_EQ(hc.ClientIds->size(), 2u);
}

}  // namespace
}  // namespace plomb::service::protocol
