/*
 * Checks the signing helpers. Token is the MD5 hex of the salt, the decimal time and the topic
 * joined together. GetStringAt signs at a given second with the salt from the "mqtt.sign_salt"
 * setting, or the built-in default when the setting is absent. GetString signs at the current
 * second. Settings are reset around each test so that a set salt does not carry over.
 */
#include "adapter/sign/sign.h"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/settings/settings.h"

namespace plomb::adapter::sign {
namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SignTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::ResetForTest(); }
  void TearDown() override { settings::ResetForTest(); }
};

TEST_F(SignTest, TokenIsMd5OfSaltTimeAndTopic) {
  struct Case {
    std::string_view salt;
    int64_t ts;
    std::string_view topic;
    std::string_view token;
  } cases[] = {
      // Expected values computed with md5sum over salt + decimal ts + topic.
      {"abcdefghijklm", 1700000000, "/vantrel/pc/control/dev-42", "d69cccbbbbc495e94689d098ce87d2d3"},
      {"abcdefghijklm", 0, "/vantrel/pc/control/", "bd73536ce7bbb4a3d6157a730f9be59b"},
      {"plomb@vantrel", 1700000000, "/vantrel/pc/control/dev-42", "3ba8dcfee8ac739440038f6b94a15c3f"},
  };
  for (const auto& c : cases) {
    // The first and third cases differ only in the salt; the second uses time 0, which is written
    // as "0".
    EXPECT_EQ(Token(c.salt, c.ts, c.topic), c.token) << c.topic << " at " << c.ts;
  }
}

TEST_F(SignTest, DefaultSaltIsThirteenAsciiCharacters) {
  EXPECT_EQ(kDefaultSalt.size(), 13u);
  // Each byte lies strictly between space and DEL, so it is printable and not a space.
  for (char c : kDefaultSalt) EXPECT_TRUE(c > 0x20 && c < 0x7f);
}

TEST_F(SignTest, SaltComesFromSettingElseDefault) {
  // With no setting, the default salt gives the same token as the third Token case.
  Signature d = GetStringAt("/vantrel/pc/control/dev-42", 1700000000);
  EXPECT_EQ(d.sign_time, 1700000000);
  EXPECT_EQ(d.token, "3ba8dcfee8ac739440038f6b94a15c3f");

  settings::Set("mqtt.sign_salt", "abcdefghijklm");
  Signature s = GetStringAt("/vantrel/pc/control/dev-42", 1700000000);
  EXPECT_EQ(s.token, "d69cccbbbbc495e94689d098ce87d2d3");
}

// The sign time is bracketed by two clock reads, so the check holds even if a second boundary
// falls between them.
TEST_F(SignTest, GetStringSignsAtTheCurrentSecond) {
  int64_t before = NowUnix();
  Signature s = GetString("/vantrel/pc/control/x");
  int64_t after = NowUnix();
  EXPECT_GE(s.sign_time, before);
  EXPECT_LE(s.sign_time, after);
  EXPECT_EQ(s.token, Token(kDefaultSalt, s.sign_time, "/vantrel/pc/control/x"));
  EXPECT_EQ(s.token.size(), 32u);
}

}  // namespace
}  // namespace plomb::adapter::sign
