/*
 * Checks the string and format helpers against tables of inputs and expected outputs: the return
 * code values, Split and its general form genSplit, explode, Md5 and CheckIPFormat.
 */
#include "adapter/utils/utils.h"

#include <gtest/gtest.h>

namespace {

using namespace plomb::adapter;
using Parts = std::vector<std::string>;

TEST(RetCode, Values) {
  EXPECT_EQ(kRetSuccess, 0);
  EXPECT_EQ(kRetFailure, -1);
  EXPECT_EQ(kRetBadInput, -2);
}

// Every separator cuts, so leading, trailing and doubled separators give empty parts, and an empty
// string gives one empty part. Matches do not overlap: "aaa" split by "aa" cuts once, at the
// start. An empty separator splits into UTF-8 characters, and when the string is empty as well
// there are no parts.
TEST(Split, CutsAtEverySeparator) {
  struct Case {
    std::string s, sep;
    Parts want;
  } cases[] = {
      {"/plomb/input/abc/PullVideoReq", "/", {"", "plomb", "input", "abc", "PullVideoReq"}},
      {"a//b", "/", {"a", "", "b"}},
      {"", "/", {""}},
      {"/", "/", {"", ""}},
      {"abc", "/", {"abc"}},
      {"a::b::", "::", {"a", "b", ""}},
      {"aaa", "aa", {"", "a"}},
      {"h\xC3\xA9!", "", {"h", "\xC3\xA9", "!"}},
      {"", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s;
}

// keep is how many bytes of the separator stay at the end of each part, capped at the separator's
// length, so 5 on "/" keeps one byte. n limits the parts: 0 gives none, a positive n gives at most
// n with the unsplit rest in the last part, and -1 means no limit.
TEST(GenSplit, LimitAndKeptSeparatorBytes) {
  struct Case {
    std::string s, sep;
    std::size_t keep;
    int n;
    Parts want;
  } cases[] = {
      {"a/b/c", "/", 0, 2, {"a", "b/c"}},
      {"a/b/c", "/", 0, 0, {}},
      {"a/b/c", "/", 0, 1, {"a/b/c"}},
      {"a/b/c", "/", 0, 10, {"a", "b", "c"}},
      {"a/b/c", "/", 1, -1, {"a/", "b/", "c"}},
      {"a::b", "::", 1, -1, {"a:", "b"}},
      {"a/b", "/", 5, -1, {"a/", "b"}},
      {"abc", "", 0, 2, {"a", "bc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(genSplit(c.s, c.sep, c.keep, c.n), c.want) << c.s << " n=" << c.n;
}

// explode gives one UTF-8 character per part, and n caps the parts as in genSplit. An invalid byte
// becomes its own part holding the replacement character's bytes, but a last part is the rest of
// the string as it stands.
TEST(Explode, OneCharacterPerPartAndInvalidBytesReplaced) {
  struct Case {
    std::string s;
    int n;
    Parts want;
  } cases[] = {
      {"abc", -1, {"a", "b", "c"}},
      {"abc", 2, {"a", "bc"}},
      {"abc", 3, {"a", "b", "c"}},
      {"abc", 9, {"a", "b", "c"}},
      {"abc", 0, {}},
      {"", -1, {}},
      {"\xE4\xB8\xAD\xE6\x96\x87", -1, {"\xE4\xB8\xAD", "\xE6\x96\x87"}},
      {"a\xFF" "b", -1, {"a", "\xEF\xBF\xBD", "b"}},
      {"\xFF\xFE", 1, {"\xFF\xFE"}},  // the last part is the rest as it stands
  };
  for (const auto& c : cases) EXPECT_EQ(explode(c.s, c.n), c.want) << c.s << " n=" << c.n;
}

// The digest is 32 lower-case hex characters. The last case shows that an embedded NUL is hashed
// too, so the whole length of the string is used.
TEST(Md5, LowerCaseHexDigest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5(c.in), c.out) << c.in;
}

// Only literal IPv4 and IPv6 addresses pass. Hostnames, ports, brackets, zone ids, surrounding
// spaces, a trailing NUL and overlong input are refused. IPv4 parts with a leading zero are
// refused too, also in an embedded IPv4 tail.
TEST(CheckIPFormat, LiteralAddressesOnly) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"10.0.0.10", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"2001:db8:0:0:1:0:0:1", true},
      {"2001:DB8::8:800:200C:417A", true},
      {"::ffff:192.168.1.1", true},
      {"1:2:3:4:5:6:7::", true},
      {"", false},
      {"localhost", false},
      {"db.example.com", false},
      {"127.0.0.01", false},
      {"010.0.0.1", false},
      {"127.0.0.1:3306", false},
      {"[::1]:3306", false},
      {"fe80::1%eth0", false},
      {"256.0.0.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"1::2::3", false},
      {"12345::1", false},
      {"::ffff:01.2.3.4", false},
      {std::string("1.2.3.4\0", 8), false},
      {std::string(100, '1'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckIPFormat(c.in), c.ok) << c.in;
}

}  // namespace
