/*
 * Checks three behaviours of ParseLevel and the exit helpers. ParseLevel matches level names in
 * any case and takes both "warn" and "Warning". It gives Level::Error for an unknown or empty
 * name. Fatal and Panic end a death-test child with status 1 and 2, printing the formatted
 * message.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

namespace plomb::log {
namespace {

TEST(Log, LevelNamesMatchInAnyCaseAndUnknownGivesError) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {
      {"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warning},
      {"Warning", Level::Warning}, {"info", Level::Info}, {"DEBUG", Level::Debug}, {"trace", Level::Trace},
      {"verbose", Level::Error}, {"", Level::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
}

TEST(Log, FatalEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(Fatal("boom {}", 1), ::testing::ExitedWithCode(1), "boom 1");
}

TEST(Log, PanicEndsTheProcessWithNonZeroStatus) {
  EXPECT_EXIT(Panic("parse flags error: {}", "x"), ::testing::ExitedWithCode(2), "parse flags error: x");
}

}  // namespace
}  // namespace plomb::log
