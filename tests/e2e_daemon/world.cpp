#include "e2e_daemon/world.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/leftovers.h"
#include "support/servers.h"

namespace plomb::e2e {
namespace {

// Set only by a successful EnterNamespaces; World::Get reads it once to decide whether to run
// SetUp.
bool g_namespaces = false;
// Reported until EnterNamespaces succeeds, which clears it, or fails, which replaces it with the
// failing step and the errno text.
std::string g_namespace_error = "namespaces were not entered";

// An unset or empty variable falls back to the fixed path; the same socket serves World::SetUp,
// World::Sql, TearDown and each daemon's config.
std::string MysqlSocket() {
  const char* e = std::getenv("PLOMB_E2E_MYSQL_SOCKET");
  return e != nullptr && *e != '\0' ? e : "/tmp/plomb-servers/mysql.sock";
}

// PLOMB_E2E_DAEMON names another build of the daemon to run.
std::string DaemonBinary() {
  // Lookup order: the environment variable, then the compile-time define, then the test support's
  // PlombBinary().
  if (const char* e = std::getenv("PLOMB_E2E_DAEMON"); e != nullptr && *e != '\0') return e;
#ifdef PLOMB_DAEMON_BINARY
  return PLOMB_DAEMON_BINARY;
#else
  return plomb::testing::PlombBinary();
#endif
}

// PLOMB_E2E_LOG_LEVEL: the daemon's log level (debug unless set).
std::string LogLevel() {
  const char* e = std::getenv("PLOMB_E2E_LOG_LEVEL");
  return e != nullptr && *e != '\0' ? e : "debug";
}

// Single-quotes a word for /bin/sh; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's turns into 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Polled by SetUp until the broker's listener accepts connections.
bool TcpOpen(const std::string& host, int port) { return plomb::testing::TcpReachable(host, port, 200); }

}  // namespace

bool InCIEnv() { return plomb::testing::InCI(); }

bool EnterNamespaces(std::string* why) {
  // Orphans (the daemon's ffmpeg children once the daemon is gone) become
  // ours, so the harness can reap and end them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Records the step and the current errno text in both *why and g_namespace_error, so World::Get
  // can report it later, and returns false.
  auto fail = [&](const std::string& what) {
    *why = what + ": " + std::strerror(errno);
    g_namespace_error = *why;
    return false;
  };
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail("unshare");
  // Makes every mount private, recursively, so the tmpfs mounted on /run next stays inside this
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
  // Gives the run its own empty /run, so pid files written there do not meet the host's.
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return fail("tmpfs on /run");
  std::string addr = kHostAddress;
  // Brings loopback up and adds an interface d0 (a dummy, or a bridge where dummies are
  // unavailable) holding kHostAddress/24 plus a default route, so that address is reachable inside
  // the namespace.
  std::string script =
      "ip link set lo up && "
      "{ ip link add d0 type dummy 2>/dev/null || ip link add d0 type bridge; } && "
      "ip addr add " + addr + "/24 dev d0 && ip link set d0 up && ip route add default dev d0";
  // std::system reports no errno, so EINVAL is set to keep fail's strerror text from being stale.
  if (std::system(script.c_str()) != 0) {
    errno = EINVAL;
    return fail("network set-up (" + script + ")");
  }
  g_namespaces = true;
  g_namespace_error.clear();
  return true;
}

bool NamespacesReady() { return g_namespaces; }
const std::string& NamespaceError() { return g_namespace_error; }

// The condition is checked before the first sleep and once more after the last sleep, so it runs
// at least once even with a zero window; with 10 s and 250 ms that is about 41 checks.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds window,
                std::chrono::milliseconds every) {
  auto end = Clock::now() + window;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

// Reads the whole file as bytes; a missing or unreadable path gives an empty string, which the
// /proc readers below treat as a vanished process.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates an existing file; open or write errors are not reported.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Captures only standard output, so callers append 2>&1 where they want errors; death by a signal
// gives code -1, and a failed popen returns the default result.
CommandResult Sh(const std::string& command) {
  CommandResult r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// /proc separates arguments with NUL bytes; turning them into spaces lets callers search the
// command line as one string.
std::string Cmdline(int64_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// The state letter comes two characters after the last ')' (the command name may itself hold ')');
// a zombie ('Z') or a missing stat file counts as not alive.
bool Alive(int64_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Non-numeric /proc entries give 0 and are skipped; matching dir followed by '/' keeps a folder
// /a/b from also matching /a/b1.
std::vector<pid_t> FfmpegsUnder(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (auto* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    const std::string cmd = Cmdline(pid);
    if (cmd.find("ffmpeg") != std::string::npos && cmd.find(dir + "/") != std::string::npos && Alive(pid)) {
      out.push_back(pid);
    }
  }
  ::closedir(proc);
  return out;
}

// Reaps every child that has already ended without blocking, including the orphans handed to this
// subreaper.
void ReapOrphans() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Skips "pid (name) " to read the state letter and then the parent id; 0 when the process has
// gone.
pid_t ParentPid(int64_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

std::string SubreaperProgram() {
#ifdef PLOMB_E2E_SUBREAPER
  return PLOMB_E2E_SUBREAPER;
#else
  return plomb::testing::BinaryDir() + "/bin/e2e_subreaper";
#endif
}

// ---------------------------------------------------------------- Process

Process::Process(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& env) {
  // Copied so data() yields writable char pointers that the child passes to execvpe; everything
  // the child needs is built before fork.
  std::vector<std::string> args = argv;
  std::vector<char*> p;
  for (auto& a : args) p.push_back(a.data());
  p.push_back(nullptr);
  // Built before the fork: the child only execs.
  std::vector<std::string> env_store;
  // An inherited entry is dropped when env names the same variable, compared up to and including
  // '='; env {"PATH=/x"} drops the inherited PATH, and the given entries are appended after the
  // rest.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& mine : env)
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(mine).substr(0, mine.find('=') + 1)) replaced = true;
    if (!replaced) env_store.emplace_back(entry);
  }
  env_store.insert(env_store.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // In the parent pid_ holds the child's id, or a negative value if fork failed, which every
  // method treats as never started.
  pid_ = fork();
  if (pid_ == 0) {
    // Output and errors are appended to the log, and input comes from /dev/null; if the log cannot
    // be opened the child keeps the harness's outputs.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (null >= 0) dup2(null, 0);
    execvpe(p[0], p.data(), envp.data());
    // Exit code 127 tells Wait that the program could not be started.
    _exit(127);
  }
}

// Kill sends SIGKILL and reaps, so a Process never outlives its owner.
Process::~Process() { Kill(); }

// Reaps without blocking; once reaped, status_ holds the wait status and the id is never waited on
// again.
bool Process::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

// Never signals after reaping, since the id may by then belong to another process.
void Process::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// Returns the raw wait status (decode it with WIFEXITED/WEXITSTATUS), or nothing on a timeout or
// when the fork failed.
std::optional<int> Process::Wait(std::chrono::milliseconds window) {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return status_;
  if (Eventually([&] { return !Running(); }, window)) return status_;
  return std::nullopt;
}

// Blocks until the killed child is reaped; marks it reaped even if waitpid fails.
void Process::Kill() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGKILL);
  int st = 0;
  if (waitpid(pid_, &st, 0) == pid_) status_ = st;
  reaped_ = true;
}

// ---------------------------------------------------------------- World

World& World::Get() {
  // Built once and never destroyed, so nothing runs at process exit; outside the namespaces SetUp
  // is skipped and error_ explains why.
  static World* w = [] {
    auto* world = new World();
    if (NamespacesReady()) world->SetUp();
    else world->error_ = NamespaceError();
    return world;
  }();
  return *w;
}

// The pid and a counter make names unique across runs and threads; prefix "r" in process 4242
// gives r4242x1, then r4242x2.
std::string World::Unique(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  return prefix + std::to_string(getpid()) + "x" + std::to_string(++unique_);
}

// Under the mutex each call returns a port two above the previous one.
int World::NextUdpPort() {
  std::lock_guard<std::mutex> lock(mu_);
  next_port_ += 2;
  return next_port_;
}

void World::SetUp() {
  // mkdtemp replaces the X characters and creates the directory with mode 0700; the chmod below
  // widens it to 0755.
  char tmpl[] = "/tmp/plomb-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "cannot make a scratch directory";
    return;
  }
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);

  // The broker, on the fixed port the daemon dials.
  std::random_device rd;
  // A fresh broker password per run; daemons receive it through their config and clients read it
  // from broker_password().
  broker_password_ = "e2e-" + std::to_string(rd()) + std::to_string(rd());
  std::string mq = dir_ + "/mosquitto";
  std::filesystem::create_directories(mq);
  // -c creates a new password file holding the single user "web", as every Client logs in.
  if (Sh("mosquitto_passwd -b -c " + Quote(mq + "/passwd") + " web " + Quote(broker_password_) +
         " >/dev/null 2>&1")
          .code != 0) {
    error_ = "mosquitto_passwd failed";
    return;
  }
  WriteFile(mq + "/mosquitto.conf", "user root\npersistence false\nlog_dest file " + mq +
                                        "/mosquitto.log\nlog_type all\nlistener 8883 127.0.0.1\n"
                                        "set_tcp_nodelay true\nallow_anonymous false\npassword_file " + mq +
                                        "/passwd\nmax_queued_messages 100000\n");
  broker_ = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", mq + "/mosquitto.conf"},
                                      mq + "/stdout.log");
  // The broker's own log is quoted when it never opens its port within 10 s.
  if (!Eventually([] { return TcpOpen("127.0.0.1", 8883); }, 10s)) {
    error_ = "mosquitto did not start: " + ReadFile(mq + "/mosquitto.log");
    return;
  }

  // A database of this run on the shared MariaDB, through its socket (the
  // TCP port is outside our network namespace).
  std::string sock = MysqlSocket();
  struct stat st {};
  // Checks that the socket exists before trying to create the database.
  if (stat(sock.c_str(), &st) != 0) {
    error_ = "MariaDB socket " + sock + " is missing (scripts/servers.sh start)";
    return;
  }
  // The pid and a random suffix keep concurrent runs on the shared server apart.
  database_ = "plomb_e2e_" + std::to_string(getpid()) + "_" + std::to_string(rd() % 100000);
  auto created = Sh("mariadb --no-defaults -uroot --socket=" + Quote(sock) + " -e " +
                    Quote("CREATE DATABASE " + database_) + " 2>&1");
  // On failure the name is cleared so TearDown does not try to drop a database that was never
  // created.
  if (created.code != 0) {
    error_ = "cannot create database " + database_ + ": " + created.out;
    database_.clear();
    return;
  }

  // A 4 s sample: H.264 with a key frame every second, and AAC.
  sample_ = dir_ + "/sample.mp4";
  auto made = Sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                 "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 -c:v libx264 -preset ultrafast "
                 "-g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -shortest " +
                 Quote(sample_) + " 2>&1");
  if (made.code != 0) {
    error_ = "cannot make the sample: " + made.out;
    return;
  }
  // ok_ is set only after every step succeeded; each early return leaves error_ describing the
  // step that failed.
  ok_ = true;
}

