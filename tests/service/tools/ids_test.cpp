#include "service/tools/ids.h"

#include <ctime>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace plomb::service::tools {
namespace {

TEST(UUIDTest, IsAVersion4UuidIn32LowerCaseHexDigits) {
  std::regex shape("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = UUID();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

std::string LocalStamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local));
}

TEST(StreamIDTest, IsLocalTimeThenHyphenThenUUID) {
  std::time_t before = std::time(nullptr);
  std::string id = StreamID();
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(id.size(), 47u);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{14}-[0-9a-f]{32}"))) << id;
  std::string stamp = id.substr(0, 14);
  EXPECT_TRUE(stamp == LocalStamp(before) || stamp == LocalStamp(after)) << id;
}

TEST(StreamIDTest, IdsOfOneSecondShareTheirPrefixAndDifferInTheRandomPart) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string a = StreamID();
    std::string b = StreamID();
    if (a.substr(0, 14) != b.substr(0, 14)) continue;  // a second ended in between
    EXPECT_EQ(a.substr(0, 15), b.substr(0, 15));
    EXPECT_NE(a, b);
    return;
  }
  FAIL() << "never made two ids within one second";
}

}  // namespace
}  // namespace plomb::service::tools
