#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon.h"
#include "support/leftovers.h"
#include "support/servers.h"

namespace plomb::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#define REQUIRE_RUNNING(daemon)                                                                 \
  do {                                                                                          \
    if (!(daemon).WaitForPidFile()) {                                                           \
      if ((daemon).NamespacesRefused()) {                                                       \
        if (InCI()) FAIL() << "mount and network namespaces are not permitted";                \
        GTEST_SKIP() << "mount and network namespaces are not permitted";                      \
      }                                                                                         \
      FAIL() << "the daemon did not start waiting:\n" << (daemon).Stderr();                    \
    }                                                                                           \
  } while (0)

DaemonOptions Args(std::vector<std::string> args) {
  DaemonOptions o;
  o.args = std::move(args);
  return o;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string ServersDir() {
  const char* d = std::getenv("PLOMB_SERVERS_DIR");
  return d != nullptr && *d != '\0' ? d : "/tmp/plomb-servers";
}

// Runs one statement as the test account over the local MariaDB socket.
bool MysqlExec(const std::string& statement) {
  auto m = Mysql();
  std::string cmd = "mariadb --no-defaults -u'" + m.user + "' -p'" + m.password + "' --socket='" + ServersDir() +
                    "/mysql.sock' -e '" + statement + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class DaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!database_.empty()) MysqlExec("DROP DATABASE IF EXISTS " + database_);
    // Nothing the test's daemons started may outlive the test (their
    // tmp_path and record_path lie in the test's directory).
    EXPECT_EQ(WaitUntilNoneNames({dir_.path() + "/"}), "")
        << "processes of this test's daemon outlived it";
  }
  // A daemon that gets past start-up needs its database. The daemon runs in
  // a network namespace of its own, so it reaches MariaDB by its socket.
  bool MakeDatabase() {
    static int counter = 0;
    database_ = "plomb_e2e_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    return std::filesystem::exists(ServersDir() + "/mysql.sock") &&
           MysqlExec("CREATE DATABASE IF NOT EXISTS " + database_);
  }
  std::string DatabaseSection() {
    auto m = Mysql();
    return "mysql:\n  type: mysql\n  host: 127.0.0.1\n  port: " + std::to_string(m.port) + "\n  username: " +
           m.user + "\n  password: " + m.password + "\n  database: " + database_ + "\n  socket: " + ServersDir() +
           "/mysql.sock\n  autoMigrate: true\n  maxOpenConn: 2\nmqtt:\n  broker: 127.0.0.1\n  password: none\n";
  }
  // A settings directory holding `yaml` (and the database section once a
  // database was made) as config.yaml.
  std::string Settings(const std::string& yaml) {
    std::string d = dir_.path() + "/etc";
    std::filesystem::create_directories(d);
    WriteFile(d + "/config.yaml", yaml + (database_.empty() ? "" : DatabaseSection()));
    return d;
  }
  std::string Standard() {
    return Settings("record_path: " + dir_.path() + "/records\ntmp_path: " + dir_.path() +
                    "/tmp\nrtmp:\n  port: 1935\n");
  }
  std::string database_;
  // Runs an isolated daemon until it waits, stops it with `sig` and returns
  // its wait status.
  std::optional<int> RunAndStop(Daemon& d, int sig) {
    kill(d.Pid(), sig);
    return d.Wait();
  }
  TempDir dir_;
};

#define REQUIRE_DATABASE() PLOMB_REQUIRE_SERVER(MakeDatabase(), "MariaDB (by its socket)")

TEST_F(DaemonTest, HelpGoesToStandardOutputThenThePanicLine) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = RunToEnd(dir_.path(), {flag});
    EXPECT_NE(ExitCode(r.status), 0) << flag;
    EXPECT_THAT(r.out, HasSubstr("--config")) << flag;
    EXPECT_THAT(r.out, HasSubstr("config file path")) << flag;
    EXPECT_THAT(r.out, HasSubstr("log level")) << flag;
    EXPECT_THAT(r.out, HasSubstr("/etc/vantrel/plomb")) << flag;
    EXPECT_THAT(r.err, HasSubstr("parse flags error: ")) << flag;
  }
}

TEST_F(DaemonTest, BadOptionsEndStartUpWithTheParserMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string mentions;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"--log"}, "--log"},
  };
  for (const auto& c : cases) {
    auto r = RunToEnd(dir_.path(), c.args);
    EXPECT_NE(ExitCode(r.status), 0) << c.mentions;
    EXPECT_THAT(r.err, HasSubstr(c.mentions));
    EXPECT_THAT(r.err, HasSubstr("parse flags error: "));
    EXPECT_THAT(r.out, Not(HasSubstr("config file path"))) << c.mentions;
  }
}

