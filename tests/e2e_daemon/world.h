#pragma once
// End-to-end harness of the real plomb daemon.
//
// The whole test process lives in private mount and network namespaces
// (entered by main before any thread exists): /run is a private tmpfs, so the
// fixed pid file /var/run/plomb.pid is ours alone; the loopback is private,
// so the daemon's fixed ports (19090, 8883 of its broker, the RTMP port) never
// meet another test; and a dummy interface holding kHostAddress carries the
// default route, so the addresses the daemon hands out (playlist URLs, the
// desktop relay URL) are ours and stay on this machine.
//
// The World, set up once per process on first use, holds a private mosquitto
// on 127.0.0.1:8883 (user "web"), a fresh MariaDB database reached through the
// shared server's Unix socket, and a short generated H.264/AAC sample that the
// feeders loop in real time.

#include <sys/types.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

namespace plomb::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The address of the dummy interface that holds the default route.
inline constexpr const char* kHostAddress = "10.77.0.1";
inline constexpr int kHttpPort = 19090;
inline constexpr int kRtmpPort = 19350;
// Signing salt the daemon is configured with (13 characters, like the
// deployed one); the scripted device checks tokens with it.
inline constexpr const char* kSignSalt = "e2e-salt-2026";
// The reply base our requests carry.
inline constexpr const char* kReplyBase = "/e2eapp/res/";

// Called by main before any thread exists. False (with the reason) when the
// namespaces cannot be made; tests then skip, or fail under CI.
bool EnterNamespaces(std::string* why);
bool NamespacesReady();
const std::string& NamespaceError();

// Polls cond every `every` until it holds or the window closes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds window,
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// Runs a shell command to its end; its exit code and standard output.
struct CommandResult {
  int code = -1;
  std::string out;
};
CommandResult Sh(const std::string& command);
// A process's arguments joined by blanks ("" once it is gone).
std::string Cmdline(int64_t pid);
// A live process (not a zombie waiting for its parent).
bool Alive(int64_t pid);
// Live ffmpeg processes whose arguments name something under dir.
std::vector<pid_t> FfmpegsUnder(const std::string& dir);
// Children of an ended daemon are handed to the harness: reaps those that
// ended.
void ReapOrphans();
// The parent of a process, 0 once it is gone.
pid_t ParentPid(int64_t pid);

// A program that runs its arguments as its child under a subreaper of its
// own and stays until it is killed (tests/e2e_daemon/subreaper): a launcher
// that takes over what the daemon leaves, as a service manager does.
std::string SubreaperProgram();

