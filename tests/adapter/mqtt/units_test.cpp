// Behaviour of the client manager that needs no broker.

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapter/mqtt/mqtt.h"
#include "adapter/mqtt/queue.h"
#include "adapter/mqtt/sequence.h"
#include "helpers.h"

namespace plomb::adapter::mqtt {
namespace {

using testhelp::LogCapture;

// MQTT prefixes a topic with a two-byte length, so 65535 bytes is the most that can pass and 65536
// fails. The other refused cases are empty topics, the + and # wildcards, an embedded NUL and
// malformed UTF-8.
TEST(PublishTopic, OnlyPublishableTopicsPass) {
  struct Case {
    std::string topic;
    bool ok;
  } cases[] = {
      {"/plomb/res/abc/PullVideoRsp", true},
      {"abc/PullVideoRsp", true},
      {"/vantrel/pc/control/", true},
      {"/a/\xE8\xAE\xBE\xE5\xA4\x87", true},  // UTF-8 text
      {std::string(65535, 'a'), true},
      {"", false},
      {"/a/+/b", false},
      {"/a/#", false},
      {"dev+1", false},
      {std::string("/a/\0b", 4), false},
      {"/a/\xff", false},             // not UTF-8
      {"/a/\xC0\xAF", false},         // overlong
      {"/a/\xE8\xAE", false},         // cut short
      {"/a/\xED\xA0\x80", false},     // surrogate
      {std::string(65536, 'a'), false},
  };
  // substr keeps the failure message short for the 64 KiB cases.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidPublishTopic(c.topic), c.ok) << c.topic.substr(0, 40);
  }
}

// # also matches its parent level, so "/plomb/input/#" takes "/plomb/input". + matches an empty
// level but not a missing one, so "/a/+" takes "/a/" but not "/a". As in MQTT, a leading # does
// not match topics that begin with $.
TEST(PublishTopic, FiltersMatchLikeTheBroker) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"/plomb/input/#", "/plomb/input/app-1/PullVideoReq", true},
      {"/plomb/input/#", "/plomb/input/app-1", true},
      {"/plomb/input/#", "/plomb/input", true},
      {"/plomb/input/#", "/plomb/res/x/y", false},
      {"/app/vantrel/state/#", "/app/vantrel/state/AppStateReport", true},
      {"/a/+/c", "/a/b/c", true},
      {"/a/+/c", "/a/b/d", false},
      {"/a/+", "/a/", true},
      {"/a/+", "/a", false},
      {"#", "/anything/at/all", true},
      {"#", "$SYS/broker", false},
      {"/a/b", "/a/b/c", false},
      {"/a/b/c", "/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
  }
}

// Both refusals return before anything is queued. The counts require exactly two lines that carry
// "err topic , ", and only one of them has "message:" right after it.
TEST(PublishMessage, RefusesBadTopicsWithoutQueuing) {
  LogCapture logs;
  size_t before = QueueLength();
  EXPECT_EQ(PublishMessage(Message{"", "body", false}), kRetBadInput);
  EXPECT_EQ(PublishMessage(Message{"/plomb/res/+/PullVideoRsp", "body", false}), kRetBadInput);
  EXPECT_EQ(QueueLength(), before);
  EXPECT_EQ(logs.Count("err topic , message:"), 1u);
  EXPECT_EQ(logs.Count("err topic , "), 2u);
}

TEST(PublishMessage, QueuesInOrderWhileNoClientRuns) {
  // The parent only checks the child's result. Only the fresh process runs the body, so no running
  // client can drain the shared queue between the puts and the pops.
  if (testhelp::RunInFreshProcess()) return;
  for (int i = 0; i < 3; ++i) {
    // i == 1 makes only the middle message retained, which checks that the flag survives the
    // queue.
    ASSERT_EQ(PublishMessage(Message{"/t/" + std::to_string(i), "b", i == 1}), kRetSuccess);
  }
  EXPECT_EQ(QueueLength(), 3u);
  for (int i = 0; i < 3; ++i) {
    // With a zero timeout PopFor does not wait; an empty result here would mean fewer than three
    // messages were queued.
    auto m = SharedQueue().PopFor(std::chrono::milliseconds(0));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "/t/" + std::to_string(i));
    EXPECT_EQ(m->retained, i == 1);
  }
}

