// Scheduled archive windows and desktop sources end to end.

#include <signal.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_daemon/expect.h"

namespace plomb::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The whole text of a failed pull: empty client id and url, and a null urls list. The desktop
// tests compare entire replies against it.
const char* const kEmptyPull = "{\"client_id\":\"\",\"url\":\"\",\"urls\":null}";

class ArchiveTest : public SharedDaemonTest {
 protected:
  json Row(int64_t id) { return Parse(GetVideo(id)); }
};

// A window 5 s ahead must pass through state 0 right after creation, state 1 with an ffmpeg child
// inside the window, and state 2 with an mp4 once it ends.
TEST_F(ArchiveTest, WindowFiveSecondsAheadIsRecordedAndConverted) {
  Feeder feed;
  // A live UDP source takes ffmpeg about 11 s to probe; the window leaves
  // room for segments after that.
  int64_t s = Now() + 5, e = s + 18;
  auto created = req_->Call("ArchiveVideoReq", "\"source_url\":" + Q(feed.url()) + ",\"started_at\":" +
                                                   std::to_string(s) + ",\"ended_at\":" + std::to_string(e));
  ASSERT_TRUE(created) << "no ArchiveVideoRsp";
  int64_t id = Parse(created).value("id", int64_t{0});
  ASSERT_GT(id, 0) << *created;
  // With s still 5 s away, recording must not have begun yet.
  EXPECT_EQ(Row(id).value("state", -1), 0) << "scheduled, not yet recording";

  json row;
  // The timeout is the time left until s plus 15 s of slack; if 1 s has already passed, that is 4
  // + 15 = 19 s.
  ASSERT_TRUE(Eventually(
      [&] {
        row = Row(id);
        return row.value("state", -1) == 1;
      },
      std::chrono::seconds(s - Now() + 15), 250ms))
      << row.dump();
  // Now() counts whole seconds, so one second of leeway is allowed.
  EXPECT_GE(Now(), s - 1) << "recording began before its window";
  int64_t pid = row.value("pid", int64_t{0});
  ASSERT_GT(pid, 0) << row.dump();
  // Reading the pid's command line shows that the pid belongs to a real encoder child.
  EXPECT_THAT(Cmdline(pid), HasSubstr("ffmpeg"));
  std::string uid = row.value("uid", "");
  EXPECT_EQ(row.value("index_path", ""), "/" + uid + "/index.m3u8");

  // Meanwhile a pull of that source is served by the archive's playlist.
  auto pulled = req_->Call("PullVideoReq", "\"source_url\":" + Q(feed.url()), 30s);
  ASSERT_TRUE(pulled);
  // A pull made during the window is answered with the archive's own HLS playlist under /files
  // instead of a new stream.
  EXPECT_EQ(Parse(pulled).value("url", ""), "/files/" + uid + "/index.m3u8") << *pulled;

  // The timeout runs to the window's end plus 40 s, which leaves room for the conversion to mp4.
  ASSERT_TRUE(Eventually(
      [&] {
        row = Row(id);
        return row.value("state", -1) == 2;
      },
      std::chrono::seconds(e - Now() + 40), 250ms))
      << row.dump();
  EXPECT_GE(Now(), e) << "stopped before its window ended";
  // Starting from the row keeps fields the test cannot know, such as pid; the fields the test does
  // know are then overwritten, so the text comparison checks every key.
  ProtoVideo want = ProtoVideo::FromRow(row);
  want.id = id;
  want.source_url = feed.url();
  want.index_path = "/" + uid + "/index.m3u8";
  want.record_path = "/" + uid + "/index.mp4";
  want.urls = std::vector<std::string>{want.record_path};
  want.url = "/records" + want.record_path;
  want.state = 2;
  want.uid = uid;
  want.archived = 1;
  want.started_at = s;
  want.ended_at = e;
  // value_or turns a missing reply into a failed comparison.
  EXPECT_EQ(GetVideo(id).value_or(""), want.Text());

  std::string file = daemon_->record_path() + want.record_path;
  Probe p = FfProbe(file);
  ASSERT_TRUE(p.ok) << file << ": " << p.error;
  EXPECT_THAT(p.streams, ::testing::Contains("video"));
  // The window is 18 s long, less the probe time, so the file must last at least a few seconds and
  // must not run far past the window.
  EXPECT_GE(p.duration, 4.0);
  EXPECT_LE(p.duration, 24.0);
  EXPECT_EQ(HttpGet(kHostAddress, kHttpPort, want.url).status, 200);
}

