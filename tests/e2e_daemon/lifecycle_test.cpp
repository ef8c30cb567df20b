// Daemons of their own: the will after a kill, the stop sequence after
// SIGTERM with an archive child that outlives it and is taken over by the
// next start, and the whole store road on PostgreSQL (type kingbase).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_daemon/expect.h"
#include "support/flock_holder.h"
#include "support/servers.h"

namespace plomb::e2e {
namespace {

using ::testing::HasSubstr;

json Row(Requester& req, int64_t id) { return Parse(req.Call("GetVideoReq", "\"id\":" + std::to_string(id))); }

// Asks for a window from `start` for five minutes and waits until it records
// (state 1 with a child); id and row are the new row's.
void RecordArchive(Requester& req, const std::string& url, int64_t start, int64_t& id, json& row) {
  auto created = req.Call("ArchiveVideoReq", "\"source_url\":" + Q(url) + ",\"started_at\":" +
                                                 std::to_string(start) + ",\"ended_at\":" + std::to_string(start + 300));
  ASSERT_TRUE(created);
  id = Parse(created).value("id", int64_t{0});
  ASSERT_GT(id, 0) << *created;
  ASSERT_TRUE(Eventually(
      [&] {
        row = Row(req, id);
        return row.value("state", -1) == 1 && row.value("pid", 0) > 0;
      },
      30s, 250ms))
      << row.dump();
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    E2E_REQUIRE_WORLD();
    StopSharedDaemon();
  }
};

TEST_F(LifecycleTest, KilledDaemonLeavesTheRetainedOfflineWill) {
  Daemon d;
  ASSERT_TRUE(d.ready()) << d.error();
  Client watch("e2e-will-");
  ASSERT_TRUE(watch.Subscribe(kPresenceTopic));
  ASSERT_TRUE(watch.WaitFor(kPresenceTopic, 5s, [](const Client::Message& m) {
    return m.body == PresenceBody("online");
  }));
  d.Signal(SIGKILL);
  ASSERT_TRUE(d.Wait(10s));
  auto will = watch.WaitFor(kPresenceTopic, 15s, [](const Client::Message& m) { return !m.retained; });
  ASSERT_TRUE(will) << "no presence report after the kill";
  EXPECT_EQ(will->body, PresenceBody("offline"));

  Client late("e2e-late-");
  ASSERT_TRUE(late.Subscribe(kPresenceTopic));
  auto kept = late.WaitFor(kPresenceTopic, 5s);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retained);
  EXPECT_EQ(kept->body, PresenceBody("offline"));
}

// The ffmpeg found on PATH, as a wrapper execs it.
std::string RealFfmpeg() {
  std::string real = Sh("command -v ffmpeg").out;
  while (!real.empty() && real.back() == '\n') real.pop_back();
  return real;
}

// A folder under the World's with an "ffmpeg" that runs `first` (a shell
// line, where $real names the real ffmpeg) when its arguments match the case
// pattern, then the real ffmpeg.
std::string FfmpegWrapper(const std::string& name, const std::string& pattern, const std::string& first) {
  const std::string real = RealFfmpeg();
  const std::string bin = World::Get().dir() + "/" + name;
  std::filesystem::create_directories(bin);
  WriteFile(bin + "/ffmpeg", "#!/bin/sh\nreal=" + real + "\ncase \"$*\" in\n  " + pattern + ") " + first +
                                 " ;;\nesac\nexec \"$real\" \"$@\"\n");
  chmod((bin + "/ffmpeg").c_str(), 0755);
  return bin;
}

// An ffmpeg that, for archive recordings (the only ones writing temporary
// playlist files), starts only once the daemon that ran it has ended: its
// first output then goes to a pipe nobody reads any more.
std::string LateArchiveFfmpeg() {
  return FfmpegWrapper("late-ffmpeg", "*temp_file*", "while kill -0 \"$PPID\" 2>/dev/null; do sleep 0.05; done");
}

// Descriptors of a process open on the daemon's lock file.
int DescriptorsOnTheLock(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code read_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), read_ec).string();
    if (target == "/run/plomb.lock" || target == "/var/run/plomb.lock") ++n;
  }
  return n;
}

