#include "platform/process/process.h"

#include <dirent.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/servers.h"

namespace plomb::process {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell line with stdout into a file and returns what it wrote.
std::string Capture(const std::string& dir, const std::string& program, std::vector<std::string> args) {
  std::string out = dir + "/capture.txt";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  auto st = process::Run({program, std::move(args), Output::File(fd), Output::Discard()});
  ::close(fd);
  EXPECT_TRUE(st) << st.error().What();
  return ReadFile(out);
}

// The echo copy is written behind the child's end by a writer of its own.
std::string ReadWhenSize(const std::string& path, size_t size) {
  std::string text = ReadFile(path);
  for (int i = 0; i < 500 && text.size() < size; ++i) {
    std::this_thread::sleep_for(10ms);
    text = ReadFile(path);
  }
  return text;
}

int CountThreads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

TEST(ProcessTest, RunReportsExitStatusAndSignal) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string text;
  } cases[] = {
      {{"-c", "exit 0"}, true, ""},
      {{"-c", "exit 3"}, false, "exit status 3"},
      {{"-c", "kill -9 $$"}, false, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto st = process::Run({"sh", c.args});
    EXPECT_EQ(bool(st), c.ok) << c.args[1];
    if (!c.ok) {
      EXPECT_EQ(st.error().What(), c.text);
    }
  }
}

TEST(ProcessTest, RunEndsTheChildWhenStoppedAndStartsNothingOnceStopped) {
  testing::TempDir dir;
  const std::string started = dir.path() + "/started";
  const std::vector<std::string> args = {"-c", ": > \"$0\"; exec sleep 60", started};
  {
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] { return process::Run({"sh", args}, stop.get_token()); });
    for (int i = 0; i < 1000 && ::access(started.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::access(started.c_str(), F_OK), 0);
    stop.request_stop();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the child outlived the stop";
    auto st = done.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "signal: killed");
  }
  ::unlink(started.c_str());
  std::stop_source stopped;
  stopped.request_stop();
  auto st = process::Run({"sh", args}, stopped.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "not started: stopping");
  EXPECT_NE(::access(started.c_str(), F_OK), 0);
}

TEST(ProcessTest, MissingProgramGivesSearchError) {
  auto child = Spawn({"no-such-program-plomb", {}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().What(), "exec: \"no-such-program-plomb\": executable file not found in $PATH");
  auto path = LookPath("sh");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->front(), '/');
}

TEST(ProcessTest, ChildGetsNullStdinNoExtraDescriptorsCleanSignalsOwnGroup) {
  testing::TempDir dir;
  // A descriptor the daemon forgot to mark close-on-exec must not leak.
  int leaked = ::dup2(::open("/dev/null", O_RDONLY), 57);
  ASSERT_EQ(leaked, 57);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_usr1 = ::signal(SIGUSR1, SIG_IGN);

  std::string fds = Capture(dir.path(), "ls", {"/proc/self/fd"});
  std::string status = Capture(dir.path(), "cat", {"/proc/self/status"});
  std::string stdin_target = Capture(dir.path(), "readlink", {"/proc/self/fd/0"});

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGUSR1, old_usr1);
  ::close(57);

  // ls sees 0, 1, 2 and the directory it reads itself.
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  // Signals 1-31 all back to default (32 and 33 belong to the C library).
  auto ign = status.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  EXPECT_EQ(std::stoull(status.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << status;
  EXPECT_EQ(stdin_target, "/dev/null\n");

  std::string out = dir.path() + "/stat.txt";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto child = Spawn({"cat", {"/proc/self/stat"}, Output::File(fd)});
  ::close(fd);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->Wait().Success());
  std::string stat = ReadFile(out);
  std::istringstream is(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  is >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, child->Pid());
}

