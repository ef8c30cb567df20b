/*
 * Checks GetTopicValue, which splits a topic at '/' into app name, direction, id and primitive and
 * refuses topics with too few levels or with unknown words. Capture keeps only Warning lines. It
 * is installed in SetUp and removed in TearDown, so the tests can assert that valid topics log
 * nothing and that each refused topic logs exactly one warning ending with the topic.
 */
#include "adapter/topic/topic.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace {

using plomb::adapter::topic::GetTopicValue;
using plomb::adapter::topic::Value;

// A function-local static, so the vector exists before the hook first runs.
std::vector<std::string>& Captured() {
  static std::vector<std::string> lines;
  return lines;
}
void Capture(plomb::log::Level level, std::string_view text) {
  if (level == plomb::log::Level::Warning) Captured().emplace_back(text);
}

class TopicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Captured().clear();
    plomb::log::SetTestHook(&Capture);
  }
  void TearDown() override { plomb::log::SetTestHook(nullptr); }
};

// The first level after the leading '/' is the app; without a leading '/' every field shifts one
// place left. Levels after the fourth are ignored. For some app names a level is read as a word
// instead: control and config give direction "input", report and state give "output". State
// reports leave both direction and id empty.
TEST_F(TopicTest, ValidTopics) {
  struct Case {
    std::string topic, app, dir, id, prim;
  } cases[] = {
      {"/plomb/input/app-7/PullVideoReq", "plomb", "input", "app-7", "PullVideoReq"},
      {"/plomb/input/app-7", "plomb", "input", "app-7", ""},
      {"/plomb/res/42/PullVideoRsp", "plomb", "res", "42", "PullVideoRsp"},
      {"/plomb/input/a/B/extra/more", "plomb", "input", "a", "B"},
      {"/plomb/input//", "plomb", "input", "", ""},
      {"plomb/input/app-7/PullVideoReq", "input", "app-7", "PullVideoReq", ""},
      {"/App/x/y/z", "App", "x", "y", "z"},
      {"/app/vantrel/state/AppStateReport", "app", "", "", "AppStateReport"},
      {"/app/vantrel/state", "app", "", "", ""},
      {"/iot/up/dev1/ignored/too", "iot", "up", "dev1", ""},
      {"/vantrel/pc/control/dev9", "vantrel", "input", "dev9", ""},
      {"/vantrel/pc/config/dev9", "vantrel", "input", "dev9", ""},
      {"/vantrel/pc/report/dev9/Status", "vantrel", "output", "dev9", "Status"},
      {"/protocol/x/state/dev3/ignored", "protocol", "output", "dev3", ""},
      {"///x", "", "", "x", ""},
  };
  for (const auto& c : cases) {
    auto v = GetTopicValue(c.topic);
    ASSERT_TRUE(v) << c.topic;
    // SrcString gives back the topic as it was passed in, and parsing leaves timeout at 0 in every
    // case here.
    EXPECT_EQ(v->SrcString(), c.topic);
    EXPECT_EQ(v->app_name, c.app) << c.topic;
    EXPECT_EQ(v->direction, c.dir) << c.topic;
    EXPECT_EQ(v->id, c.id) << c.topic;
    EXPECT_EQ(v->primitive, c.prim) << c.topic;
    EXPECT_EQ(v->timeout, 0u);
  }
  EXPECT_TRUE(Captured().empty());
}

TEST_F(TopicTest, InvalidTopicsAreRefusedWithTheirWarning) {
  // Topics with too few levels get kShort. A known app name with an unknown or wrongly cased word
  // gets kWord. The error text is "invalid topic" in both cases.
  const std::string kShort = "[PROTOCOL V3]topic error, must split by '/', topic:";
  const std::string kWord = "invalid topic :";
  struct Case {
    std::string topic, warning;
  } cases[] = {
      {"", kShort},
      {"/plomb/input", kShort},
      {"plomb", kShort},
      {"//", kShort},
      {"/vantrel/pc/control", kShort},
      {"/protocol/x/state", kShort},
      {"/vantrel/pc/other/dev", kWord},
      {"/vantrel/pc/Control/dev", kWord},
      {"/protocol/x/report/dev", kWord},
  };
  for (const auto& c : cases) {
    Captured().clear();
    auto v = GetTopicValue(c.topic);
    ASSERT_FALSE(v) << c.topic;
    EXPECT_EQ(v.error().What(), "invalid topic");
    ASSERT_EQ(Captured().size(), 1u) << c.topic;
    EXPECT_EQ(Captured()[0], c.warning + c.topic);
  }
}

TEST_F(TopicTest, ToStringRebuildsTheLevels) {
  auto v = GetTopicValue("/plomb/input/app-7/PullVideoReq");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ToString(), "/plomb/input/app-7/PullVideoReq");
  auto d = GetTopicValue("/vantrel/pc/control/dev9");
  ASSERT_TRUE(d);
  // ToString rebuilds the topic from the parsed fields. A mapped topic therefore comes back with
  // direction "input", without its second level, and with a trailing empty primitive.
  EXPECT_EQ(d->ToString(), "/vantrel/input/dev9/");
}

}  // namespace
