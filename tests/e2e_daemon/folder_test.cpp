// What operators do to the daemon's folders while it serves: a cleanup job
// removes the folder of a live recording while viewers watch (the recording
// makes it again and the playlist is served again); someone links a file of
// a live folder under another name; a bind mount over a served tree is
// taken away.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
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

// A link put into a live recording's folder is served only when it ends at
// a file of a kind that is served: the encoder's log, which names the
// camera's URL with its password, is not served under a segment's name.
TEST_F(FolderTest, ALinkInALiveFolderIsJudgedByTheFileItEndsAt) {
  Feeder feed;
  auto r = req_->Call("PullVideoReq", "\"source_url\":" + Q(feed.url()), 45s);
  ASSERT_TRUE(r);
  const std::string url = Parse(r).value("url", "");
  ASSERT_EQ(url.rfind("/files/", 0), 0u) << *r;
  ASSERT_EQ(HttpGet(kHostAddress, kHttpPort, url).status, 200);
  const std::string uid = url.substr(7, 47);
  const std::string folder = daemon_->tmp_path() + "/" + uid;
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(folder + "/ffmpeg.log"); }, 5s));
  std::filesystem::create_symlink("ffmpeg.log", folder + "/alias.ts");
  std::filesystem::create_symlink("index.m3u8", folder + "/again.m3u8");

  struct Case {
    std::string file;
    int status;
  } cases[] = {
      {"alias.ts", 404},
      {"ffmpeg.log", 404},
      {"again.m3u8", 200},
      {"index.m3u8", 200},
  };
  for (const auto& k : cases) {
    auto got = HttpGet(kHostAddress, kHttpPort, "/files/" + uid + "/" + k.file);
    EXPECT_EQ(got.status, k.status) << k.file << ": " << got.body.substr(0, 200);
  }
}

// An operator unmounts a bind mount over tmp_path or record_path while the
// daemon runs: the daemon does not keep the mount busy, and serves what the
// path names from then on.
TEST_F(FolderTest, ABindMountOverAServedTreeCanBeUnmountedWhileTheDaemonServes) {
  struct Case {
    std::string tree, route, file;
  } cases[] = {
      {daemon_->tmp_path(), "/files", "/u1/index.m3u8"},
      {daemon_->record_path(), "/records", "/u1/clip.mp4"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.route);
    const std::string over = World::Get().dir() + "/" + World::Get().Unique("over");
    std::filesystem::create_directories(k.tree + "/u1");
    std::filesystem::create_directories(over + "/u1");
    WriteFile(k.tree + k.file, "under");
    WriteFile(over + k.file, "over");
    ASSERT_EQ(mount(over.c_str(), k.tree.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    auto get = [&] { return HttpGet(kHostAddress, kHttpPort, k.route + k.file).body; };
    EXPECT_EQ(get(), "over");
    EXPECT_EQ(get(), "over");
    int err = 0;
    bool unmounted = Eventually(
        [&] {
          err = umount2(k.tree.c_str(), 0) == 0 ? 0 : errno;
          return err == 0;
        },
        5s);
    EXPECT_TRUE(unmounted) << "umount: " << std::strerror(err);
    if (!unmounted) umount2(k.tree.c_str(), MNT_DETACH);
    EXPECT_EQ(get(), "under");
  }
}

}  // namespace
}  // namespace plomb::e2e