// -N -B prints rows without column names, tab-separated; errors land in out together with the
// rows.
CommandResult World::Sql(const std::string& statement) {
  return Sh("mariadb --no-defaults -uroot --socket=" + Quote(MysqlSocket()) + " -N -B " + database_ + " -e " +
            Quote(statement) + " 2>&1");
}

namespace {
std::unique_ptr<Daemon>& SharedSlot() {
  static std::unique_ptr<Daemon> d;
  return d;
}

// Directories of the daemons started by this process and by the running test.
struct StartedDaemons {
  // all covers the whole process and test the running test; mu guards both, since daemons may
  // start from several threads.
  std::mutex mu;
  std::vector<std::string> all, test;
};
StartedDaemons& Started() {
  static StartedDaemons s;
  return s;
}

// A reused config directory is listed once, however many daemons started in it.
void NoteStarted(const std::string& dir) {
  auto& s = Started();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto* list : {&s.all, &s.test})
    if (std::find(list->begin(), list->end(), dir) == list->end()) list->push_back(dir);
}

// Waits for the daemons of the whole run, or of the running test.
std::string LeftoversOf(bool whole_run) {
  auto& s = Started();
  std::vector<std::string> dirs;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    dirs = whole_run ? s.all : s.test;
  }
  auto& shared = SharedSlot();
  std::string running = shared && shared->Running() ? shared->dir() : "";
  std::vector<std::string> paths;
  for (const auto& d : dirs) {
    if (d == running) continue;
    paths.push_back(d + "/tmp");
    paths.push_back(d + "/records");
  }
  return plomb::testing::WaitUntilNoneNames(paths);
}