// A child process started by the harness (argv[0] searched on PATH); its
// output goes to `log`. The destructor kills it (SIGKILL) and reaps it.
class Process {
 public:
  // env: NAME=value entries set for the program on top of ours.
  Process(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // The wait status once it ended within the window.
  std::optional<int> Wait(std::chrono::milliseconds window);
  void Kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Process-wide fixtures; Get() sets them up on first use.
class World {
 public:
  static World& Get();
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  const std::string& sample() const { return sample_; }
  const std::string& database() const { return database_; }
  const std::string& broker_password() const { return broker_password_; }
  // A UDP port no other feeder of this process uses.
  int NextUdpPort();
  // A unique token for ids and names.
  std::string Unique(const std::string& prefix);
  // A SQL statement against this run's database (root over the socket);
  // the tab-separated rows.
  CommandResult Sql(const std::string& statement);
  // Ends everything started here (called once at exit).
  void TearDown();

 private:
  World() = default;
  void SetUp();
  bool ok_ = false;
  std::string error_, dir_, sample_, database_, broker_password_;
  std::unique_ptr<Process> broker_;
  int next_port_ = 23000;
  int unique_ = 0;
  std::mutex mu_;
};

// Loops the sample in real time as MPEG-TS to udp://127.0.0.1:<port>.
class Feeder {
 public:
  Feeder();
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::unique_ptr<Process> ffmpeg_;
};

// A client of the test broker, user "web". Every message on its
// subscriptions is kept; waits look for a topic among them.
class Client {
 public:
  explicit Client(const std::string& name);
  ~Client();
  bool connected() const;
  bool Subscribe(const std::string& filter);
  bool Publish(const std::string& topic, const std::string& body, bool retained = false);

  struct Message {
    std::string topic, body;
    bool retained = false;
    Clock::time_point at;
  };
  // The first kept message (from index `from` on) whose topic equals `topic`
  // and for which `pred` holds; nullopt when none came within the window.
  std::optional<Message> WaitFor(const std::string& topic, std::chrono::milliseconds window,
                                 const std::function<bool(const Message&)>& pred = nullptr, size_t from = 0);
  // The i-th kept message, waiting for it up to the window.
  std::optional<Message> At(size_t i, std::chrono::milliseconds window);
  // Every kept message whose topic starts with the prefix.
  std::vector<Message> Received(const std::string& prefix) const;
  size_t Count() const;

 private:
  std::unique_ptr<mqtt::async_client> c_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

// The request side of the daemon's MQTT front.
class Requester {
 public:
  Requester();
  bool ready() const { return ready_; }
  Client& client() { return client_; }

  // Publishes on "/plomb/input/<new id>/<primitive>" (or, with
  // primitive_in_body, on "/plomb/input/<new id>" with "primative" in the
  // body). `fields` is the JSON members after "res", without braces. Returns
  // the request id.
  std::string Send(const std::string& primitive, const std::string& fields, bool primitive_in_body = false);
  // The reply to request `id`: "/e2eapp/res/<id>/<reply primitive>".
  std::optional<std::string> Reply(const std::string& id, const std::string& reply_primitive,
                                   std::chrono::milliseconds window = 15s);
  // Send then Reply.
  std::optional<std::string> Call(const std::string& primitive, const std::string& fields,
                                  std::chrono::milliseconds window = 15s, bool primitive_in_body = false);
  // Every reply of request `id` received so far.
  std::vector<Client::Message> RepliesOf(const std::string& id) const;

 private:
  Client client_;
  bool ready_ = false;
};

// A scripted desktop computer: it listens on "/vantrel/pc/control/<id>",
// checks each command's signature and, when `push` is set, answers "start"
// by publishing the sample to the rtmpUrl it was sent, and "stop" by ending
// that publish.
class DesktopDevice {
 public:
  DesktopDevice(const std::string& id, bool push);
  ~DesktopDevice();
  const std::string& id() const { return id_; }
  std::string topic() const { return "/vantrel/pc/control/" + id_; }
  bool ready() const { return ready_; }

  struct Command {
    std::string body, action, rtmp_url;
    int64_t ts = 0;
    bool exact = false;      // the body is byte for byte what a signed command must be
    std::string problem;     // why not, when not
    Clock::time_point at;
  };
  std::vector<Command> Commands() const;
  // The first command with that action within the window.
  std::optional<Command> WaitForCommand(const std::string& action, std::chrono::milliseconds window) const;
  bool Pushing() const;
  // Pushes once more to the relay URL, unasked: the wait status of the
  // pusher when the server ended it within the window, nullopt when it was
  // still pushing (it is ended then).
  std::optional<int> TryPush(const std::string& rtmp_url, std::chrono::milliseconds window) const;

 private:
  void Run();
  std::string id_;
  bool push_;
  bool ready_ = false;
  Client client_;
  mutable std::mutex mu_;
  std::vector<Command> commands_;
  std::unique_ptr<Process> ffmpeg_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The daemon under test.
struct DaemonConfig {
  bool debug = true;
  bool save_tmp = false;
  std::string db_type = "mysql";  // or "kingbase" (needs kingbase_port)
  int kingbase_port = 0;
  std::string database;  // empty: the World's
  std::string dir;       // empty: a new one; else an earlier daemon's (same trees, a restart)
  std::string path_first;  // a folder searched before PATH for the programs the daemon runs
  std::vector<std::string> env;  // NAME=value entries for the daemon (settings overrides)
  // Put before the daemon's own arguments: a program that starts it and stays
  // as its parent (SubreaperProgram()). Empty: the harness is its parent.
  std::vector<std::string> launcher;
};

class Daemon {
 public:
  explicit Daemon(const DaemonConfig& config = {});
  ~Daemon();  // SIGTERM when still running (SIGKILL when it does not end); ends the launcher
  // Started, pid file written and its presence announced on the broker.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // The daemon's own process id (the one in its pid file).
  pid_t pid() const { return pid_; }
  // Its launcher's, -1 when it runs without one.
  pid_t launcher_pid() const { return launched_ && process_ ? process_->pid() : -1; }
  const std::string& dir() const { return dir_; }
  std::string tmp_path() const { return dir_ + "/tmp"; }
  std::string record_path() const { return dir_ + "/records"; }
  // Standard output and error of the daemon so far.
  std::string Log() const;
  bool LogContains(const std::string& text) const;
  bool WaitForLog(const std::string& text, std::chrono::milliseconds window) const;
  void Signal(int sig);
  // Under a launcher the daemon is the launcher's child, not ours: its wait
  // status cannot be read here, and the answer is 0 once it has ended.
  std::optional<int> Wait(std::chrono::milliseconds window);
  bool Running();

 private:
  std::string dir_, error_;
  std::unique_ptr<Process> process_;  // the daemon, or its launcher
  bool launched_ = false;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Starts the daemon once more with the settings of `d`, beside it (a service
// manager or an operator starting it twice), and waits up to the window for
// it to end. Its wait status (nullopt when it still ran, it is then killed)
// and its output.
struct SecondStart {
  std::optional<int> status;
  std::string log;
};
SecondStart StartBeside(const Daemon& d, std::chrono::milliseconds window);

// The daemon shared by the tests of this process, started on first use.
Daemon& SharedDaemon();
// Stops it (SIGTERM) so that a test can run a daemon of its own.
void StopSharedDaemon();

// No ffmpeg child of a daemon may outlive the test that made it. These wait
// (up to 10 s) until no process naming a daemon's tmp_path or record_path is
// alive and return the leftovers, one "pid <n>: <command line>" a line, or an
// empty text. A daemon still running (the shared one between tests) is left
// out: its children are its own business until it stops.
//
// Forgets the daemons started so far; called as each test starts.
void ForgetTestDaemons();
// The daemons started since then.
std::string LeftoversOfTestDaemons();
// Every daemon of this process.
std::string LeftoversOfAllDaemons();

// The retained presence report in the form the daemon writes it.
std::string PresenceBody(const std::string& state);
inline constexpr const char* kPresenceTopic = "/app/vantrel/state/AppStateReport";

// A minimal HTTP/1.1 exchange with Connection: close.
struct HttpResponse {
  int status = 0;  // 0: no answer
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
};
HttpResponse HttpGet(const std::string& host, int port, const std::string& path);
HttpResponse HttpPost(const std::string& host, int port, const std::string& path, const std::string& body);

// ffprobe of a media file: duration in seconds and the codec types found.
struct Probe {
  bool ok = false;
  double duration = 0;
  std::vector<std::string> streams;  // "video", "audio"
  std::string error;
};
Probe FfProbe(const std::string& path);

// Turns Nagle's algorithm off on this process's sockets connected to the
// test broker (Paho offers no hook; small QoS 1 exchanges otherwise wait on
// delayed acknowledgements).
void DisableNagleTowardsBroker();

// Lower-case MD5 hex of a text.
std::string Md5Hex(const std::string& text);

// Test helpers over JSON reply bodies.
bool IsHex32(const std::string& s);
bool IsStreamId(const std::string& s);  // 14 digits, "-", 32 lower-case hex

}  // namespace plomb::e2e

// Skips the test (fails it under CI) when the world could not be made.
#define E2E_REQUIRE_WORLD()                                                                   \
  do {                                                                                        \
    if (!::plomb::e2e::NamespacesReady()) {                                                   \
      if (::plomb::e2e::InCIEnv()) FAIL() << "namespaces: " << ::plomb::e2e::NamespaceError(); \
      GTEST_SKIP() << "namespaces: " << ::plomb::e2e::NamespaceError();                       \
    }                                                                                         \
    if (!::plomb::e2e::World::Get().ok()) {                                                   \
      if (::plomb::e2e::InCIEnv()) FAIL() << ::plomb::e2e::World::Get().error();              \
      GTEST_SKIP() << ::plomb::e2e::World::Get().error();                                     \
    }                                                                                         \
  } while (0)

namespace plomb::e2e {
bool InCIEnv();
}
