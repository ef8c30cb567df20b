#pragma once
// A throw-away database on one of the test servers: created with a unique
// name for one fixture and dropped afterwards, so tests run in parallel.

#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "db/db.h"
#include "platform/sql/sql.h"
#include "support/servers.h"

namespace plomb::testing {

inline std::string UniqueName(const char* prefix) {
  std::random_device rd;
  std::mt19937_64 g(rd() ^ (static_cast<uint64_t>(::getpid()) << 20));
  static const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s = prefix;
  for (int i = 0; i < 12; ++i) s.push_back(digits[g() % 36]);
  return s;
}

inline bool ServerReachable(sql::Backend b) {
  if (b == sql::Backend::kMysql) return TcpReachable(Mysql().host, Mysql().port);
  return TcpReachable(Pgsql().host, Pgsql().port);
}

inline const char* BackendName(sql::Backend b) { return b == sql::Backend::kMysql ? "mysql" : "kingbase"; }

// Settings that reach the scratch database over TCP (the socket is pointed
// at a path that does not exist, whatever the host runs).
inline sql::ConnectParams AdminParams(sql::Backend b, const std::string& database) {
  sql::ConnectParams p;
  p.backend = b;
  if (b == sql::Backend::kMysql) {
    auto s = Mysql();
    p.host = s.host, p.port = s.port, p.user = s.user, p.password = s.password;
    p.database = database.empty() ? s.database : database;
  } else {
    auto s = Pgsql();
    p.host = s.host, p.port = s.port, p.user = s.user, p.password = s.password;
    p.database = database.empty() ? s.database : database;
  }
  return p;
}

class ScratchDatabase {
 public:
  explicit ScratchDatabase(sql::Backend b) : backend_(b), name_(UniqueName("plomb_t_")) {
    auto c = sql::Connect(AdminParams(b, ""));
    if (!c) {
      error_ = c.error().What();
      return;
    }
    auto st = (*c)->ExecScript("CREATE DATABASE " + name_);
    if (!st) {
      error_ = st.error().What();
      return;
    }
    created_ = true;
  }
  ~ScratchDatabase() {
    if (!created_) return;
    auto c = sql::Connect(AdminParams(backend_, ""));
    if (!c) return;
    (void)(*c)->ExecScript(backend_ == sql::Backend::kMysql ? "DROP DATABASE IF EXISTS " + name_
                                                            : "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  bool created() const { return created_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  sql::Backend backend() const { return backend_; }
  sql::ConnectParams Params() const { return AdminParams(backend_, name_); }

  db::DatabaseConfig Config() const {
    auto p = Params();
    db::DatabaseConfig c;
    c.Host = p.host;
    c.Port = p.port;
    c.Driver = BackendName(backend_);
    c.DBName = name_;
    c.User = p.user;
    c.Password = p.password;
    c.MaxOpenConn = 4;
    c.Socket = "/nonexistent/plomb-test.sock";
    return c;
  }

 private:
  sql::Backend backend_;
  std::string name_;
  bool created_ = false;
  std::string error_;
};

}  // namespace plomb::testing

// Skips (or fails in CI) when the server is down; fails when it is up but the
// scratch database cannot be made.
#define PLOMB_REQUIRE_SCRATCH(db)                                                        \
  do {                                                                                   \
    PLOMB_REQUIRE_SERVER(::plomb::testing::ServerReachable((db).backend()),              \
                         ::plomb::testing::BackendName((db).backend()));                 \
    ASSERT_TRUE((db).created()) << (db).error();                                         \
  } while (0)