// Children of this process other than the ones given (the subreaper
// collects the daemon's orphans here).
std::vector<pid_t> OwnChildren() {
  // Every process whose parent is this one: the broker and any orphans reparented here by the
  // subreaper setting.
  std::vector<pid_t> out;
  pid_t self = getpid();
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid > 0 && ParentPid(pid) == self) out.push_back(pid);
  }
  closedir(d);
  return out;
}
}  // namespace

// Called as each test starts, so the per-test leftover check sees only that test's daemons.
void ForgetTestDaemons() {
  auto& s = Started();
  std::lock_guard<std::mutex> lock(s.mu);
  s.test.clear();
}

std::string LeftoversOfTestDaemons() { return LeftoversOf(false); }

std::string LeftoversOfAllDaemons() { return LeftoversOf(true); }

// The shared daemon stops first so its own stop sequence ends its children, then leftovers are
// checked, then whatever remains is killed.
void World::TearDown() {
  StopSharedDaemon();
  std::string left = LeftoversOfAllDaemons();
  EXPECT_EQ(left, "") << "processes of the daemons outlived their tests";
  // Whatever is left of the children the daemons started (live and archive
  // ffmpeg) has been handed to us; end them by id.
  for (pid_t pid : OwnChildren()) {
    // The broker is ended by its own Process below, so it is skipped here.
    if (broker_ && pid == broker_->pid()) continue;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  broker_.reset();
  if (!database_.empty()) {
    Sh("mariadb --no-defaults -uroot --socket=" + Quote(MysqlSocket()) + " -e " +
       Quote("DROP DATABASE IF EXISTS " + database_) + " >/dev/null 2>&1");
  }
  // Logs are kept for inspection when any test failed or PLOMB_E2E_KEEP is non-empty.
  bool failed = ::testing::UnitTest::GetInstance()->failed_test_count() > 0;
  const char* keep = std::getenv("PLOMB_E2E_KEEP");
  if (!dir_.empty()) {
    if (failed || (keep != nullptr && *keep != '\0')) {
      std::fprintf(stderr, "e2e: logs kept in %s\n", dir_.c_str());
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
}

// ---------------------------------------------------------------- Feeder

Feeder::Feeder() {
  // Streams the sample in an endless loop at real-time pace to a fresh UDP port as MPEG-TS;
  // pkt_size=1316 is seven 188-byte TS packets.
  World& w = World::Get();
  int port = w.NextUdpPort();
  url_ = "udp://127.0.0.1:" + std::to_string(port);
  ffmpeg_ = std::make_unique<Process>(
      std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                               w.sample(), "-c", "copy", "-f", "mpegts", url_ + "?pkt_size=1316"},
      w.dir() + "/feeder-" + std::to_string(port) + ".log");
}

// ---------------------------------------------------------------- Client

Client::Client(const std::string& name) {
  World& w = World::Get();
  // A unique client id per Client, so two clients never displace each other at the broker.
  c_ = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:8883", w.Unique(name));
  // Runs on the MQTT library's thread; messages are only ever appended, so an index into messages_
  // stays valid for At and WaitFor's from.
  c_->set_message_callback([this](mqtt::const_message_ptr m) {
    Message msg{m->get_topic(), m->to_string(), m->is_retained(), Clock::now()};
    {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(std::move(msg));
    }
    cv_.notify_all();
  });
  mqtt::connect_options o;
  // A clean session so nothing queued for an earlier client of the same id is delivered.
  o.set_clean_session(true);
  o.set_user_name("web");
  o.set_password(w.broker_password());
  o.set_connect_timeout(5);
  o.set_keep_alive_interval(30);
  // A failed connect is swallowed; connected() tells the caller whether it worked.
  try {
    c_->connect(o)->wait_for(5s);
  } catch (const std::exception&) {
  }
  // Run after connecting so the new socket to the broker exists when TCP_NODELAY is applied.
  DisableNagleTowardsBroker();
}

Client::~Client() {
  try {
    // Disconnects only when connected and swallows errors, so the destructor never throws.
    if (c_->is_connected()) c_->disconnect()->wait_for(2s);
  } catch (const std::exception&) {
  }
}

bool Client::connected() const { return c_->is_connected(); }

bool Client::Subscribe(const std::string& filter) {
  try {
    // QoS 1; true only when the subscription is confirmed within 5 s.
    return c_->subscribe(filter, 1)->wait_for(5s);
  } catch (const std::exception&) {
    return false;
  }
}

bool Client::Publish(const std::string& topic, const std::string& body, bool retained) {
  try {
    return c_->publish(topic, body.data(), body.size(), 1, retained)->wait_for(5s);
  } catch (const std::exception&) {
    return false;
  }
}

// Returns a copy of the first message at or after index from whose topic matches exactly and that
// passes pred; after the deadline the buffer is scanned once more before giving up.
std::optional<Client::Message> Client::WaitFor(const std::string& topic, std::chrono::milliseconds window,
                                               const std::function<bool(const Message&)>& pred, size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  auto end = Clock::now() + window;
  for (;;) {
    for (size_t i = from; i < messages_.size(); ++i) {
      if (messages_[i].topic == topic && (!pred || pred(messages_[i]))) return messages_[i];
    }
    if (cv_.wait_until(lock, end) == std::cv_status::timeout) {
      for (size_t i = from; i < messages_.size(); ++i) {
        if (messages_[i].topic == topic && (!pred || pred(messages_[i]))) return messages_[i];
      }
      return std::nullopt;
    }
  }
}

// Waits until the i-th message ever received exists; DesktopDevice reads its commands in order
// this way.
std::optional<Client::Message> Client::At(size_t i, std::chrono::milliseconds window) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, window, [&] { return messages_.size() > i; })) return std::nullopt;
  return messages_[i];
}

