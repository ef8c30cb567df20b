/*
 * Support for the MQTT tests. LogCapture hooks the log and copies every line into one process-wide
 * list, which it clears on construction, and it removes the hook on destruction, so only one
 * capture should be active at a time. Eventually polls a condition every 10 ms until a deadline.
 * RunInFreshProcess re-runs the current test in a child process. Watcher is a Paho client that
 * queues incoming messages for Next and NextOn, and PrivateBroker runs mosquitto on a free
 * loopback port behind a password file.
 */
#include "helpers.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace plomb::adapter::mqtt::testhelp {

namespace {
// The hook may be called from any logging thread, so g_mu guards g_lines.
std::mutex g_mu;
std::vector<std::string> g_lines;

void Hook(log::Level, std::string_view line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.emplace_back(line);
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. The socket is
// closed so that mosquitto can bind the port later.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}
}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.clear();
  }
  log::SetTestHook(&Hook);
}

LogCapture::~LogCapture() { log::SetTestHook(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_lines;
}

size_t LogCapture::Count(const std::string& text) const {
  size_t n = 0;
  // Counts lines that contain the text, not occurrences: a line containing it twice adds 1.
  for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
  return n;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Count(text) > 0; }, timeout);
}

// The condition is checked before the deadline, so a zero timeout still gives one check, and a
// condition that turns true right at the deadline still passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Unique(const std::string& prefix) {
  static std::atomic<int> n{0};
  std::random_device rd;
  // The pid separates processes, the random part separates runs that reuse a pid, and the counter
  // separates calls within one process.
  return prefix + std::to_string(getpid()) + "-" + std::to_string(rd() % 1000000) + "-" + std::to_string(n++);
}

bool RunInFreshProcess() {
  // The flag is set only in the child, which then returns false so its caller runs the test body.
  if (const char* e = std::getenv("PLOMB_MQTT_FRESH_PROCESS"); e != nullptr && *e != '\0') return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("PLOMB_MQTT_FRESH_PROCESS=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execle("/proc/self/exe", "adapter_mqtt_tests", filter.c_str(), static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  int status = 0;
  EXPECT_GT(pid, 0);
  if (pid > 0) waitpid(pid, &status, 0);
  // A failure inside the child appears as one failure of the parent's test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed in its fresh process";
  return true;
}

Watcher::Watcher(const std::string& host, int port, const std::string& password) {
  c_ = std::make_unique<::mqtt::async_client>("tcp://" + host + ":" + std::to_string(port), Unique("watcher-"));
  // Consuming starts before connect, so no message arriving right after the connection is lost to
  // Next.
  c_->start_consuming();
  ::mqtt::connect_options o;
  o.set_clean_session(true);
  o.set_user_name("web");
  o.set_password(password);
  o.set_connect_timeout(5);
  try {
    // A failed connect is swallowed. Subscribe and Publish then report false, and Next times out.
    c_->connect(o)->wait_for(std::chrono::seconds(5));
  } catch (const std::exception&) {
  }
}

Watcher::~Watcher() {
  try {
    if (c_->is_connected()) c_->disconnect()->wait_for(std::chrono::seconds(2));
  } catch (const std::exception&) {
  }
}

bool Watcher::Subscribe(const std::string& filter) {
  try {
    return c_->subscribe(filter, 1)->wait_for(std::chrono::seconds(5));
  } catch (const std::exception&) {
    return false;
  }
}

bool Watcher::Publish(const std::string& topic, const std::string& body, bool retained) {
  try {
    return c_->publish(topic, body.data(), body.size(), 1, retained)->wait_for(std::chrono::seconds(5));
  } catch (const std::exception&) {
    return false;
  }
}

::mqtt::const_message_ptr Watcher::Next(std::chrono::milliseconds timeout) {
  ::mqtt::const_message_ptr m;
  // Returns nullptr on timeout.
  if (!c_->try_consume_message_for(&m, timeout)) return nullptr;
  return m;
}

::mqtt::const_message_ptr Watcher::NextOn(const std::string& topic, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is recomputed each pass, so the whole call stays within timeout even when
    // messages on other topics keep arriving.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto m = Next(left);
    if (m && m->get_topic() == topic) return m;
  }
}

PrivateBroker::PrivateBroker(std::string password) : password_(std::move(password)) {
  port_ = FreePort();
  std::string passwd = dir_.path() + "/passwd";
  std::string cmd = "mosquitto_passwd -b -c '" + passwd + "' web '" + password_ + "' >/dev/null 2>&1";
  // A port of 0 marks a failed password file, and Start refuses to run in that case.
  if (std::system(cmd.c_str()) != 0) port_ = 0;
  std::ofstream conf(dir_.path() + "/mosquitto.conf");
  conf << "user root\npersistence false\nlog_dest file " << dir_.path() << "/mosquitto.log\n"
       << "listener " << port_ << " 127.0.0.1\nallow_anonymous false\npassword_file " << passwd << "\n";
}

PrivateBroker::~PrivateBroker() { Stop(); }

bool PrivateBroker::Start() {
  if (port_ == 0) return false;
  std::string conf = dir_.path() + "/mosquitto.conf";
  pid_t pid = fork();
  if (pid == 0) {
    execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return false;
  pid_ = pid;
  // Succeeds only once the port accepts TCP connections, within 10 s.
  return Eventually([&] { return plomb::testing::TcpReachable("127.0.0.1", port_, 200); },
                    std::chrono::seconds(10));
}

void PrivateBroker::Stop() {
  // Stop does nothing when no broker is running, so an explicit Stop followed by the destructor is
  // harmless.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace plomb::adapter::mqtt::testhelp
