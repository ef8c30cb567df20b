#include "service/desktop/desktop.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/settings/settings.h"

namespace plomb::service::desktop {
namespace {

TEST(Desktop, DeviceIdIsTheSecondElementOfADesktopPathElseTheLastElement) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"rtmp://10.1.2.3:1935/desktop/DEV1", "DEV1"},
      {"rtmp://10.1.2.3:1935/desktop/DEV1/extra", "DEV1"},
      {"rtmp://h/live/cam7", "cam7"},
      {"rtmp://h/live/cam1/", "cam1"},
      {"rtmp://h/desktop", "desktop"},
      {"rtmp://h/desktop/", ""},
      {"rtmp://h", "."},
      {"rtmp://h///", "/"},
  };
  for (const auto& c : cases) {
    auto id = ExtractDeviceIDWithURL(c.url);
    ASSERT_TRUE(id.has_value()) << c.url;
    EXPECT_EQ(*id, c.want) << c.url;
  }
  EXPECT_FALSE(ExtractDeviceIDWithURL("rtmp://h:x/desktop/a").has_value());
}

TEST(Desktop, DeviceIdsThatCannotNameATopicLevelAreRefused) {
  EXPECT_TRUE(ValidDeviceID("DEV1"));
  EXPECT_TRUE(ValidDeviceID("pc-42.office"));
  for (const char* bad : {"", "a+b", "a#", "a/b", "a\x01", "tab\t"}) EXPECT_FALSE(ValidDeviceID(bad)) << bad;
  EXPECT_FALSE(ValidDeviceID(std::string_view("a\0b", 3)));
}

TEST(Desktop, OnlyOurOwnRelayCountsAsADesktopSource) {
  settings::Set("rtmp.port", "19350");
  EXPECT_TRUE(IsDesktopRelayURL("rtmp://127.0.0.1:19350/desktop/DEV1"));
  EXPECT_FALSE(IsDesktopRelayURL("rtmp://127.0.0.1:1935/desktop/DEV1"));       // another port
  EXPECT_FALSE(IsDesktopRelayURL("rtmp://203.0.113.9:19350/desktop/DEV1"));    // another host
  EXPECT_FALSE(IsDesktopRelayURL("rtmp://127.0.0.1:19350/live/DEV1"));         // not a desktop path
  EXPECT_FALSE(IsDesktopRelayURL("rtsp://127.0.0.1:19350/desktop/DEV1"));      // not rtmp
  EXPECT_EQ(RelayURL("10.0.0.2", 1935, "DEV1"), "rtmp://10.0.0.2:1935/desktop/DEV1");
}

TEST(Desktop, StreamWaitSucceedsAtOnceForAPublishedStreamAndTimesOutOtherwise) {
  auto rs = rtmp::NewRelayService();
  auto pb = rs->NewPubsub("DEV1");
  ASSERT_TRUE(pb.has_value());
  // With a poll interval far longer than any scheduling delay, finishing
  // before it shows the stream was found by the first look, not after a sleep.
  WaitOptions slow_poll{std::chrono::milliseconds(120000), std::chrono::milliseconds(60000)};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(CheckRtmpStream(sql::Context::Background(), *rs, "DEV1", slow_poll).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, slow_poll.poll);

  WaitOptions quick{std::chrono::milliseconds(200), std::chrono::milliseconds(10)};
  t0 = std::chrono::steady_clock::now();
  auto st = CheckRtmpStream(sql::Context::Background(), *rs, "DEV2", quick);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "check rtmp desktop stream: DEV2 timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

TEST(Desktop, StreamWaitSeesAStreamThatAppearsLater) {
  auto rs = rtmp::NewRelayService();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)rs->NewPubsub("DEV3");
  });
  EXPECT_TRUE(CheckRtmpStream(sql::Context::Background(), *rs, "DEV3").has_value());
  later.join();
}

TEST(Desktop, ACancelledContextEndsTheWaitWithTheTimeoutText) {
  auto rs = rtmp::NewRelayService();
  std::stop_source stop;
  stop.request_stop();
  auto st = CheckRtmpStream(sql::Context::Background().WithStop(stop.get_token()), *rs, "DEV4");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "check rtmp desktop stream: DEV4 timeout");
}

}  // namespace
}  // namespace plomb::service::desktop