// The first task_id write of the source's row fails, as it would for a
// deadlock victim, a statement deadline or a dropped connection: a trigger
// refuses it, counting down in a table that no rollback undoes.
void FailFirstTaskIdWrite(const std::string& source_url) {
  // MyISAM has no transactions, so the decrement stays even though SIGNAL undoes the update. The
  // null-safe <=> makes the trigger fire only when task_id actually changes. REPLACE sets the
  // count to 1, so exactly one write is refused.
  auto made = World::Get().Sql(
      "CREATE TABLE IF NOT EXISTS task_id_failures (source_url VARCHAR(255) PRIMARY KEY, n INT NOT NULL) "
      "ENGINE=MyISAM;\n"
      "DROP TRIGGER IF EXISTS fail_task_id;\n"
      "DELIMITER //\n"
      "CREATE TRIGGER fail_task_id BEFORE UPDATE ON videos FOR EACH ROW BEGIN"
      " IF NOT (NEW.task_id <=> OLD.task_id) AND"
      " (SELECT n FROM task_id_failures WHERE source_url = OLD.source_url) > 0 THEN"
      "  UPDATE task_id_failures SET n = n - 1 WHERE source_url = OLD.source_url;"
      "  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'task_id write refused';"
      " END IF; END//\n"
      "DELIMITER ;\n"
      "REPLACE INTO task_id_failures VALUES (" + Q(source_url) + ", 1);");
  // A fatal assertion here returns only from this helper; the caller stops the test with
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(made.code, 0) << made.out;
}

TEST_F(ArchiveTest, AWindowWhoseFirstTaskIdWriteFailsStillRecords) {
  Feeder feed;
  ASSERT_NO_FATAL_FAILURE(FailFirstTaskIdWrite(feed.url()));
  // The destructor removes the trigger and the table however the test ends, so later tests on the
  // shared database are not refused.
  struct Drop {
    ~Drop() { World::Get().Sql("DROP TRIGGER IF EXISTS fail_task_id; DROP TABLE IF EXISTS task_id_failures"); }
  } drop;
  int64_t s = Now() + 2, e = s + 6;
  auto created = req_->Call("ArchiveVideoReq", "\"source_url\":" + Q(feed.url()) + ",\"started_at\":" +
                                                   std::to_string(s) + ",\"ended_at\":" + std::to_string(e));
  ASSERT_TRUE(created) << "no ArchiveVideoRsp";
  int64_t id = Parse(created).value("id", int64_t{0});
  ASSERT_GT(id, 0) << *created;
  // A count of 0 shows that the refusal happened while the request was handled, yet the daemon
  // still answered with an id.
  EXPECT_EQ(World::Get().Sql("SELECT n FROM task_id_failures").out, "0\n") << "the trigger refused nothing";

  // Answered success: it must record (a child of its own, state 1 and, once
  // the window is over, 2).
  json row;
  EXPECT_TRUE(Eventually(
      [&] {
        row = Row(id);
        // The check accepts state 2 as well, in case polling misses state 1.
        return row.value("state", -1) >= 1 && row.value("pid", int64_t{0}) > 0;
      },
      std::chrono::seconds(s - Now() + 15), 250ms))
      << "the accepted window never started: " << row.dump();
  EXPECT_GE(Now(), s - 1) << "recording began before its window";
  EXPECT_TRUE(Eventually([&] { return Row(id).value("state", -1) == 2; }, std::chrono::seconds(e - Now() + 40), 250ms))
      << Row(id).dump();
}

class DesktopTest : public SharedDaemonTest {};

