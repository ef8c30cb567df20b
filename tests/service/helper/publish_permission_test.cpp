// A desktop may publish exactly while a recording of its relay URL is open or
// starting, however many pulls, clips and archives asked it to start.

#include <gtest/gtest.h>

#include <ctime>

#include "migrated_store.h"
#include "platform/settings/settings.h"
#include "service/helper/helper.h"
#include "service/recorder/recorder_fixture.h"
#include "service/registry/registry.h"
#include "service/tools/net.h"

namespace plomb::service::helper {
namespace {

using namespace std::chrono_literals;
using recorder::testing_support::Scratch;
using recorder::testing_support::WaitUntil;

class PublishPermissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PLOMB_REQUIRE_SCRATCH(scratch_);
    auto store = testing_support::MigratedStore(scratch_);
    ASSERT_TRUE(store.has_value()) << store.error().What();
    dao_ = *store;
    s_.UseFakeFfmpeg();
    settings::Set("rtmp.port", "19353");
    rs_ = rtmp::NewRelayService();
    registry::RegistryOptions o;
    o.temp.echo_fd = -1;
    o.temp.playlist_timeout = 2s;
    o.archive.desktop_wait = wait_;
    g_ = registry::Registry::New(dao_, rs_, o);
    helper_ = std::make_unique<Helper>(dao_, g_, rs_, wait_);
  }
  void TearDown() override {
    if (g_) g_->Stop();
  }

  testing::ScratchDatabase scratch_{sql::Backend::kMysql};
  Scratch s_;
  desktop::WaitOptions wait_{2000ms, 10ms};
  dao::Dao dao_;
  std::shared_ptr<rtmp::RelayService> rs_;
  std::shared_ptr<registry::Registry> g_;
  std::unique_ptr<Helper> helper_;
  sql::Context ctx_ = sql::Context::Background();
};

TEST_F(PublishPermissionTest, PushIsAcceptedUntilTheLastRecordingOfTheDeviceCloses) {
  auto ip = tools::GetDefaultRouteIP();
  ASSERT_TRUE(ip.has_value()) << ip.error().What();
  const std::string relay = desktop::RelayURL(*ip, 19353, "DEVP");
  // The device answers every "start" by pushing (it already does).
  ASSERT_TRUE(rs_->NewPubsub("DEVP"));

  // Starts of the device: a clip with nothing to cut from, two pulls of one
  // live recording, an archive when it is scheduled and again when it starts.
  auto clip = helper_->RecordVideo(ctx_, protocol::RecordVideoReq{"remote://DEVP", 4});
  ASSERT_FALSE(clip.has_value());
  EXPECT_FALSE(rs_->PublishAllowed("DEVP")) << "a clip that recorded nothing keeps the device allowed";
  for (int i = 0; i < 2; ++i) {
    auto pulled = helper_->PullVideo(ctx_, protocol::PullVideoReq{"remote://DEVP"});
    ASSERT_TRUE(pulled.has_value()) << pulled.error().What();
  }
  auto live = g_->FindTemp(relay);
  ASSERT_TRUE(live);
  const int64_t now = std::time(nullptr);
  auto archive = helper_->ArchiveVideo(ctx_, protocol::ArchiveVideoReq{"remote://DEVP", now - 1, now + 120});
  ASSERT_TRUE(archive.has_value()) << archive.error().What();
  ASSERT_TRUE(WaitUntil([&] { return g_->ArchiveOfRow(archive->ID) != nullptr; }, 10s));
  auto rec = g_->ArchiveOfRow(archive->ID);
  ASSERT_TRUE(WaitUntil([&] { return rec->Running(); }, 10s));

  // The closes: a push stays accepted until the last one.
  EXPECT_TRUE(rs_->PublishAllowed("DEVP"));
  ASSERT_TRUE(live->Stop());
  EXPECT_TRUE(rs_->PublishAllowed("DEVP")) << "the archive still records the device";
  ASSERT_TRUE(rec->Stop());
  EXPECT_FALSE(rs_->PublishAllowed("DEVP")) << "the device may push after its last recording closed";

  // A live recording that fails to start leaves no permission either.
  ::setenv("FAKE_FFMPEG", "quit", 1);
  auto failed = helper_->PullVideo(ctx_, protocol::PullVideoReq{"remote://DEVP"});
  ::unsetenv("FAKE_FFMPEG");
  EXPECT_FALSE(failed.has_value());
  EXPECT_TRUE(WaitUntil([&] { return g_->FindTemp(relay) == nullptr; }, 10s));
  EXPECT_FALSE(rs_->PublishAllowed("DEVP"));
}

}  // namespace
}  // namespace plomb::service::helper
