#pragma once
// Where the test servers started by scripts/servers.sh listen. Every value can
// be overridden by the environment variable named in the comment. When a
// server does not answer, a test skips, except when CI is set: then it fails.

#include <string>

namespace plomb::testing {

struct MysqlServer {      // PLOMB_TEST_MYSQL_{HOST,PORT,USER,PASSWORD,DATABASE}
  std::string host, user, password, database;
  int port;
};
struct PgsqlServer {      // PLOMB_TEST_PGSQL_{HOST,PORT,USER,PASSWORD,DATABASE}
  std::string host, user, password, database;
  int port;
};
struct MqttServer {       // PLOMB_TEST_MQTT_{HOST,PASSWORD}; the port is fixed at 8883
  std::string host, password;
  int port;
};

MysqlServer Mysql();
PgsqlServer Pgsql();
MqttServer Mqtt();

// True when the CI variable is set and not empty.
bool InCI();
// True when a TCP connect to host:port succeeds within timeout_ms.
bool TcpReachable(const std::string& host, int port, int timeout_ms = 1000);
// Used at the top of a test that needs a server: GTEST_SKIP outside CI,
// a failure inside CI.
#define PLOMB_REQUIRE_SERVER(reachable, what)                                   \
  do {                                                                         \
    if (!(reachable)) {                                                        \
      if (::plomb::testing::InCI()) FAIL() << what << " is not reachable";    \
      GTEST_SKIP() << what << " is not reachable";                            \
    }                                                                          \
  } while (0)

// A fresh scratch directory under TMPDIR, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of a file, empty when it cannot be read.
std::string ReadFileText(const std::string& path);

// Absolute path of the built plomb binary and of the source tree.
std::string BinaryDir();
std::string SourceDir();
// The built daemon: <build>/bin/plomb.
std::string PlombBinary();

}  // namespace plomb::testing