TEST(ProcessTest, TeeCopiesStdoutAndStderrToLogAndEcho) {
  testing::TempDir dir;
  std::string log = dir.path() + "/log.txt", echo = dir.path() + "/echo.txt";
  int lfd = ::open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int efd = ::open(echo.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // 1 MB more than fills the pipe, so the copy must keep up while it runs.
  auto child = Spawn({"sh",
                      {"-c", "echo out; echo err >&2; head -c 1000000 /dev/zero"},
                      Output::Tee(lfd, efd),
                      Output::Tee(lfd, efd)});
  // The caller may close its own handle at once: the child's copy is its own.
  ::close(lfd);
  ::close(efd);
  ASSERT_TRUE(child) << child.error().What();
  EXPECT_TRUE(child->Wait().Success());
  for (const auto& path : {log, echo}) {
    std::string text = ReadWhenSize(path, 1000008u);
    EXPECT_EQ(text.size(), 1000008u) << path;
    EXPECT_NE(text.find("out\n"), std::string::npos);
    EXPECT_NE(text.find("err\n"), std::string::npos);
  }
  // The default second copy is our own stdout, which must stay open.
  int lfd2 = ::open(log.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  auto echo_child = Spawn({"echo", {"to stdout"}, Output::Tee(lfd2)});
  ::close(lfd2);
  ASSERT_TRUE(echo_child);
  EXPECT_TRUE(echo_child->Wait().Success());
  EXPECT_EQ(ReadFile(log), "to stdout\n");
  EXPECT_NE(::fcntl(1, F_GETFD), -1);
}

TEST(ProcessTest, TeeFilterRewritesBothCopies) {
  testing::TempDir dir;
  std::string log = dir.path() + "/log.txt", echo = dir.path() + "/echo.txt";
  int lfd = ::open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int efd = ::open(echo.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  auto hide = [](std::string& chunk) {
    for (size_t p; (p = chunk.find("pw")) != std::string::npos;) chunk.replace(p, 2, "**");
  };
  auto out = Output::Tee(lfd, efd, hide);
  auto child = Spawn({"sh", {"-c", "echo a pw b; echo pw >&2"}, out, out});
  ::close(lfd);
  ::close(efd);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->Wait().Success());
  for (const auto& path : {log, echo}) {
    std::string text = ReadWhenSize(path, 10);
    EXPECT_EQ(text.find("pw"), std::string::npos) << text;
    EXPECT_NE(text.find("a ** b\n"), std::string::npos) << text;
  }
}

TEST(ProcessTest, KillEndsTheWholeGroupAndIsHarmlessAfterwards) {
  testing::TempDir dir;
  std::string out = dir.path() + "/pid.txt";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto child = Spawn({"sh", {"-c", "sleep 30 & echo $!; wait"}, Output::File(fd)});
  ::close(fd);
  ASSERT_TRUE(child);
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    text = ReadFile(out);
  }
  pid_t grandchild = std::stoi(text);
  int exits = 0;
  child->OnExit([&](const ExitStatus&) { ++exits; });
  auto start = std::chrono::steady_clock::now();
  child->Kill();
  ExitStatus st = child->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(st.Text(), "signal: killed");
  EXPECT_TRUE(child->Done());
  child->Kill();  // reaped: must not touch anything
  EXPECT_TRUE(child->WaitFor(0ms).has_value());
  EXPECT_EQ(exits, 1);
  // The grandchild got the signal with its group.
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::string s = ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    gone = s.empty() || s.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessTest, ManyChildrenShareOneSupervisorThread) {
  testing::TempDir dir;
  std::string log = dir.path() + "/log.txt";
  int lfd = ::open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  auto warm = process::Run({"true", {}});  // the supervisor thread exists from here on
  ASSERT_TRUE(warm);
  int before = CountThreads();
  std::vector<Child> children;
  for (int i = 0; i < 50; ++i) {
    auto c = Spawn({"sh", {"-c", "echo x; sleep 0.3"}, Output::Tee(lfd, -1), Output::Tee(lfd, -1)});
    ASSERT_TRUE(c);
    children.push_back(*c);
  }
  EXPECT_EQ(CountThreads(), before);
  for (auto& c : children) EXPECT_TRUE(c.Wait().Success());
  ::close(lfd);
  EXPECT_EQ(ReadFile(log).size(), 100u);
  EXPECT_EQ(LiveChildren(), 0u);
}

TEST(ProcessTest, ExitCallbackNeverRunsOnTheThreadThatRegistersIt) {
  // The registering thread holds a lock the callback takes, as a recorder
  // does when it registers right after a start; a child that already ended
  // must not run the callback under that lock.
  auto child = Spawn({"true", {}});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->Wait().Success());
  std::mutex mu;
  std::promise<std::thread::id> ran;
  auto ran_on = ran.get_future();
  const auto registering = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> l(mu);
    child->OnExit([&mu, &ran, registering](const ExitStatus&) {
      const auto here = std::this_thread::get_id();
      // Taken inline, the lock would never be had.
      if (here != registering) std::lock_guard<std::mutex> taken(mu);
      ran.set_value(here);
    });
  }
  ASSERT_EQ(ran_on.wait_for(10s), std::future_status::ready);
  EXPECT_NE(ran_on.get(), registering) << "the callback ran under the registering thread's lock";
}