// Prefix match on the topic, over everything received so far.
std::vector<Client::Message> Client::Received(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Message> out;
  for (const auto& m : messages_)
    if (m.topic.compare(0, prefix.size(), prefix) == 0) out.push_back(m);
  return out;
}

size_t Client::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_.size();
}

// ---------------------------------------------------------------- Requester

Requester::Requester() : client_("e2e-req-") {
  // Subscribing to every reply under kReplyBase at once means replies are buffered even when they
  // arrive before Reply is called.
  ready_ = client_.connected() && client_.Subscribe(std::string(kReplyBase) + "#");
}

// Send("GetVideoReq", "\"id\":1") publishes {"res":"<kReplyBase>","id":1} on
// /plomb/input/<id>/GetVideoReq; with the primitive in the body the topic ends at the id and the
// body gains "primative". The publish result is ignored and the id returned either way.
std::string Requester::Send(const std::string& primitive, const std::string& fields, bool primitive_in_body) {
  std::string id = World::Get().Unique("r");
  std::string body = std::string("{\"res\":\"") + kReplyBase + "\"";
  if (primitive_in_body) body += ",\"primative\":\"" + primitive + "\"";
  if (!fields.empty()) body += "," + fields;
  body += "}";
  std::string topic = "/plomb/input/" + id + (primitive_in_body ? "" : "/" + primitive);
  client_.Publish(topic, body);
  return id;
}