TEST_F(LifecycleTest, ASecondStartChangesNothingSigtermStopsAndArchiveChildrenOutliveIt) {
  Feeder feed;
  pid_t old_child = 0;
  int64_t id = 0;
  std::string dir;
  {
    DaemonConfig late;
    late.path_first = LateArchiveFfmpeg();
    late.save_tmp = true;  // the live recording keeps a row too
    Daemon d(late);
    ASSERT_TRUE(d.ready()) << d.error();
    dir = d.dir();
    Requester req;
    ASSERT_TRUE(req.ready());
    // A live recording and a running archive window.
    Feeder live;
    auto pulled = req.Call("PullVideoReq", "\"source_url\":" + Q(live.url()), 45s);
    ASSERT_TRUE(pulled);
    ASSERT_TRUE(IsHex32(Parse(pulled).value("client_id", ""))) << *pulled;
    const std::string playlist_url = Parse(pulled).value("url", "");
    ASSERT_EQ(playlist_url.rfind("/files/", 0), 0u) << *pulled;
    int64_t s = Now() + 1;
    json row;
    ASSERT_NO_FATAL_FAILURE(RecordArchive(req, feed.url(), s, id, row));
    old_child = row.value("pid", 0);

    // The same daemon started a second time, while the first records: it
    // refuses at once, and the first keeps its children, files and rows.
    auto live_row = [&] {
      return World::Get().Sql("SELECT state, pid FROM videos WHERE uid = '" + playlist_url.substr(7, 47) + "'").out;
    };
    std::string live_before;
    ASSERT_TRUE(Eventually([&] { return (live_before = live_row()).rfind("1\t", 0) == 0; }, 10s)) << live_before;
    const pid_t live_child = std::atoi(live_before.c_str() + 2);
    ASSERT_TRUE(Alive(live_child)) << live_before;
    auto second = StartBeside(d, 60s);
    ASSERT_TRUE(second.status) << "the second start still ran\n" << second.log;
    EXPECT_TRUE(WIFEXITED(*second.status) && WEXITSTATUS(*second.status) != 0) << "wait status " << *second.status;
    EXPECT_THAT(second.log, HasSubstr("/var/run/plomb.lock"));
    EXPECT_THAT(second.log, HasSubstr("pid " + std::to_string(d.pid()))) << second.log;
    EXPECT_TRUE(Alive(live_child)) << "the second start ended the live child\n" << second.log;
    EXPECT_EQ(HttpGet(kHostAddress, kHttpPort, playlist_url).status, 200);
    EXPECT_EQ(live_row(), live_before);
    json archive_now = Row(req, id);
    EXPECT_EQ(archive_now.value("state", -1), 1) << archive_now.dump();
    EXPECT_EQ(archive_now.value("pid", 0), old_child) << archive_now.dump();
    EXPECT_TRUE(Alive(old_child));

    d.Signal(SIGTERM);
    auto status = d.Wait(30s);
    ASSERT_TRUE(status) << "the daemon did not end after SIGTERM\n" << d.Log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << d.Log();
    struct stat st {};
    EXPECT_NE(stat("/var/run/plomb.pid", &st), 0) << "the pid file is still there";
    EXPECT_TRUE(d.LogContains("PLOMB Server Stopped")) << d.Log();
    // It goes on recording on its own.
    const std::string playlist = d.tmp_path() + "/" + row.value("uid", "") + "/index.m3u8";
    EXPECT_TRUE(Eventually([&] { return !Alive(old_child) || std::filesystem::exists(playlist); }, 60s));
    EXPECT_TRUE(Alive(old_child)) << "the archive child " << old_child << " ended with the daemon\n" << d.Log();
    EXPECT_TRUE(std::filesystem::exists(playlist)) << "nothing recorded after the daemon ended";
    EXPECT_EQ(DescriptorsOnTheLock(old_child), 0) << "the archive child holds the daemon's lock";
  }

  // The next start takes the lock although the old child still runs, and
  // takes the unfinished window over: the old child is killed by its stored
  // pid and a new one records.
  DaemonConfig again;
  again.dir = dir;
  Daemon next(again);
  ASSERT_TRUE(next.ready()) << next.error();
  Requester req;
  ASSERT_TRUE(req.ready());
  json row;
  EXPECT_TRUE(Eventually(
      [&] {
        row = Row(req, id);
        return row.value("state", -1) == 1 && row.value("pid", 0) > 0 && row.value("pid", 0) != old_child;
      },
      30s, 250ms))
      << row.dump();
  EXPECT_TRUE(Eventually([&] { return !Alive(old_child); }, 10s)) << "the old archive child still runs";
  waitpid(old_child, nullptr, WNOHANG);  // handed to us when its daemon ended

  // Leave nothing for later daemons of this run to restore or record.
  pid_t new_child = row.value("pid", 0);
  req.Send("DeleteVideoReq", "\"id\":" + std::to_string(id));
  EXPECT_TRUE(Eventually([&] { return Row(req, id).value("id", int64_t{-1}) == 0; }, 10s, 250ms));
  next.Signal(SIGKILL);
  next.Wait(10s);
  if (new_child > 0 && kill(new_child, SIGKILL) == 0) waitpid(new_child, nullptr, 0);
}
// The lock file made beforehand by root some other way (a touch, a tmpfiles
// rule: mode 0644, a pid of long ago in it) and held by a process of another
// user that opened it for reading: the daemon starts all the same, and a
// second start beside it is still refused, naming the daemon.
TEST_F(LifecycleTest, ALockFileAnotherUserHoldsNeitherKeepsTheDaemonOutNorLetsASecondIn) {
  const std::string lock = "/var/run/plomb.lock";
  Process gone({"true"}, World::Get().dir() + "/true.log");
  ASSERT_TRUE(gone.Wait(10s));
  unlink(lock.c_str());
  WriteFile(lock, std::to_string(gone.pid()));
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  plomb::testing::FlockHolder stranger(
      lock, {.uid = plomb::testing::kNobodyUid, .gid = plomb::testing::kNobodyGid});
  ASSERT_TRUE(stranger.holding()) << stranger.error();

  Daemon d;
  ASSERT_TRUE(d.ready()) << d.error();
  struct stat st {};
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 && st.st_uid == geteuid()) << std::oct << st.st_mode;
  EXPECT_EQ(ReadFile(lock), std::to_string(d.pid()));

  auto second = StartBeside(d, 60s);
  ASSERT_TRUE(second.status) << "the second start still ran\n" << second.log;
  EXPECT_TRUE(WIFEXITED(*second.status) && WEXITSTATUS(*second.status) == 1) << "wait status " << *second.status;
  EXPECT_THAT(second.log, HasSubstr("start refused: " + lock + " is held by pid " + std::to_string(d.pid())))
      << second.log;
  EXPECT_TRUE(d.Running());
}

