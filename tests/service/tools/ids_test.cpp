/*
 * Checks that UUID() yields random version-4 identifiers written as 32 lower-case hex digits, and
 * that StreamID() puts a 14-digit local-time stamp and a hyphen in front of one. AllOf and
 * IsUuidText judge only the shape of the text. LocalStamp rebuilds the stamp for a given second,
 * so the test can compare against clock readings taken before and after the call.
 */
#include "service/tools/ids.h"

#include <ctime>
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace plomb::service::tools {
namespace {

bool AllOf(const std::string& s, const char* set) { return s.find_first_not_of(set) == std::string::npos; }

// 32 lower-case hex digits, version nibble 4, RFC 4122 variant.
bool IsUuidText(const std::string& id) {
  // With no hyphens, index 12 holds the version nibble and index 16 the variant nibble. A variant
  // digit of 8, 9, a or b means its top two bits are 10.
  return id.size() == 32 && AllOf(id, "0123456789abcdef") && id[12] == '4' &&
         std::string("89ab").find(id[16]) != std::string::npos;
}

TEST(UUIDTest, IsAVersion4UuidIn32LowerCaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = UUID();
    ASSERT_TRUE(IsUuidText(id)) << id;
    seen.insert(id);
  }
  // Any repeat among the 1000 draws would leave fewer than 1000 entries in the set, so the size
  // checks uniqueness.
  EXPECT_EQ(seen.size(), 1000u);
}

std::string LocalStamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  // strftime returns how many characters it wrote (14 for this format), so the string holds
  // exactly the stamp and none of the uninitialised tail of buf.
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local));
}

TEST(StreamIDTest, IsLocalTimeThenHyphenThenUUID) {
  std::time_t before = std::time(nullptr);
  std::string id = StreamID();
  std::time_t after = std::time(nullptr);
  // 14 stamp digits + 1 hyphen + 32 UUID digits = 47.
  ASSERT_EQ(id.size(), 47u);
  EXPECT_TRUE(AllOf(id.substr(0, 14), "0123456789")) << id;
  EXPECT_EQ(id[14], '-') << id;
  EXPECT_TRUE(IsUuidText(id.substr(15))) << id;
  std::string stamp = id.substr(0, 14);
  // The call may cross a second boundary, so a stamp matching either the second before or the
  // second after is accepted.
  EXPECT_TRUE(stamp == LocalStamp(before) || stamp == LocalStamp(after)) << id;
}

TEST(StreamIDTest, IdsOfOneSecondShareTheirPrefixAndDifferInTheRandomPart) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string a = StreamID();
    std::string b = StreamID();
    // Two ids from different seconds prove nothing about the shared prefix, so the pair is
    // retried, up to 5 times.
    if (a.substr(0, 14) != b.substr(0, 14)) continue;  // a second ended in between
    EXPECT_EQ(a.substr(0, 15), b.substr(0, 15));
    EXPECT_NE(a, b);
    return;
  }
  FAIL() << "never made two ids within one second";
}

}  // namespace
}  // namespace plomb::service::tools