std::optional<std::string> Requester::Reply(const std::string& id, const std::string& reply_primitive,
                                            std::chrono::milliseconds window) {
  // The reply is expected on kReplyBase, the request id and the reply primitive, in that order.
  auto m = client_.WaitFor(std::string(kReplyBase) + id + "/" + reply_primitive, window);
  if (!m) return std::nullopt;
  return m->body;
}

std::optional<std::string> Requester::Call(const std::string& primitive, const std::string& fields,
                                           std::chrono::milliseconds window, bool primitive_in_body) {
  std::string id = Send(primitive, fields, primitive_in_body);
  // Assumes the primitive ends in three letters "Req".
  std::string rsp = primitive.substr(0, primitive.size() - 3) + "Rsp";  // "...Req" -> "...Rsp"
  return Reply(id, rsp, window);
}

// Any reply to the request, whatever its primitive; tests use it to show that none came.
std::vector<Client::Message> Requester::RepliesOf(const std::string& id) const {
  return client_.Received(std::string(kReplyBase) + id + "/");
}

// ---------------------------------------------------------------- Daemon

std::string PresenceBody(const std::string& state) {
  return "{\"primative\":\"AppStateReport\",\"ts\":0,\"ver\":0,\"token\":\"\",\"state\":\"" + state +
         "\",\"app_name\":\"plomb\"}";
}