// A window whose join is still running when its daemon ends, by SIGTERM or
// killed: the join never outlives the next start (which would join beside it
// into the same file), the row stays unfinished, and the next start joins the
// segments. After SIGTERM the join ends with the daemon. A killed daemon's
// join goes to whoever took its children over: the harness, or a supervisor
// of its own that still runs when the next start comes from another parent.
struct JoinEnding {
  int sig;
  bool supervised;
  const char* name;
};
void PrintTo(const JoinEnding& e, std::ostream* os) { *os << e.name; }

class JoinInFlightTest : public LifecycleTest, public ::testing::WithParamInterface<JoinEnding> {};

TEST_P(JoinInFlightTest, TheJoinEndsAndTheNextStartJoinsAgain) {
  const int sig = GetParam().sig;
  Feeder feed;
  // Joins (the only concat commands here) tell their process id, then run as
  // the real ffmpeg with exactly their own arguments, over a list that now
  // names a file that never opens: they hold.
  const std::string held = World::Get().dir() + "/held-join-" + GetParam().name;
  std::filesystem::create_directories(held);
  const std::string pid_file = held + "/pid", fifo = held + "/never";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  DaemonConfig holding;
  holding.path_first = FfmpegWrapper(std::string("held-join-bin-") + GetParam().name, "*concat*",
                                     "echo $$ > " + pid_file +
                                         "; prev=; for a; do [ \"$prev\" = -i ] && list=$a; prev=$a; done"
                                         "; echo \"file '" + fifo + "'\" > \"$list\"");
  if (GetParam().supervised) holding.launcher = {SubreaperProgram()};
  pid_t join = 0;
  int64_t id = 0;
  std::string uid;
  // Kept to the end: a supervisor keeps what it took over until it goes.
  auto first = std::make_unique<Daemon>(holding);
  {
    Daemon& d = *first;
    ASSERT_TRUE(d.ready()) << d.error();
    Requester req;
    ASSERT_TRUE(req.ready());
    int64_t s = Now() + 1;
    json row;
    ASSERT_NO_FATAL_FAILURE(RecordArchive(req, feed.url(), s, id, row));
    uid = row.value("uid", "");
    // Segments on disk, then the window ends now.
    const std::string playlist = d.tmp_path() + "/" + uid + "/index.m3u8";
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(playlist); }, 60s)) << d.Log();
    req.Send("UpdateArchiveVideoReq", "\"ids\":[" + std::to_string(id) + "],\"started_at\":" + std::to_string(s) +
                                          ",\"ended_at\":" + std::to_string(Now() + 1));
    ASSERT_TRUE(Eventually([&] { return !ReadFile(pid_file).empty(); }, 30s)) << "no join started\n" << d.Log();
    join = std::atoi(ReadFile(pid_file).c_str());
    ASSERT_GT(join, 0);
    // Held as the real ffmpeg, its arguments those of the join.
    const std::string dir = d.record_path() + "/" + uid;
    const std::string command = RealFfmpeg() + " -y -f concat -safe 0 -i " + dir +
                                "/file_list.txt -c copy -bsf:a aac_adtstoasc " + dir + "/index.mp4 ";
    ASSERT_TRUE(Eventually([&] { return Cmdline(join) == command; }, 10s)) << Cmdline(join);

    d.Signal(sig);
    auto status = d.Wait(30s);
    ASSERT_TRUE(status) << "the daemon did not end\n" << d.Log();
    if (sig == SIGTERM) {
      EXPECT_TRUE(Eventually([&] { return !Alive(join); }, 10s)) << "the join " << join << " outlived the daemon";
    } else {
      EXPECT_TRUE(Alive(join)) << "a killed daemon's join goes on until the next start";
      const pid_t keeper = GetParam().supervised ? d.launcher_pid() : getpid();
      EXPECT_TRUE(Eventually([&] { return ParentPid(join) == keeper; }, 5s)) << "the join went to " << ParentPid(join);
    }
  }

  DaemonConfig again;
  again.dir = first->dir();
  Daemon next(again);
  ASSERT_TRUE(next.ready()) << next.error();
  Requester req;
  ASSERT_TRUE(req.ready());
  // Its window is over: the restart joins what was recorded and finishes the row.
  json row;
  ASSERT_TRUE(Eventually(
      [&] {
        row = Row(req, id);
        return row.value("state", -1) == 2;
      },
      60s, 250ms))
      << row.dump() << "\n" << next.Log();
  EXPECT_FALSE(Alive(join)) << "the join " << join << " of the earlier run still runs";
  // Ended before the restart joined again, never beside it.
  if (sig == SIGKILL) {
    EXPECT_TRUE(next.LogContains("已结束上次运行留下的 1 个合并进程")) << next.Log();
  }
  if (Alive(join)) kill(join, SIGKILL);
  waitpid(join, nullptr, 0);  // handed to us when its daemon ended, unless a supervisor took it
  first.reset();              // and the supervisor with it
  Probe p = FfProbe(next.record_path() + "/" + uid + "/index.mp4");
  EXPECT_TRUE(p.ok) << p.error;
  req.Send("DeleteVideoReq", "\"id\":" + std::to_string(id));
  EXPECT_TRUE(Eventually([&] { return Row(req, id).value("id", int64_t{-1}) == 0; }, 10s, 250ms));
}