// One past capacity, Put retries every 10 ms and logs "wait 10ms" each time. After 100 tries,
// about one second (hence the 900 ms floor), it logs the drop and returns kRetFailure. The queue
// is left as it was.
TEST(OutboundQueue, HoldsAtMost20480AndDropsAfterAboutOneSecond) {
  OutboundQueue q(kQueueCapacity);
  ASSERT_EQ(kQueueCapacity, 20480u);
  for (size_t i = 0; i < kQueueCapacity; ++i) ASSERT_EQ(q.Put(Message{"/t", std::to_string(i), false}), kRetSuccess);
  // The capture starts after the fill, so only the lines of the overflowing Put are counted.
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.Put(Message{"/t", "one too many", false}), kRetFailure);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(logs.Count("msg queue has full wait 10ms"), 100u);
  EXPECT_EQ(logs.Count("msg buf has full, drop msg:/t one too many"), 1u);
  EXPECT_EQ(q.Size(), kQueueCapacity);
  // The oldest message is still first; the dropped one never arrives.
  EXPECT_EQ(q.PopFor(std::chrono::milliseconds(0))->body, "0");
}

// The taker frees a slot after 50 ms while the third Put is waiting, so that Put succeeds instead
// of being dropped. "a" is the one taken, which leaves "b" and then "c".
TEST(OutboundQueue, WaitingSenderGetsInOnceRoomIsMade) {
  OutboundQueue q(2);
  ASSERT_EQ(q.Put(Message{"/t", "a", false}), kRetSuccess);
  ASSERT_EQ(q.Put(Message{"/t", "b", false}), kRetSuccess);
  std::thread taker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.PopFor(std::chrono::milliseconds(0));
  });
  EXPECT_EQ(q.Put(Message{"/t", "c", false}), kRetSuccess);
  taker.join();
  EXPECT_EQ(q.PopFor(std::chrono::milliseconds(0))->body, "b");
  EXPECT_EQ(q.PopFor(std::chrono::milliseconds(0))->body, "c");
}

// PushFront puts a taken message back at the head, ahead of "b". The final PopFor on the empty
// queue waits out its 30 ms and returns nothing; 25 ms is the lower bound to allow for timer
// slack.
TEST(OutboundQueue, MessageGivenBackIsNextOut) {
  OutboundQueue q(4);
  q.Put(Message{"/t", "a", false});
  q.Put(Message{"/t", "b", false});
  auto a = q.PopFor(std::chrono::milliseconds(0));
  q.PushFront(std::move(*a));
  EXPECT_EQ(q.PopFor(std::chrono::milliseconds(0))->body, "a");
  EXPECT_EQ(q.PopFor(std::chrono::milliseconds(0))->body, "b");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.PopFor(std::chrono::milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

// SendIfIdle calls send directly only when nothing is queued, no popped message is still waiting
// for Handed(), and nothing was given back. Otherwise it returns false and send is not called. A
// send that returns false also gives false. The final Size of 0 shows that SendIfIdle never queues
// a message it did not send.
TEST(OutboundQueue, SendingNowNeverOvertakesAnEarlierMessage) {
  OutboundQueue q(4);
  std::vector<std::string> sent;
  // The comma operator makes the lambda record the body and then return true.
  auto send = [&](Message& m) { return sent.push_back(m.body), true; };
  auto now = [&](const std::string& body) {
    Message m{"/t", body, false};
    return q.SendIfIdle(m, send);
  };
  EXPECT_TRUE(now("idle"));
  q.Put(Message{"/t", "queued", false});
  EXPECT_FALSE(now("behind a queued one"));
  auto taken = q.PopFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(taken);
  EXPECT_FALSE(now("behind one on its way"));
  q.Handed();
  EXPECT_TRUE(now("after it was handed on"));
  q.Put(Message{"/t", "given back", false});
  // Popped and pushed back at once, the message is at the head again, so the queue is not idle.
  q.PushFront(std::move(*q.PopFor(std::chrono::milliseconds(0))));
  EXPECT_FALSE(now("behind one given back"));
  q.PopFor(std::chrono::milliseconds(0));
  q.Handed();
  Message refused{"/t", "refused", false};
  EXPECT_FALSE(q.SendIfIdle(refused, [](Message&) { return false; }));
  EXPECT_EQ(sent, (std::vector<std::string>{"idle", "after it was handed on"}));
  EXPECT_EQ(q.Size(), 0u);
}

// No waiter is registered under "1", so SendToMsgChan returns an error status with this text.
TEST(Sequence, ResponsesWithoutAWaiterFail) {
  Sequence s(512);
  Status st = s.SendToMsgChan("1", "PullVideoRsp", "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "can not find seq msg chan");
}

// With a count of 0, no client named app + "_0" exists afterwards. Unique keeps the name from
// clashing with other tests.
TEST(Register, CountZeroMakesNoClient) {
  const std::string app = testhelp::Unique("zero-");
  EXPECT_EQ(RegisterSubscribeHandler(app, 0, nullptr, Config{}), kRetSuccess);
  EXPECT_FALSE(ClientState(app + "_0").has_value());
}

}  // namespace
}  // namespace plomb::adapter::mqtt
