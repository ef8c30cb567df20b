/*
 * Checks how MaxWorkerThreads picks its value. A non-empty MAX_WORKER_THREADS variable overrides
 * max_worker_threads in config.yaml, and 1024 is used when neither gives a positive number. Each
 * case writes a fresh config, loads it, sets or clears the variable, and resets settings
 * afterwards.
 */
#include "service/tools/worker_threads.h"

#include <stdlib.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/settings/settings.h"
#include "support/servers.h"

namespace plomb::service::tools {
namespace {

// An empty variable leaves the file's 64 in force. 0, -3 and non-numeric text all fall back to
// 1024.
TEST(MaxWorkerThreadsTest, ComesFromTheFileOrItsEnvironmentOverrideElseTheDefault) {
  struct Case {
    const char* file;  // nullptr: no such key
    const char* env;   // nullptr: unset
    int want;
  } cases[] = {
      {nullptr, nullptr, 1024}, {"64", nullptr, 64}, {"64", "32", 32}, {nullptr, "16", 16},
      {"64", "", 64},           {"0", nullptr, 1024}, {"-3", nullptr, 1024}, {"many", nullptr, 1024},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::ofstream(dir.path() + "/config.yaml")
        << "tmp_path: /x\n" << (c.file ? std::string("max_worker_threads: ") + c.file + "\n" : "");
    // LoadFile reads config.yaml from the given folder; a failed load stops the test.
    ASSERT_TRUE(settings::LoadFile(dir.path()));
    if (c.env) {
      ::setenv("MAX_WORKER_THREADS", c.env, 1);
    } else {
      ::unsetenv("MAX_WORKER_THREADS");
    }
    EXPECT_EQ(MaxWorkerThreads(), c.want) << (c.file ? c.file : "(none)") << " / " << (c.env ? c.env : "(unset)");
    ::unsetenv("MAX_WORKER_THREADS");
    // Clears the loaded settings so the next case loads its own file.
    settings::ResetForTest();
  }
}

}  // namespace
}  // namespace plomb::service::tools
