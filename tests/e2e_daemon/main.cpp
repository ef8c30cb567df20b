// The end-to-end tests run inside namespaces of their own: main enters them
// while the process is still single-threaded (unsharing the mount namespace
// needs that), before GoogleTest or any client library starts a thread.

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "e2e_daemon/world.h"

namespace {

class WorldEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (plomb::e2e::NamespacesReady()) plomb::e2e::World::Get().TearDown();
  }
};

// Every test ends with no child of its daemons alive. The check runs as the
// test ends, before its result is reported, so a leftover fails that test.
class LeftoverCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { plomb::e2e::ForgetTestDaemons(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!plomb::e2e::NamespacesReady()) return;
    std::string left = plomb::e2e::LeftoversOfTestDaemons();
    EXPECT_EQ(left, "") << "processes of this test's daemons outlived it";
  }
};

bool ListingOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Test discovery only lists the cases: no namespaces, no servers.
  if (!ListingOnly(argc, argv)) {
    std::string why;
    if (!plomb::e2e::EnterNamespaces(&why)) std::fprintf(stderr, "e2e: %s\n", why.c_str());
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WorldEnvironment);
  // Appended after the result printer: the end of a test reaches listeners
  // in reverse order, so this one runs first.
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverCheck);
  return RUN_ALL_TESTS();
}
