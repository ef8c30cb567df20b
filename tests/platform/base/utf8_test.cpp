#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace plomb::utf8 {
namespace {

TEST(Utf8, AcceptsWellFormedTextAndRefusesWhatRfc3629Forbids) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"录制视频失败", true},
      {"\xF0\x9F\x8E\xA5", true},              // U+1F3A5
      {"\xC0\xAF", false},                     // overlong "/"
      {"\xE0\x80\xAF", false},                 // overlong, three bytes
      {"\xED\xA0\x80", false},                 // surrogate U+D800
      {"\xF4\x90\x80\x80", false},             // above U+10FFFF
      {"\xE5\xBD", false},                     // cut short
      {"\x80", false},                         // lone continuation
      {std::string("a\0b", 3), true},          // NUL is valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace plomb::utf8
