#pragma once
// A migrator over a scratch database: the dialect initialised from the
// server, a handle whose statements are recorded, and an admin connection
// for reading the catalogue the way a person would.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/scratch_db.h"
#include "platform/orm/handle.h"
#include "platform/orm/migrator.h"
#include "platform/sql/db.h"

namespace plomb::testing {

template <typename DialectT>
class MigratorFixture : public ::testing::Test {
 protected:
  explicit MigratorFixture(sql::Backend b, int max_open = 4) : db_(b), max_open_(max_open) {}

  void SetUp() override {
    PLOMB_REQUIRE_SCRATCH(db_);
    dialect_ = std::make_shared<DialectT>();
    pool_ = std::make_unique<sql::DB>(db_.Params(), dialect_, max_open_);
    pool_->SetLogMode(sql::LogMode::kSilent);
    auto admin = sql::Connect(db_.Params());
    ASSERT_TRUE(admin) << admin.error().What();
    admin_ = std::move(*admin);
    version_ = admin_->ServerVersion();
    handle_ = std::make_unique<orm::Handle>(*pool_, dialect_);
    handle_->SetRecorder([this](const std::string& s, const std::vector<sql::Value>&) {
      std::lock_guard lk(mu_);
      log_.push_back(s);
    });
  }

  std::unique_ptr<orm::Migrator> M() const { return handle_->Migrator(); }

  // Recorded statements since the last call; reads (SELECT) left out when asked.
  std::vector<std::string> Take(bool changes_only = true) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& s : log_)
      if (!changes_only || !(s.starts_with("SELECT") || s.starts_with("\nSELECT"))) out.push_back(s);
    log_.clear();
    return out;
  }

  // Every row of a query on the admin connection, NULL as "<null>".
  std::vector<std::vector<std::string>> Rows(const std::string& q) {
    auto r = admin_->Query(q, {}, sql::Cache::kNo);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().What());
    std::vector<std::vector<std::string>> out;
    if (!r) return out;
    for (const auto& row : r->rows) {
      std::vector<std::string> cols;
      for (size_t i = 0; i < row.size(); ++i) cols.push_back(row.IsNull(i) ? "<null>" : row.Text(i));
      out.push_back(std::move(cols));
    }
    return out;
  }
  std::string One(const std::string& q) {
    auto rows = Rows(q);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  void Run(const std::string& script) {
    auto st = admin_->ExecScript(script);
    ASSERT_TRUE(st) << script << ": " << st.error().What();
  }

  ScratchDatabase db_;
  int max_open_;
  std::shared_ptr<DialectT> dialect_;
  std::unique_ptr<sql::DB> pool_;
  std::unique_ptr<sql::Conn> admin_;
  std::string version_;
  std::unique_ptr<orm::Handle> handle_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace plomb::testing
