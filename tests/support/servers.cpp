/*
 * Resolves where the test servers listen, taking each setting from the environment with a built-in
 * fallback, and offers small helpers for tests: a CI check, a bounded TCP probe, a scratch
 * directory, file reading and build paths.
 */
#include "support/servers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace plomb::testing {
namespace {

// A variable set to the empty string counts as unset and falls back too.
std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

}  // namespace

MysqlServer Mysql() {
  // The port override is parsed with std::stoi, which throws on text that is not a number.
  return {Env("PLOMB_TEST_MYSQL_HOST", "127.0.0.1"), Env("PLOMB_TEST_MYSQL_USER", "plomb"),
          Env("PLOMB_TEST_MYSQL_PASSWORD", "plomb-test"), Env("PLOMB_TEST_MYSQL_DATABASE", "plomb_test"),
          std::stoi(Env("PLOMB_TEST_MYSQL_PORT", "13306"))};
}

PgsqlServer Pgsql() {
  return {Env("PLOMB_TEST_PGSQL_HOST", "127.0.0.1"), Env("PLOMB_TEST_PGSQL_USER", "plomb"),
          Env("PLOMB_TEST_PGSQL_PASSWORD", "plomb-test"), Env("PLOMB_TEST_PGSQL_DATABASE", "plomb_test"),
          std::stoi(Env("PLOMB_TEST_PGSQL_PORT", "15432"))};
}

MqttServer Mqtt() {
  return {Env("PLOMB_TEST_MQTT_HOST", "127.0.0.1"), Env("PLOMB_TEST_MQTT_PASSWORD", "plomb-test"), 8883};
}

bool InCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && *v != '\0';
}

bool TcpReachable(const std::string& host, int port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A host that does not resolve is reported as unreachable; otherwise each resolved address is
  // tried in turn until one connects.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* a = res; a != nullptr && !ok; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll bounds the wait by timeout_ms.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // A timeout or poll failure leaves ok false; once the socket is writable, SO_ERROR tells
      // whether the connection was made or refused.
      if (poll(&p, 1, timeout_ms) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "plomb-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable string.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string BinaryDir() { return Env("PLOMB_BINARY_DIR", PLOMB_TEST_BINARY_DIR); }
std::string SourceDir() { return Env("PLOMB_SOURCE_DIR", PLOMB_TEST_SOURCE_DIR); }
std::string PlombBinary() { return BinaryDir() + "/bin/plomb"; }

}  // namespace plomb::testing
