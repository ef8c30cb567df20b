/*
 * Wrap joins the context and the cause, adding ": " only when the context does not already end in
 * a separator. Wrapping keeps the original error reachable through Root and Is. Result<T> holds
 * either a value or an Error.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace plomb {
namespace {

TEST(Error, WrappedErrorPrintsContextThenCause) {
  struct Case {
    std::string context;
    std::string want;
  } cases[] = {
      {"get desktop stream failed: ", "get desktop stream failed: timeout"},
      {"open", "open: timeout"},
      {"录制视频失败：", "录制视频失败：timeout"},
      {"", "timeout"},
  };
  for (const auto& c : cases) {
    // "open" gains ": " before the cause, a context already ending in a colon (either kind shown)
    // is used as is, and an empty context leaves only "timeout".
    Error e = Wrap(c.context, Error("timeout"));
    EXPECT_EQ(e.What(), c.want);
    EXPECT_EQ(e.Root().Message(), "timeout");
    EXPECT_TRUE(e.Is("timeout"));
  }
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    // Failf fills {} placeholders in the fmt style and converts to a failed Result<int>.
    if (x % 2 != 0) return Failf("odd value {}", x);
    return x / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().What(), "odd value 3");
  // fmt prints the Error inside FailWrap's result as the same text What returns, so the prefix is
  // joined in front of the message.
  EXPECT_EQ(fmt::format("{}", FailWrap("x: ", half(3).error()).value()), "x: odd value 3");
}

}  // namespace
}  // namespace plomb