TEST_F(DaemonTest, MissingSettingsFileEndsStartUp) {
  std::string empty = dir_.path() + "/empty";
  std::filesystem::create_directories(empty);
  auto r = RunToEnd(dir_.path(), {"-c", empty});
  EXPECT_NE(ExitCode(r.status), 0);
  EXPECT_THAT(r.err, HasSubstr("[error] Config File \"config\" Not Found in \"[" + empty + "]\""));
  EXPECT_THAT(r.err, HasSubstr("[panic] load config error: Config File \"config\" Not Found"));
  EXPECT_THAT(r.err, HasSubstr("config path: " + empty));
}

TEST_F(DaemonTest, BadYamlEndsStartUp) {
  auto r = RunToEnd(dir_.path(), {"-c", Settings("record_path: [unclosed\n")});
  EXPECT_NE(ExitCode(r.status), 0);
  EXPECT_THAT(r.err, HasSubstr("load config error: parse settings file"));
}

TEST_F(DaemonTest, EmptyOrNonMapSettingsFileEndsStartUp) {
  struct Case { const char* text; const char* says; } cases[] = {{"", "the file is empty"}, {"- a\n", "the top level is not a map"}};
  for (const auto& c : cases) {
    auto r = RunToEnd(dir_.path(), {"-c", Settings(c.text)});
    EXPECT_NE(ExitCode(r.status), 0) << c.says;
    EXPECT_THAT(r.err, HasSubstr("load config error: parse settings file " + dir_.path() + "/etc/config.yaml failed: " +
                                 c.says));
  }
}

TEST_F(DaemonTest, DirectoryThatCannotBeMadeEndsStartUp) {
  std::string blocker = dir_.path() + "/file";
  WriteFile(blocker, "x");
  auto r = RunToEnd(dir_.path(), {"-c", Settings("record_path: " + blocker + "/records\n")});
  EXPECT_NE(ExitCode(r.status), 0);
  EXPECT_THAT(r.err, HasSubstr("load config error: mkdir " + blocker + "/records"));
}

TEST_F(DaemonTest, PidFileLivesFromTheWaitUntilTheStopOnBothSignals) {
  REQUIRE_DATABASE();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    TempDir run;
    Daemon d(run.path(), Args({"-c", Standard(), "ignored", "words"}));
    REQUIRE_RUNNING(d);
    // The decimal pid without a newline.
    EXPECT_EQ(ReadFile(d.PidFilePath()), std::to_string(d.Pid()));
    auto status = RunAndStop(d, sig);
    ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(ExitCode(*status), 0) << d.Stderr();
    EXPECT_FALSE(std::filesystem::exists(d.PidFilePath()));
    std::string err = d.Stderr();
    EXPECT_THAT(err, HasSubstr("[info] PLOMB Server Stopped\n"));
    EXPECT_THAT(err, HasSubstr("Vantrel PLOMB Server Version: "));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/records"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/tmp"));
  }
}

TEST_F(DaemonTest, EmptyRecordPathMakesNoDirectoryAndStartGoesOn) {
  REQUIRE_DATABASE();
  std::string tmp = dir_.path() + "/tmp-tree";
  Daemon d(dir_.path(), Args({"-c", Settings("record_path: \"\"\ntmp_path: " + tmp + "\n")}));
  REQUIRE_RUNNING(d);
  auto status = RunAndStop(d, SIGTERM);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 0);
  std::string err = d.Stderr();
  EXPECT_THAT(err, HasSubstr("[error] record path is empty"));
  EXPECT_THAT(err, Not(HasSubstr("tmp path is empty")));
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST_F(DaemonTest, LogLevelNamesMatchInAnyCaseAndUnknownGivesError) {
  REQUIRE_DATABASE();
  struct Case {
    std::string level;
    bool debug_lines;
    bool info_lines;
  } cases[] = {
      {"DEBUG", true, true},
      {"debug", true, true},
      {"Warn", false, false},
      {"verbose", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    TempDir run;
    Daemon d(run.path(), Args({"-c", Standard(), "-l", c.level}));
    REQUIRE_RUNNING(d);
    auto status = RunAndStop(d, SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 0);
    std::string err = d.Stderr();
    // Before the settings are read the logger is at info.
    EXPECT_THAT(err, HasSubstr("[info] log level: " + c.level));
    EXPECT_EQ(err.find("[debug] setting rtmp.port: 1935") != std::string::npos, c.debug_lines) << err;
    EXPECT_EQ(err.find("Vantrel PLOMB Server Version") != std::string::npos, c.info_lines) << err;
  }
}

TEST_F(DaemonTest, EnvironmentOverridesAKeyUnlessEmpty) {
  REQUIRE_DATABASE();
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"1936", "1936"},
      {"", "1935"},
      {std::nullopt, "1935"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    TempDir run;
    DaemonOptions o = Args({"-c", Standard(), "-l", "debug"});
    if (c.env) {
      o.env["RTMP.PORT"] = *c.env;
    } else {
      o.unset_env.push_back("RTMP.PORT");
    }
    Daemon d(run.path(), o);
    REQUIRE_RUNNING(d);
    auto status = RunAndStop(d, SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_THAT(d.Stderr(), HasSubstr("[debug] setting rtmp.port: " + c.want + "\n"));
  }
}

TEST_F(DaemonTest, DiagnosticsAnswerOnLoopbackPort19091) {
  REQUIRE_DATABASE();
  Daemon d(dir_.path(), Args({"-c", Standard()}));
  REQUIRE_RUNNING(d);
  std::string reply = d.InNetwork([] {
    std::string out;
    for (int attempt = 0; attempt < 200 && out.empty(); ++attempt) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(19091);
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char req[] = "GET /debug/vars HTTP/1.0\r\n\r\n";
        if (write(fd, req, sizeof req - 1) > 0) {
          char buf[4096];
          ssize_t n;
          while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        }
      } else {
        usleep(10000);  // the diagnostics thread may not listen yet
      }
      close(fd);
    }
    return out;
  });
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(reply, HasSubstr("\"rss_bytes\":"));
  EXPECT_THAT(reply, HasSubstr("\"threads\":"));
  EXPECT_THAT(reply, HasSubstr("\"open_fds\":"));
  auto status = RunAndStop(d, SIGINT);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 0);
}