INSTANTIATE_TEST_SUITE_P(DaemonEnds, JoinInFlightTest,
                         ::testing::Values(JoinEnding{SIGTERM, false, "Sigterm"}, JoinEnding{SIGKILL, false, "Killed"},
                                           JoinEnding{SIGKILL, true, "KilledUnderAnotherSupervisor"}),
                         [](const ::testing::TestParamInfo<JoinEnding>& p) { return std::string(p.param.name); });

// The shared PostgreSQL, reached from our namespace through its socket.
// A database error reaches the fronts as its translated text alone; the
// server's own text goes only to the statement log.
TEST_F(LifecycleTest, DatabaseErrorsAnswerWithTheirTranslatedTextOnBothFronts) {
  const std::string db = World::Get().Unique("plomb_e2e_err_");
  auto made = World::Get().Sql("CREATE DATABASE " + db);
  ASSERT_EQ(made.code, 0) << made.out;
  struct Drop {
    std::string db;
    ~Drop() { World::Get().Sql("DROP DATABASE IF EXISTS " + db); }
  } drop{db};
  DaemonConfig c;
  c.database = db;
  Daemon d(c);
  ASSERT_TRUE(d.ready()) << d.error();
  Requester req;
  ASSERT_TRUE(req.ready());
  auto post = [](const std::string& route, const std::string& body) {
    return HttpPost("127.0.0.1", kHttpPort, route, body).body;
  };

  // A duplicate key: one archive row, then a unique index that every archive
  // row shares.
  const std::string window = ",\"started_at\":" + std::to_string(Now() + 3600) + ",\"ended_at\":" +
                             std::to_string(Now() + 3660);
  auto first = Parse(post("/videos/archive", "{\"source_url\":\"udp://127.0.0.1:9\"" + window + "}"));
  ASSERT_EQ(first.value("status", -1), 0) << first.dump();
  auto indexed = World::Get().Sql("CREATE UNIQUE INDEX one_archive ON " + db + ".videos (archived)");
  ASSERT_EQ(indexed.code, 0) << indexed.out;
  EXPECT_EQ(post("/videos/archive", "{\"source_url\":\"udp://127.0.0.1:8\"" + window + "}"),
            "{\"message\":\"服务器内部错误: duplicated key not allowed\",\"status\":1}");
  auto rsp = req.Call("ArchiveVideoReq", "\"source_url\":\"udp://127.0.0.1:7\"" + window);
  ASSERT_TRUE(rsp) << "no ArchiveVideoRsp";
  EXPECT_EQ(*rsp, "{\"id\":0}");
  EXPECT_TRUE(d.WaitForLog("archive video failed, err:duplicated key not allowed\n", 10s)) << d.Log();
  EXPECT_TRUE(d.LogContains("Duplicate entry")) << "the statement log keeps the server's text";

  // A missing table.
  auto dropped = World::Get().Sql("DROP TABLE " + db + ".videos");
  ASSERT_EQ(dropped.code, 0) << dropped.out;
  EXPECT_EQ(post("/videos/get", "{\"id\":1}"), "{\"message\":\"服务器内部错误: table not found\",\"status\":1}");
  ASSERT_TRUE(req.Call("GetVideoReq", "\"id\":1")) << "no GetVideoRsp";
  EXPECT_TRUE(d.WaitForLog("get video failed, err:table not found\n", 10s)) << d.Log();
}

class KingbaseTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* dir = std::getenv("PLOMB_E2E_PGSQL_SOCKET_DIR");
    std::string sock_dir = dir != nullptr && *dir != '\0' ? dir : "/tmp/plomb-servers/pgsql";
    std::string sock = sock_dir + "/.s.PGSQL.15432";
    struct stat st {};
    PLOMB_REQUIRE_SERVER(stat(sock.c_str(), &st) == 0, "PostgreSQL socket " + sock);
    db_ = World::Get().Unique("plomb_e2e_pg_");
    auto made = Sh("psql -h " + sock_dir + " -p 15432 -U postgres -d postgres -v ON_ERROR_STOP=1 -q -c " +
                   "\"CREATE DATABASE " + db_ + " OWNER plomb\" 2>&1");
    ASSERT_EQ(made.code, 0) << made.out;
    sock_dir_ = sock_dir;
    forward_ = std::make_unique<Process>(
        std::vector<std::string>{"socat", "TCP-LISTEN:15432,bind=127.0.0.1,reuseaddr,fork", "UNIX-CONNECT:" + sock},
        World::Get().dir() + "/socat.log");
    ASSERT_TRUE(Eventually([] { return plomb::testing::TcpReachable("127.0.0.1", 15432, 200); }, 10s));
  }
  void TearDown() override {
    forward_.reset();
    if (!db_.empty()) {
      Sh("psql -h " + sock_dir_ + " -p 15432 -U postgres -d postgres -q -c \"DROP DATABASE IF EXISTS " + db_ +
         " WITH (FORCE)\" >/dev/null 2>&1");
    }
  }
  std::string db_, sock_dir_;
  std::unique_ptr<Process> forward_;
};