TEST(ProcessTest, ExitCallbackGivenAtSpawnRunsOnceBeforeWaitReturnsEvenForAnInstantExit) {
  std::atomic<int> calls{0};
  std::atomic<int> code{-2};
  Command cmd{"sh", {"-c", "exit 3"}};
  cmd.on_exit = [&](const ExitStatus& st) {
    code = st.code;
    calls.fetch_add(1);
  };
  auto child = Spawn(cmd);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait().code, 3);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(code.load(), 3);
}

// The parent side of the test below: starts one teed child and ends at once,
// so the child's writes go to a pipe nobody reads any more.
TEST(ProcessChild, DISABLED_SpawnTeedChildAndEnd) {
  const char* dir = std::getenv("PLOMB_PROCESS_CHILD_DIR");
  ASSERT_NE(dir, nullptr);
  const std::string d = dir;
  int lfd = ::open((d + "/log.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(lfd, 0);
  Command cmd{"sh",
              {"-c",
               "while [ ! -e \"$0/go\" ]; do sleep 0.02; done; echo one >&2; echo two >&2; : > \"$0/wrote\"; "
               "exec sleep 60",
               d},
              Output::Discard(),
              Output::Tee(lfd, -1)};
  cmd.ignore_sigpipe = std::getenv("PLOMB_PROCESS_CHILD_IGNORE") != nullptr;
  auto child = Spawn(cmd);
  ASSERT_TRUE(child);
  std::ofstream(d + "/pid") << child->Pid();
  ::_exit(0);
}

// A child that outlives us keeps running when it writes after its reader is
// gone, but only when it asked to ignore SIGPIPE; every other child keeps the
// default.
TEST(ProcessTest, ChildThatIgnoresSigpipeOutlivesItsTeeReader) {
  for (bool ignore : {true, false}) {
    SCOPED_TRACE(ignore ? "ignore_sigpipe" : "default");
    testing::TempDir dir;
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    env_store.push_back("PLOMB_PROCESS_CHILD_DIR=" + dir.path());
    if (ignore) env_store.push_back("PLOMB_PROCESS_CHILD_IGNORE=1");
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t parent = ::fork();
    if (parent == 0) {
      ::execle("/proc/self/exe", "platform_process_tests", "--gtest_filter=ProcessChild.DISABLED_SpawnTeedChildAndEnd",
               "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
    ASSERT_GT(parent, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const pid_t pid = std::atoi(ReadFile(dir.path() + "/pid").c_str());
    ASSERT_GT(pid, 0);
    // Alive and not a zombie waiting for whoever adopted it.
    auto alive = [&] {
      std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      auto close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    ASSERT_TRUE(alive());
    std::ofstream(dir.path() + "/go") << "";
    const std::string wrote = dir.path() + "/wrote";
    for (int i = 0; i < 1000 && alive() && ::access(wrote.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(alive(), ignore);
    EXPECT_EQ(::access(wrote.c_str(), F_OK) == 0, ignore);
    ::kill(-pid, SIGKILL);
  }
}

TEST(ProcessTest, StalledEchoReaderNeverHoldsUpChildrenOrTheirLog) {
  testing::TempDir dir;
  std::string log = dir.path() + "/log.txt";
  int lfd = ::open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);  // nobody reads p[0]: a stalled stdout
  const uint64_t dropped_before = EchoDroppedBytes();
  // Far more than the pipe and the echo queue hold together.
  auto child = Spawn({"sh", {"-c", "head -c 12000000 /dev/zero"}, Output::Tee(lfd, p[1]), Output::Discard()});
  ASSERT_TRUE(child);
  auto st = child->WaitFor(60s);
  ASSERT_TRUE(st.has_value()) << "the child is stuck behind the stalled echo";
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(ReadFile(log).size(), 12000000u);
  EXPECT_GT(EchoDroppedBytes(), dropped_before);
  // Other children are still watched and reaped meanwhile.
  auto other = Spawn({"true", {}});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->WaitFor(10s).has_value());
  ::close(lfd);
  ::close(p[1]);
  ::close(p[0]);  // the blocked echo write ends with EPIPE, not with SIGPIPE
}

}  // namespace
}  // namespace plomb::process