// The daemon runs out of descriptors while clients wait for files: once
// descriptors are free again every waiting client is answered, and SIGTERM
// still stops it.
TEST_F(DaemonTest, HttpServesAgainAfterDescriptorsRanOutAndTheStopStillEnds) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime makes a pipe of its own whenever it checks the
  // type of an object that its small cache of checked types does not hold,
  // and again to print a report's memory. With no descriptor left that check
  // fails, so the next such object, however sound (a timer the accept loop
  // has just made, a file handle, an exception), is reported with an invalid
  // type and the daemon exits 1: starving the daemon of descriptors only
  // tests the runtime here. Plain builds run this test.
  GTEST_SKIP() << "descriptor starvation breaks the sanitizer runtime's own checks";
#endif
  REQUIRE_DATABASE();
  std::filesystem::create_directories(dir_.path() + "/tmp/u1");
  WriteFile(dir_.path() + "/tmp/u1/index.m3u8", "#EXTM3U\n");
  Daemon d(dir_.path(), Args({"-c", Standard(), "-l", "info"}));
  REQUIRE_RUNNING(d);
  const pid_t pid = d.Pid();
  std::string report = d.InNetwork([&]() -> std::string {
    constexpr int kClients = 40;
    std::vector<int> fds;
    auto ask = [&] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(19090);
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      const char req[] = "GET /files/u1/index.m3u8 HTTP/1.1\r\nHost: t\r\n\r\n";
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1)) {
        close(fd);
        return false;
      }
      fds.push_back(fd);
      return true;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!ask()) {  // the server may not listen yet
      if (std::chrono::steady_clock::now() > deadline) return "the server never listened";
      usleep(10000);
    }
    // Every descriptor below the limit is taken when the limit is the
    // lowest free one.
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    auto lowest_free = [&] {
      std::set<int> open;
      for (const auto& e : std::filesystem::directory_iterator(fd_dir)) open.insert(std::atoi(e.path().filename().c_str()));
      int n = 0;
      while (open.count(n) != 0) ++n;
      return n;
    };
    const int exhausted = lowest_free();
    rlimit saved{}, low{};
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &saved) != 0) return "prlimit failed";
    low = saved;
    low.rlim_cur = static_cast<rlim_t>(exhausted);
    prlimit(pid, RLIMIT_NOFILE, &low, nullptr);
    for (int i = 1; i < kClients; ++i) ask();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (d.Stderr().find("http accept failed") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) break;
      usleep(10000);
    }
    // One descriptor free: enough for a connection, not for what a server
    // thread that served nothing yet might still have to open.
    low.rlim_cur = static_cast<rlim_t>(exhausted + 1);
    prlimit(pid, RLIMIT_NOFILE, &low, nullptr);
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (lowest_free() <= exhausted && std::chrono::steady_clock::now() < deadline) usleep(1000);
    usleep(100000);  // a window for what the daemon does with it
    prlimit(pid, RLIMIT_NOFILE, &saved, nullptr);

    // Every waiting client gets an answer: the file, or 503 while a
    // descriptor for it was lacking; never a 404 for a file that is there.
    int answered = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int fd : fds) {
      std::string got;
      auto whole = [&] {
        return got.find("#EXTM3U") != std::string::npos || got.find("Service Unavailable") != std::string::npos ||
               got.find("Not Found") != std::string::npos;
      };
      while (!whole() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (got.find("#EXTM3U") != std::string::npos || got.find("HTTP/1.1 503") != std::string::npos) ++answered;
      close(fd);
    }
    return "answered " + std::to_string(answered) + " of " + std::to_string(fds.size());
  });
  EXPECT_EQ(report, "answered 40 of 40");
  EXPECT_THAT(d.Stderr(), HasSubstr("http accept failed"));
  auto status = RunAndStop(d, SIGTERM);
  ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
  EXPECT_EQ(ExitCode(*status), 0) << d.Stderr();
}

}  // namespace
}  // namespace plomb::testing