Daemon::Daemon(const DaemonConfig& config) {
  World& w = World::Get();
  // Without a given directory each daemon gets a new one; a given directory lets a later daemon
  // reuse the same config, records and tmp folders.
  dir_ = config.dir.empty() ? w.dir() + "/" + w.Unique("daemon-") : config.dir;
  std::filesystem::create_directories(dir_ + "/etc");
  std::string db = config.database.empty() ? w.database() : config.database;
  std::string mysql;
  if (config.db_type == "kingbase") {
    mysql = "  type: kingbase\n  username: plomb\n  password: plomb-test\n  database: " + db +
            "\n  host: 127.0.0.1\n  port: " + std::to_string(config.kingbase_port) +
            "\n  maxOpenConn: 8\n  autoMigrate: true\n";
  } else {
    mysql = "  type: mysql\n  username: plomb\n  password: plomb-test\n  database: " + db +
            "\n  host: 127.0.0.1\n  port: 13306\n  socket: " + MysqlSocket() +
            "\n  maxOpenConn: 8\n  autoMigrate: true\n";
  }
  std::string log = dir_ + "/daemon.log";
  std::error_code ec;
  // When the directory is reused, the earlier log is moved aside so Log() shows only this daemon;
  // the error when there is no earlier log is ignored.
  if (!config.dir.empty()) std::filesystem::rename(log, log + "." + w.Unique("old"), ec);
  WriteFile(dir_ + "/etc/config.yaml",
            "record_path: " + record_path() + "\ntmp_path: " + tmp_path() +
                "\nsave_tmp: " + (config.save_tmp ? "true" : "false") + "\ndebug: " + (config.debug ? "true" : "false") +
                "\nrtmp:\n  port: " + std::to_string(kRtmpPort) + "\nmqtt:\n  broker: 127.0.0.1\n  password: " +
                w.broker_password() + "\n  sign_salt: " + kSignSalt + "\nmysql:\n" + mysql);

  // Clear the retained report of an earlier daemon, then start watching it.
  Client presence("e2e-presence-");
  // An empty retained publish removes the broker's retained copy, so the report awaited below can
  // only come from this daemon.
  presence.Publish(kPresenceTopic, "", true);
  presence.Subscribe(kPresenceTopic);

  // Removed so started() never reads an earlier daemon's id.
  unlink("/var/run/plomb.pid");
  NoteStarted(dir_);
  std::vector<std::string> env = config.env;
  // path_first goes before the current PATH, or before /usr/bin:/bin when PATH is unset.
  if (!config.path_first.empty()) {
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + config.path_first + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // The launcher's words come first, so {"e2e_subreaper"} gives e2e_subreaper <daemon> -c
  // <dir>/etc -l <level>.
  std::vector<std::string> argv = config.launcher;
  argv.insert(argv.end(), {DaemonBinary(), "-c", dir_ + "/etc", "-l", LogLevel()});
  launched_ = !config.launcher.empty();
  process_ = std::make_unique<Process>(argv, dir_ + "/daemon.log", env);
  // Without a launcher the daemon is this process's own child.
  if (!launched_) pid_ = process_->pid();
  // The pid file names the daemon itself: our child, or the launcher's.
  auto started = [&] {
    // An empty or missing pid file gives 0, which matches no daemon.
    const pid_t named = static_cast<pid_t>(std::atol(ReadFile("/var/run/plomb.pid").c_str()));
    if (!launched_) return named == pid_;
    if (named <= 0 || ParentPid(named) != process_->pid()) return false;
    pid_ = named;
    return true;
  };
  // Waits up to 60 s for the pid file or for an early exit; Running() then tells which of the two
  // it was.
  if (!Eventually([&] { return started() || !process_->Running(); }, 60s) || !Running()) {
    error_ = "the daemon did not start waiting:\n" + Log();
    return;
  }
  // Connected and subscribed once its presence report comes (its exact body
  // is the presence tests' business).
  if (!presence.WaitFor(kPresenceTopic, 40s)) {
    error_ = "the daemon announced no presence:\n" + Log();
    return;
  }
  ready_ = true;
}

Daemon::~Daemon() {
  // A daemon a test is done with stops the way it stops in service, so its
  // stop sequence ends its live children (a killed daemon leaves them to the
  // next start); SIGKILL only when the stop hangs.
  if (Running()) {
    Signal(SIGTERM);
    if (!Wait(30s)) {
      Signal(SIGKILL);
      Wait(10s);
    }
  }
  // The launcher only ever ends by being killed (Process does that).
  process_.reset();
}

std::string Daemon::Log() const { return ReadFile(dir_ + "/daemon.log"); }

bool Daemon::LogContains(const std::string& text) const { return Log().find(text) != std::string::npos; }

bool Daemon::WaitForLog(const std::string& text, std::chrono::milliseconds window) const {
  return Eventually([&] { return LogContains(text); }, window);
}

void Daemon::Signal(int sig) {
  // A launched daemon is signalled by its own id, and only while Running confirms the id still
  // belongs to it.
  if (!launched_) {
    if (process_) process_->Signal(sig);
  } else if (Running()) {
    kill(pid_, sig);
  }
}

std::optional<int> Daemon::Wait(std::chrono::milliseconds window) {
  // A launched daemon is not our child, so its real status cannot be read; 0 only means it ended.
  if (!launched_) return process_ ? process_->Wait(window) : std::nullopt;
  if (Eventually([&] { return !Running(); }, window)) return 0;
  return std::nullopt;
}

// A launched daemon counts as running while it is alive and still the
// launcher's child: an id taken over once the launcher reaped it is not it.
bool Daemon::Running() {
  if (!launched_) return process_ && process_->Running();
  return process_ && pid_ > 0 && Alive(pid_) && ParentPid(pid_) == process_->pid();
}

// Runs a second daemon on the same config beside the first; the scoped Process kills it if it is
// still running when the window ends, and status is then empty.
SecondStart StartBeside(const Daemon& d, std::chrono::milliseconds window) {
  World& w = World::Get();
  const std::string log = d.dir() + "/" + w.Unique("beside-") + ".log";
  SecondStart r;
  {
    Process p({DaemonBinary(), "-c", d.dir() + "/etc", "-l", LogLevel()}, log);
    r.status = p.Wait(window);
  }
  r.log = ReadFile(log);
  return r;
}

// Starts a new shared daemon when there is none or the last one has ended.
Daemon& SharedDaemon() {
  auto& slot = SharedSlot();
  if (!slot || !slot->Running()) {
    slot.reset();
    slot = std::make_unique<Daemon>();
  }
  return *slot;
}

// After SIGTERM and 30 s, reset runs the Daemon destructor, which escalates to SIGKILL if it is
// still running.
void StopSharedDaemon() {
  auto& slot = SharedSlot();
  if (!slot) return;
  if (slot->Running()) {
    slot->Signal(SIGTERM);
    slot->Wait(30s);
  }
  slot.reset();
}

// ---------------------------------------------------------------- HTTP

namespace {

// One request per connection with 30 s send and receive timeouts; the body is read until the
// server closes the connection, as the requests ask.
HttpResponse Exchange(const std::string& host, int port, const std::string& request) {
  HttpResponse r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  auto head_end = raw.find("\r\n\r\n");
  // A connect failure or a response without a complete header returns the default result.
  if (head_end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // The status code starts at offset 9: "HTTP/1.1 200" is exactly 12 characters and gives 200.
  if (line.size() < 12) return r;
  r.status = std::atoi(line.c_str() + 9);
  bool chunked = false;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    // Header names are lower-cased, so lookups use lower-case names.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
    r.headers.emplace(name, value);
  }
  std::string body = raw.substr(head_end + 4);
  // Each chunk is a hex length, CRLF, the data, CRLF; "5\r\nhello\r\n0\r\n\r\n" gives "hello", and
  // decoding stops at the zero-length chunk or at a truncated line.
  if (chunked) {
    std::string out;
    size_t p = 0;
    for (;;) {
      auto eol = body.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t len = std::strtoul(body.substr(p, eol - p).c_str(), nullptr, 16);
      if (len == 0) break;
      out += body.substr(eol + 2, len);
      p = eol + 2 + len + 2;
    }
    body = out;
  }
  r.body = std::move(body);
  return r;
}

}  // namespace

HttpResponse HttpGet(const std::string& host, int port, const std::string& path) {
  return Exchange(host, port,
                  "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n");
}

HttpResponse HttpPost(const std::string& host, int port, const std::string& path, const std::string& body) {
  return Exchange(host, port,
                  "POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
}

// Applies TCP_NODELAY to every open socket whose peer port is 8883, that is, to the connections of
// every Client alive in this process.
void DisableNagleTowardsBroker() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != 8883) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  closedir(d);
}

