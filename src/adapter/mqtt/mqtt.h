#pragma once
// The messaging adapter's connection to the MQTT broker.
//
// An application registers once with RegisterSubscribeHandler: the manager
// makes the named clients, connects them (user "web", QoS 1, clean sessions,
// automatic reconnection), subscribes again after every connection, publishes
// the hello messages after every connection and leaves the will with the
// broker. Every outbound message goes through one bounded queue that all
// clients share; a publisher per connected client drains it (a message sent
// while none waits is handed to a connected client on the sender's thread).
// Received messages are parsed and handed, one at a time, to the
// application's handler on the client's own dispatch thread.
//
// Clients are never disconnected or destroyed: when the process ends the
// broker sees the connection drop and publishes the will.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/topic/topic.h"
#include "adapter/utils/utils.h"

namespace plomb::adapter::mqtt {

// State of a client (1 connected) or of a subscription (1 subscribed).
enum MqttState : uint8_t {
  kNotTried = 0,
  kConnected = 1,
  kLost = 2,  // disconnected, lost or failed
};

// One outbound message, always published with QoS 1.
struct Message {
  std::string topic;
  std::string body;
  bool retained = false;
};

// One subscription. The manager writes `state`; the application keeps the
// shared pointer to watch it.
struct Topic {
  explicit Topic(std::string filter) : topic(std::move(filter)) {}
  std::string topic;
  std::atomic<uint8_t> state{kNotTried};
};

// What an application hands to RegisterSubscribeHandler. The manager always
// connects with the user name "web"; `user_name` is kept for symmetry with
// the account but not used.
struct Config {
  std::string user_name;
  std::string password;
  std::vector<Message> wills;   // the last one is the will
  std::vector<Message> hello;   // published after every connection
  std::vector<std::shared_ptr<Topic>> subscribe_topics;
  std::string broker;           // host name or address, no scheme or port
  int port = kBrokerPort;       // the deployment's broker listens on 8883; tests use private brokers

  static constexpr int kBrokerPort = 8883;
};

// The application's handler: the parsed topic (the primitive already taken
// from the body's "primative" when the topic has none) and the raw body. It
// runs on the client's dispatch thread and should return at once; copy what
// you keep. Its result is ignored.
using MqMsgHandler = std::function<RetCode(const topic::Value& topic, std::string_view payload)>;

// Capacity of the shared outbound queue.
inline constexpr size_t kQueueCapacity = 20480;

// Makes `count` clients named "<app_name>_<i>" and tries each one's first
// connection on this thread (up to the 30 s connect time-out); a client whose
// first attempt fails keeps retrying every 5 s on a thread of its own. Only
// client 0 carries the will, the hello messages and the subscriptions.
// Always returns 0. A name already registered makes no client.
RetCode RegisterSubscribeHandler(std::string_view app_name, int count, MqMsgHandler handler, const Config& config);

// Queues one message for the publishers. 0 queued; -2 for a topic that
// cannot be published (empty, wildcard, NUL, invalid UTF-8, too long); -1
// when the queue stayed full for about 1 s (the message is dropped).
RetCode PublishMessage(Message msg);

// True when the topic can be published on (not empty, no wildcard, no NUL,
// valid UTF-8, at most 65535 bytes).
bool ValidPublishTopic(std::string_view topic);

// True when a topic filter (with + and #) matches a topic name.
bool TopicMatches(std::string_view filter, std::string_view topic);

// The state of a registered client, or nullopt for an unknown id.
std::optional<MqttState> ClientState(std::string_view client_id);

// Number of messages waiting in the shared queue.
size_t QueueLength();

}  // namespace plomb::adapter::mqtt