TEST_F(KingbaseTest, StoreRoadRunsOnPostgres) {
  DaemonConfig c;
  c.db_type = "kingbase";
  c.kingbase_port = 15432;
  c.database = db_;
  Daemon d(c);
  ASSERT_TRUE(d.ready()) << d.error();
  Requester req;
  ASSERT_TRUE(req.ready());

  int64_t s = Now() + 3600, e = s + 60;
  auto created = req.Call("ArchiveVideoReq", "\"source_url\":\"udp://127.0.0.1:9\",\"started_at\":" +
                                                 std::to_string(s) + ",\"ended_at\":" + std::to_string(e));
  ASSERT_TRUE(created);
  int64_t id = Parse(created).value("id", int64_t{0});
  ASSERT_GT(id, 0) << *created;
  json row = Row(req, id);
  ProtoVideo want = ProtoVideo::FromRow(row);
  want.id = id;
  want.source_url = "udp://127.0.0.1:9";
  want.archived = 1;
  want.started_at = s;
  want.ended_at = e;
  EXPECT_EQ(row.dump().empty(), false);
  EXPECT_EQ(req.Call("GetVideoReq", "\"id\":" + std::to_string(id)).value_or(""), want.Text());
  EXPECT_EQ(req.Call("GetVideosReq", "\"ids\":[" + std::to_string(id) + "]").value_or(""),
            "{\"videos\":[" + want.Text() + "]}");

  req.Send("UpdateArchiveVideoReq",
           "\"ids\":[" + std::to_string(id) + "],\"started_at\":" + std::to_string(s + 5) + ",\"ended_at\":" +
               std::to_string(e + 5));
  EXPECT_TRUE(Eventually([&] { return Row(req, id).value("ended_at", int64_t{0}) == e + 5; }, 10s, 250ms));

  // A clip writes a row of its own.
  Feeder feed;
  auto pulled = req.Call("PullVideoReq", "\"source_url\":" + Q(feed.url()), 45s);
  ASSERT_TRUE(pulled);
  std::string url = Parse(pulled).value("url", "");
  ASSERT_FALSE(url.empty()) << *pulled;
  ASSERT_TRUE(Eventually(
      [&] {
        auto b = HttpGet(kHostAddress, kHttpPort, url).body;
        return b.find(".ts") != std::string::npos;
      },
      30s, 250ms));
  auto clip = req.Call("RecordVideoReq", "\"source_url\":" + Q(feed.url()) + ",\"seconds\":10", 60s);
  ASSERT_TRUE(clip);
  int64_t clip_id = Parse(clip).value("id", int64_t{0});
  EXPECT_GT(clip_id, id) << *clip;
  EXPECT_EQ(req.Call("GetVideoReq", "\"id\":" + std::to_string(clip_id)).value_or(""), *clip);

  req.Send("DeleteVideoReq", "\"id\":" + std::to_string(id));
  EXPECT_TRUE(Eventually([&] { return Row(req, id).value("id", int64_t{-1}) == 0; }, 10s, 250ms));
}

}  // namespace
}  // namespace plomb::e2e