// ---------------------------------------------------------------- media, text

Probe FfProbe(const std::string& path) {
  // Reads "codec_type=video" style lines into streams in order and "duration=" into duration; a
  // failing ffprobe leaves ok false and its output in error.
  Probe p;
  auto r = Sh("ffprobe -v error -show_entries format=duration:stream=codec_type -of default=nw=1 " + Quote(path) +
              " 2>&1");
  if (r.code != 0) {
    p.error = r.out;
    return p;
  }
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("codec_type=", 0) == 0) p.streams.push_back(line.substr(11));
    if (line.rfind("duration=", 0) == 0) p.duration = std::atof(line.c_str() + 9);
  }
  p.ok = true;
  return p;
}

// Lower-case hex, two characters per byte, so an MD5 gives 32 characters.
std::string Md5Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool IsHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Fourteen digits, a dash, then 32 lower-case hex characters: 47 in all.
bool IsStreamId(const std::string& s) {
  if (s.size() != 14 + 1 + 32 || s[14] != '-') return false;
  for (int i = 0; i < 14; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return IsHex32(s.substr(15));
}

}  // namespace plomb::e2e

// ---------------------------------------------------------------- desktop

namespace plomb::e2e {

using nlohmann::json;

// The reading thread starts only when connected and subscribed to the device topic.
DesktopDevice::DesktopDevice(const std::string& id, bool push) : id_(id), push_(push), client_("e2e-desk-") {
  ready_ = client_.connected() && client_.Subscribe(topic());
  if (ready_) thread_ = std::thread([this] { Run(); });
}

// The thread is joined before the push is ended, so Run cannot start a new one afterwards.
DesktopDevice::~DesktopDevice() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  ffmpeg_.reset();
}

