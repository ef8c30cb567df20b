// A cleanup job removes the folder of a live recording while viewers watch:
// the recording makes it again and the playlist is served again.

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_daemon/expect.h"

namespace plomb::e2e {
namespace {

using ::testing::StartsWith;

class FolderTest : public SharedDaemonTest {};

TEST_F(FolderTest, ARemovedLiveFolderComesBackAndItsPlaylistIsServedAgain) {
  Feeder feed;
  auto r = req_->Call("PullVideoReq", "\"source_url\":" + Q(feed.url()), 45s);
  ASSERT_TRUE(r);
  json pulled = Parse(r);
  const std::string url = pulled.value("url", ""), client = pulled.value("client_id", "");
  ASSERT_EQ(url.rfind("/files/", 0), 0u) << *r;
  auto get = [&] { return HttpGet(kHostAddress, kHttpPort, url); };
  ASSERT_EQ(get().status, 200);

  const std::string folder = daemon_->tmp_path() + "/" + url.substr(7, 47);
  std::filesystem::remove_all(folder);
  // Viewers keep beating meanwhile.
  auto beat = [&] { req_->Send("HealthCheckReq", "\"client_ids\":[" + Q(client) + "]"); };
  HttpResponse again;
  EXPECT_TRUE(Eventually(
      [&] {
        beat();
        again = get();
        return again.status == 200;
      },
      45s, 1s))
      << "the playlist never came back";
  EXPECT_THAT(again.body, StartsWith("#EXTM3U"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/ffmpeg.log"));
}

}  // namespace
}  // namespace plomb::e2e