TEST_F(DesktopTest, DeviceIsAskedToPushAndItsScreenIsRecorded) {
  DesktopDevice dev(World::Get().Unique("desk"), /*push=*/true);
  ASSERT_TRUE(dev.ready());
  std::string relay = std::string("rtmp://") + kHostAddress + ":" + std::to_string(kRtmpPort) + "/desktop/" + dev.id();

  // Call returns only once the reply has come, so the start command has already been sent and a 1
  // s wait for it is enough.
  auto r = req_->Call("PullVideoReq", "\"source_url\":\"remote://" + dev.id() + "\"", 45s);
  auto start = dev.WaitForCommand("start", 1s);
  ASSERT_TRUE(start) << "the device got no start command";
  EXPECT_TRUE(start->exact) << start->problem;
  EXPECT_EQ(start->rtmp_url, relay);
  ASSERT_TRUE(r) << "no PullVideoRsp\n" << daemon_->Log();
  json j = Parse(r);
  std::string url = j.value("url", "");
  // The length is 7 for "/files/", 47 for the stream id and 11 for "/index.m3u8".
  ASSERT_TRUE(url.size() == 7 + 47 + 11 && IsStreamId(url.substr(7, 47))) << *r;
  // The whole reply is compared; urls holds one absolute URL on port 19090.
  EXPECT_EQ(*r, "{\"client_id\":" + Q(j.value("client_id", "")) + ",\"url\":" + Q(url) + ",\"urls\":[" +
                    Q(std::string("http://") + kHostAddress + ":19090" + url) + "]}");
  auto playlist = HttpGet(kHostAddress, kHttpPort, url);
  EXPECT_EQ(playlist.status, 200);
  EXPECT_THAT(playlist.body, StartsWith("#EXTM3U"));

  // The scheme in capitals and a port still name the same device: the
  // stream is already there, so the same recording answers at once.
  auto t = Clock::now();
  auto again = req_->Call("PullVideoReq", "\"source_url\":\"REMOTE://" + dev.id() + ":99\"", 20s);
  ASSERT_TRUE(again);
  EXPECT_EQ(Parse(again).value("url", ""), url) << *again;
  // Staying under 5 s shows that the existing stream was reused and nothing waited for a new push.
  EXPECT_LT(Clock::now() - t, 5s);
}

TEST_F(DesktopTest, DeviceThatNeverPushesFailsThePullAfterTenSeconds) {
  DesktopDevice dev(World::Get().Unique("mute"), /*push=*/false);
  ASSERT_TRUE(dev.ready());
  auto t = Clock::now();
  auto r = req_->Call("PullVideoReq", "\"source_url\":\"remote://" + dev.id() + "\"", 40s);
  auto took = Clock::now() - t;
  ASSERT_TRUE(r) << "no PullVideoRsp";
  EXPECT_EQ(*r, kEmptyPull);
  // The lower bound, 9.5 s, allows for timing jitter around the daemon's 10 s wait.
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 20s);
  auto start = dev.WaitForCommand("start", 1s);
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->exact) << start->problem;
  EXPECT_TRUE(daemon_->WaitForLog(
      "pull video failed, err:get desktop stream failed: check rtmp desktop stream: " + dev.id() + " timeout", 5s))
      << daemon_->Log();
}

TEST_F(DesktopTest, BadDeviceIdsFailAtOnceWithoutACommand) {
  DesktopDevice any("+", /*push=*/false);  // hears nothing: subscribes to "/vantrel/pc/control/+"
  ASSERT_TRUE(any.ready());
  // The empty id, a literal '+', and percent-encoded '#' and '/'.
  for (const char* src : {"remote://", "remote://a+b", "remote://a%23b", "remote://a%2Fb"}) {
    auto t = Clock::now();
    auto r = req_->Call("PullVideoReq", "\"source_url\":" + Q(src), 15s);
    ASSERT_TRUE(r) << src;
    EXPECT_EQ(*r, kEmptyPull) << src;
    // Each bad id is refused at once, well before the 10 s push wait.
    EXPECT_LT(Clock::now() - t, 5s) << src;
  }
  // The message is built only on failure, so front() is never called on an empty list.
  EXPECT_TRUE(any.Commands().empty()) << any.Commands().front().body;
}

}  // namespace
}  // namespace plomb::e2e