// Reads messages in arrival order by index; the 100 ms wait lets stop_ end the loop promptly.
void DesktopDevice::Run() {
  size_t next = 0;
  while (!stop_) {
    auto m = client_.At(next, 100ms);
    if (!m) continue;
    ++next;
    Command c;
    c.body = m->body;
    c.at = m->at;
    json j = json::parse(m->body, nullptr, false);
    if (!j.is_object()) {
      c.problem = "not a JSON object";
    } else {
      c.ts = j.value("ts", int64_t{0});
      c.action = j.value("action", std::string());
      c.rtmp_url = j.value("rtmpUrl", std::string());
      // The expected token is the MD5 of kSignSalt, the decimal ts and the topic, joined as text;
      // the whole body must then match byte for byte.
      std::string token = Md5Hex(std::string(kSignSalt) + std::to_string(c.ts) + m->topic);
      std::string want = "{\"primative\":\"remoteDesktopControl\",\"ts\":" + std::to_string(c.ts) +
                         ",\"ver\":3,\"token\":\"" + token + "\",\"action\":" + json(c.action).dump() +
                         ",\"rtmpUrl\":" + json(c.rtmp_url).dump() + "}";
      int64_t now = static_cast<int64_t>(std::time(nullptr));
      if (m->topic != topic()) c.problem = "sent on " + m->topic;
      else if (m->body != want) c.problem = "body differs from " + want;
      else if (c.ts < now - 10 || c.ts > now + 1) c.problem = "signing time " + std::to_string(c.ts) + " is not now";
      c.exact = c.problem.empty();
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A start starts one push at most, and only on a pushing device.
    if (push_ && c.exact && c.action == "start" && !ffmpeg_) {
      // A device only obeys commands whose signature holds.
      World& w = World::Get();
      ffmpeg_ = std::make_unique<Process>(
          std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                                   w.sample(), "-c", "copy", "-f", "flv", c.rtmp_url},
          w.dir() + "/device-" + id_ + ".log");
    } else if (c.exact && c.action == "stop") {
      ffmpeg_.reset();
    }
    commands_.push_back(std::move(c));
  }
}

std::vector<DesktopDevice::Command> DesktopDevice::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

// Returns the first recorded command with that action, or nothing after the window.
std::optional<DesktopDevice::Command> DesktopDevice::WaitForCommand(const std::string& action,
                                                                    std::chrono::milliseconds window) const {
  std::optional<Command> found;
  Eventually(
      [&] {
        for (const auto& c : Commands())
          if (c.action == action) {
            found = c;
            return true;
          }
        return false;
      },
      window);
  return found;
}

// A push nobody asked for; returns its wait status when it ends within the window, otherwise kills
// it and returns nothing.
std::optional<int> DesktopDevice::TryPush(const std::string& rtmp_url, std::chrono::milliseconds window) const {
  World& w = World::Get();
  Process push({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", w.sample(), "-c",
                "copy", "-f", "flv", rtmp_url},
               w.dir() + "/device-" + id_ + "-unasked.log");
  auto st = push.Wait(window);
  if (!st) push.Kill();
  return st;
}

bool DesktopDevice::Pushing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ffmpeg_ && ffmpeg_->Running();
}

}  // namespace plomb::e2e
