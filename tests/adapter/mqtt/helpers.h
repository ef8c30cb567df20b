#pragma once
// Helpers of the client manager's tests: log capture, a plain watcher client
// and a private mosquitto that a test may stop and start again.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "platform/log/log.h"
#include "support/servers.h"

namespace plomb::adapter::mqtt::testhelp {

// Every log line of the process while a LogCapture lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // Waits until a line contains the text; false after the timeout.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const;
  size_t Count(const std::string& text) const;
};

// Polls cond every 10 ms until it holds or the timeout passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// A unique text for topics and client ids of one test.
std::string Unique(const std::string& prefix);

// Runs the current test again in a fresh process of this binary (a process
// that has no other clients, whose publishers would drain the shared queue)
// and checks that it passed. True in the parent, which should then return;
// false in the fresh process, which runs the test body.
bool RunInFreshProcess();

// A plain Paho client: the other side of the broker in a test.
class Watcher {
 public:
  Watcher(const std::string& host, int port, const std::string& password);
  ~Watcher();
  bool Subscribe(const std::string& filter);
  bool Publish(const std::string& topic, const std::string& body, bool retained = false);
  // The next received message, or nullptr after the timeout.
  ::mqtt::const_message_ptr Next(std::chrono::milliseconds timeout);
  // The next message on exactly this topic (others are skipped).
  ::mqtt::const_message_ptr NextOn(const std::string& topic, std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<::mqtt::async_client> c_;
};

// A mosquitto of the test's own on a free loopback port, user "web".
class PrivateBroker {
 public:
  explicit PrivateBroker(std::string password);
  ~PrivateBroker();
  bool Start();
  void Stop();
  int port() const { return port_; }
  const std::string& password() const { return password_; }

 private:
  plomb::testing::TempDir dir_;
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace plomb::adapter::mqtt::testhelp
