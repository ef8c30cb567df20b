// The client manager: registry, connection, subscriptions, presence,
// publishers and inbound dispatch.
//
// Paho runs its callbacks on its own threads and a callback that waits on a
// token deadlocks the library. The callbacks here therefore only hand work
// over: connection events go to the client's control thread (which awaits
// subscriptions and hello messages, and runs the 5 s subscription retry),
// received messages go to the client's dispatch thread (which parses them and
// calls the application's handler one at a time).

#include <utility>

#include <MQTTAsync.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <mqtt/async_client.h>

#include "adapter/mqtt/mqtt.h"
#include "adapter/mqtt/nodelay.h"
#include "adapter/mqtt/queue.h"
#include "adapter/mqtt/sequence.h"
#include "platform/base/utf8.h"
#include "platform/base/wakeup.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace plomb::adapter::mqtt {

namespace {

using namespace std::chrono_literals;

constexpr int kQos = 1;
constexpr auto kKeepAlive = 30s;
constexpr auto kConnectTimeout = 30s;
// Longest wait for the broker's answer to a subscription or hello message.
constexpr auto kAnswerWait = 30s;
constexpr auto kRetryInterval = 5s;
constexpr int kReconnectMinSeconds = 1;
constexpr int kReconnectMaxSeconds = 600;
// How long a publisher waits on an empty queue before it looks at its
// client's state again.
constexpr auto kPublisherPoll = 200ms;
// Received messages waiting for the dispatch thread; beyond this Paho's
// receive thread waits, which holds back the broker's further deliveries.
constexpr size_t kInboundCapacity = 20480;
constexpr std::string_view kUserName = "web";

// The library's own warnings and errors go to the process logger; its other
// trace output is dropped.
void PahoTrace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  if (message == nullptr || level < MQTTASYNC_TRACE_ERROR) return;
  std::string_view text(message);
  // The library stamps its lines ("20261217 045750.749 ..."); the process
  // logger has its own stamp.
  if (text.size() > 20 && text[8] == ' ' && text[15] == '.' && text[19] == ' ') text.remove_prefix(20);
  if (level >= MQTTASYNC_TRACE_SEVERE) {
    log::Error("[PROTOCOL V3]mqtt: {}", text);
  } else {
    log::Warning("[PROTOCOL V3]mqtt: {}", text);
  }
}

void InstallPahoLogger() {
  static std::once_flag once;
  std::call_once(once, [] {
    MQTTAsync_setTraceCallback(&PahoTrace);
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
  });
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits for a token's completion; false with a reason when the broker
// refused or did not answer in time.
bool AwaitToken(const ::mqtt::token_ptr& tok, std::chrono::seconds wait, std::string& err) {
  try {
    if (!tok->wait_for(wait)) {
      err = "timed out waiting for the broker";
      return false;
    }
    return true;
  } catch (const ::mqtt::exception& e) {
    err = e.what();
  } catch (const std::exception& e) {
    err = e.what();
  }
  return false;
}

class Client {
 public:
  struct Options {
    std::string password;
    std::vector<Message> wills;
    std::vector<Message> hello;
    std::vector<std::shared_ptr<Topic>> topics;
    std::string broker;  // "tcp://host:port"
    std::string host;
    int port = 0;
  };

  Client(std::string id, MqMsgHandler handler, Options o)
      : id_(std::move(id)),
        handler_(std::move(handler)),
        topics_(std::move(o.topics)),
        hello_(std::move(o.hello)),
        broker_(std::move(o.broker)),
        host_(std::move(o.host)),
        port_(o.port) {
    opts_.set_clean_session(true);
    opts_.set_user_name(std::string(kUserName));
    opts_.set_password(o.password);
    opts_.set_keep_alive_interval(kKeepAlive);
    opts_.set_connect_timeout(kConnectTimeout);
    opts_.set_automatic_reconnect(kReconnectMinSeconds, kReconnectMaxSeconds);
    for (const Message& w : o.wills) {
      // Each will replaces the previous one: the last of the list holds.
      opts_.set_will(::mqtt::will_options(w.topic, w.body.data(), w.body.size(), kQos, w.retained));
    }

    ::mqtt::create_options co;
    // A publish that races a connection loss is kept by the library and sent
    // after the automatic reconnection instead of failing.
    co.set_send_while_disconnected(true, false);
    co.set_max_buffered_messages(static_cast<int>(kQueueCapacity));
    conn_ = std::make_unique<::mqtt::async_client>(broker_, id_, co, nullptr);
    conn_->set_connected_handler([this](const std::string&) { Post(Event::kConnected); });
    conn_->set_connection_lost_handler([this](const std::string&) { Post(Event::kLost); });
    conn_->set_message_callback([this](::mqtt::const_message_ptr m) { Receive(std::move(m)); });

    std::thread([this] { ControlLoop(); }).detach();
    std::thread([this] { DispatchLoop(); }).detach();
  }

  const std::string& id() const { return id_; }
  MqttState state() const { return static_cast<MqttState>(state_.load()); }

  // One connection attempt, awaited. Paho's automatic reconnection keeps the
  // connection from the first success on.
  bool Connect() {
    std::string err;
    bool ok = false;
    try {
      ok = AwaitToken(conn_->connect(opts_), kConnectTimeout + 5s, err);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!ok) {
      log::Error("[PROTOCOL V3]v3客户端连接Broker失败, 地址:{}, error:{}", broker_, err);
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(ev_mu_);
      retry_subscriptions_ = true;
    }
    ev_cv_.notify_one();
    return true;
  }

 private:
  enum class Event { kConnected, kLost };

  void Post(Event e) {
    {
      std::lock_guard<std::mutex> lock(ev_mu_);
      events_.push_back(e);
    }
    ev_cv_.notify_one();
  }

  // Runs connection events in the order Paho reported them and, from the
  // first successful connection on, the subscription retry every 5 s.
  void ControlLoop() {
    auto next_retry = std::chrono::steady_clock::now() + kRetryInterval;
    for (;;) {
      try {
        std::optional<Event> ev;
        bool retry_pass = false;
        {
          std::unique_lock<std::mutex> lock(ev_mu_);
          ev_cv_.wait_until(lock, next_retry, [this] { return !events_.empty(); });
          if (!events_.empty()) {
            ev = events_.front();
            events_.pop_front();
          } else if (std::chrono::steady_clock::now() >= next_retry) {
            retry_pass = retry_subscriptions_;
            next_retry = std::chrono::steady_clock::now() + kRetryInterval;
          }
        }
        if (ev == Event::kConnected) OnConnected();
        if (ev == Event::kLost) OnLost();
        if (retry_pass) RetrySubscriptions();
      } catch (const std::exception& e) {
        log::Error("[PROTOCOL V3]client {} control error: {}", id_, e.what());
      } catch (...) {
        log::Error("[PROTOCOL V3]client {} control error", id_);
      }
    }
  }

  bool Subscribe(Topic& t, std::string& err) {
    try {
      ::mqtt::token_ptr tok = conn_->subscribe(t.topic, kQos);
      if (!AwaitToken(tok, kAnswerWait, err)) return false;
      // MQTT 3.1.1 refuses a subscription with the return code 0x80.
      const ::mqtt::subscribe_response resp = tok->get_subscribe_response();
      for (auto rc : resp.get_reason_codes()) {
        if (static_cast<int>(rc) >= 0x80) {
          err = fmt::format("subscription refused (code {})", static_cast<int>(rc));
          return false;
        }
      }
      return true;
    } catch (const std::exception& e) {
      err = e.what();
      return false;
    }
  }

  void OnConnected() {
    log::Info("[PROTOCOL V3]v3客户端与Broker建立连接, client id:{}\n", id_);
    connect_at_ = NowUnix();
    // Every connection, automatic ones included, gets a new socket.
    DisableNagleTowards(host_, port_);
    std::lock_guard<std::mutex> lock(mu_);
    state_ = kConnected;
    subscribe_state_ = kConnected;
    for (const auto& t : topics_) {
      log::Debug("sub topic :{}", t->topic);
      std::string err;
      if (Subscribe(*t, err)) {
        t->state = kConnected;
      } else {
        log::Warning("[PROTOCOL V3]v3客户端关注主题失败, topic({}), error:{}\n", t->topic, err);
        subscribe_state_ = kLost;
      }
    }
    for (const Message& m : hello_) {
      std::string err;
      bool ok = false;
      try {
        ok = AwaitToken(conn_->publish(m.topic, m.body.data(), m.body.size(), kQos, m.retained), kAnswerWait, err);
      } catch (const std::exception& e) {
        err = e.what();
      }
      if (!ok) log::Warning("[PROTOCOL V3]v3客户端发送消息失败, topic({}), error:{}\n", m.topic, err);
    }
    RunLocked();
  }

  void OnLost() {
    log::Warning("[PROTOCOL V3]v3客户端与Broker断开连接, client id:{}\n", id_);
    std::lock_guard<std::mutex> lock(mu_);
    state_ = kLost;
    subscribe_state_ = kLost;
    for (const auto& t : topics_) t->state = kLost;
    log::Warning("MQTT服务断开，现在重连. opts = {}", OptionsText());
  }

  // The connection options as text, without the password.
  std::string OptionsText() const {
    return fmt::format(
        "{{broker:{} client_id:{} user:{} clean_session:true keep_alive:{}s connect_timeout:{}s "
        "auto_reconnect:true max_reconnect_interval:{}s will:{}}}",
        broker_, id_, kUserName, kKeepAlive.count(), kConnectTimeout.count(), kReconnectMaxSeconds,
        opts_.get_will_message() ? opts_.get_will_message()->get_topic() : std::string());
  }

  void RetrySubscriptions() {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != kConnected || subscribe_state_ == kConnected) return;
    subscribe_state_ = kConnected;
    for (const auto& t : topics_) {
      if (t->state == kConnected) continue;
      std::string err;
      if (Subscribe(*t, err)) {
        t->state = kConnected;
      } else {
        log::Error("[PROTOCOL V3]v3客户端关注主题失败, topic({}), error:{}\n", t->topic, err);
        subscribe_state_ = kLost;
      }
    }
  }

  // Starts the publisher unless one runs. Called with mu_ held.
  void RunLocked() {
    if (state_ != kConnected || running_) return;
    running_ = true;
    std::thread([this] { Publisher(); }).detach();
  }

  void Publisher() {
    log::Info("client:{} is run now", id_);
    OutboundQueue& q = SharedQueue();
    for (;;) {
      try {
        if (state_ != kConnected) {
          // Decided under the mutex, so that a connection made meanwhile
          // (whose run found this publisher still running) is not left
          // without one.
          std::lock_guard<std::mutex> lock(mu_);
          if (state_ != kConnected) {
            log::Warning("client :{} stop now", id_);
            running_ = false;
            return;
          }
        }
        std::optional<Message> m = q.PopFor(kPublisherPoll);
        if (!m) continue;
        if (state_ != kConnected) {
          q.PushFront(std::move(*m));
          continue;
        }
        Hand(*m);
        q.Handed();
      } catch (const std::exception& e) {
        log::Error("client:{} publisher error: {}", id_, e.what());
      } catch (...) {
        log::Error("client:{} publisher error", id_);
      }
    }
  }

  // Hands a message to the library, which sends it in order with the
  // messages handed before (or keeps it across a reconnection).
  void Hand(const Message& m) {
    try {
      conn_->publish(m.topic, m.body.data(), m.body.size(), kQos, m.retained);
      log::Debug("publish msg:{}, {}", m.topic, m.body);
    } catch (const std::exception& e) {
      log::Error("send message {} {} err: {}", m.topic, m.body, e.what());
    }
  }

 public:
  // Hands the message over on the caller's thread when this client is
  // connected; false otherwise.
  bool HandNow(const Message& m) {
    if (state_ != kConnected) return false;
    Hand(m);
    return true;
  }

 private:
  // Paho's receive thread: hand over only.
  void Receive(::mqtt::const_message_ptr m) {
    if (!m) return;
    {
      std::unique_lock<std::mutex> lock(in_mu_);
      in_room_cv_.wait(lock, [this] { return inbound_.size() < kInboundCapacity; });
      inbound_.push_back(std::move(m));
    }
    // After the unlock: the dispatch thread then finds the mutex free.
    in_wakeup_.WakeOne();
  }

  void DispatchLoop() {
    for (;;) {
      ::mqtt::const_message_ptr m;
      {
        std::unique_lock<std::mutex> lock(in_mu_);
        while (inbound_.empty()) {
          const uint32_t seen = in_wakeup_.Seen();
          lock.unlock();
          in_wakeup_.Wait(seen);
          lock.lock();
        }
        m = std::move(inbound_.front());
        inbound_.pop_front();
      }
      in_room_cv_.notify_one();
      try {
        Dispatch(*m);
      } catch (const std::exception& e) {
        log::Error("[PROTOCOL V3]client {} dispatch error: {}", id_, e.what());
      } catch (...) {
        log::Error("[PROTOCOL V3]client {} dispatch error", id_);
      }
    }
  }

  void Dispatch(const ::mqtt::message& m) {
    const std::string& topic_name = m.get_topic();
    bool subscribed = false;
    for (const auto& t : topics_) {
      if (TopicMatches(t->topic, topic_name)) {
        subscribed = true;
        break;
      }
    }
    const std::string& payload = m.get_payload_str();
    if (!subscribed) {
      log::Info("[PROTOCOL V3]v3客户接收到未知消息, topic: {}\n, message:{}, qos:{}", topic_name, payload, m.get_qos());
      return;
    }
    log::Debug("接收V3消息：t:{},m:{}\n", topic_name, payload);
    auto parsed = topic::GetTopicValue(topic_name);
    if (!parsed) {
      log::Error("get invalid topic :{} m:{}", topic_name, payload);
      return;
    }
    topic::Value& v = *parsed;
    if (v.direction == "res") {
      Status st = Responses().SendToMsgChan(v.id, v.primitive, payload);
      if (!st) log::Error("handle response failed, topic:{} msg:{} error:{}", topic_name, payload, st.error().What());
      return;
    }
    if (v.primitive.empty()) {
      // Only a body that is no JSON at all is refused; a missing or
      // non-text "primative" leaves the primitive empty.
      auto prim = json::ReadTopString(payload, "primative");
      if (!prim) {
        log::Warning("{} json消息反序列化失败, 设备ID:{}, error:{}\n", "[PROTOCOL_V3]", v.id, prim.error().What());
        return;
      }
      v.primitive = std::move(*prim);
    }
    if (handler_) handler_(v, payload);
  }

  const std::string id_;
  const MqMsgHandler handler_;
  const std::vector<std::shared_ptr<Topic>> topics_;
  const std::vector<Message> hello_;
  const std::string broker_;
  const std::string host_;
  const int port_;
  ::mqtt::connect_options opts_;
  std::unique_ptr<::mqtt::async_client> conn_;

  std::atomic<int64_t> connect_at_{0};  // Unix seconds of the last connection
  std::mutex mu_;                        // guards the states below and running_
  std::atomic<uint8_t> state_{kLost};    // read by the publisher without mu_
  uint8_t subscribe_state_ = kLost;
  bool running_ = false;

  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  std::deque<Event> events_;
  bool retry_subscriptions_ = false;

  std::mutex in_mu_;
  Wakeup in_wakeup_;                    // a message was queued
  std::condition_variable in_room_cv_;  // the queue has room again
  std::deque<::mqtt::const_message_ptr> inbound_;
};

// The process-wide registry. Clients live until the process ends.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Client*, std::less<>> clients;
};

Registry& Clients() {
  static Registry* r = new Registry();
  return *r;
}

Client* GetClient(std::string_view id) {
  Registry& r = Clients();
  std::shared_lock<std::shared_mutex> lock(r.mu);
  auto it = r.clients.find(id);
  return it == r.clients.end() ? nullptr : it->second;
}

Client* NewClient(const std::string& id, const MqMsgHandler& handler, Client::Options o) {
  Registry& r = Clients();
  std::unique_lock<std::shared_mutex> lock(r.mu);
  if (r.clients.count(id) != 0) {
    log::Info("[PROTOCOL V3]id为{}的v3客户端已创建\n", id);
    return nullptr;
  }
  Client* c = nullptr;
  try {
    c = new Client(id, handler, std::move(o));
  } catch (const std::exception& e) {
    log::Error("[PROTOCOL V3]v3客户端创建失败, client id:{}, error:{}", id, e.what());
    return nullptr;
  }
  r.clients.emplace(id, c);
  return c;
}

}  // namespace

RetCode RegisterSubscribeHandler(std::string_view app_name, int count, MqMsgHandler handler, const Config& config) {
  InstallPahoLogger();
  for (int i = 0; i < count; ++i) {
    Client::Options o;
    o.password = config.password;
    o.broker = fmt::format("tcp://{}:{}", config.broker, config.port);
    o.host = config.broker;
    o.port = config.port;
    if (i == 0) {
      o.wills = config.wills;
      o.hello = config.hello;
      o.topics = config.subscribe_topics;
    }
    std::string id = fmt::format("{}_{}", app_name, i);
    Client* c = NewClient(id, handler, std::move(o));
    if (c == nullptr) continue;
    if (!c->Connect()) {
      std::thread([c] {
        while (!c->Connect()) {
          log::Error("[DEVICE] 连接 MQTT 服务 (127.0.0.1:8883) 失败，5 秒后重试\n");
          std::this_thread::sleep_for(kRetryInterval);
        }
      }).detach();
    }
  }
  return kRetSuccess;
}

bool ValidPublishTopic(std::string_view topic) {
  if (topic.empty() || topic.size() > 65535) return false;
  if (topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) return false;
  return utf8::Valid(topic);
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Topics starting with '$' are not matched by a leading wildcard.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  size_t f = 0, t = 0;
  for (;;) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return true;
    size_t te = topic.find('/', t);
    if (t > topic.size()) return false;  // topic has no more levels
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool flast = fe == std::string_view::npos;
    bool tlast = te == std::string_view::npos;
    if (flast && tlast) return true;
    if (flast) return false;
    if (tlast) {
      // "a/#" also matches "a".
      std::string_view rest = filter.substr(fe + 1);
      return rest == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

RetCode PublishMessage(Message msg) {
  if (msg.topic.empty()) {
    log::Warning("err topic , message:{{{} {} {}}}", msg.topic, msg.body, msg.retained);
    return kRetBadInput;
  }
  if (!ValidPublishTopic(msg.topic)) {
    // A wildcard, NUL or bad UTF-8 in a published topic makes the broker
    // close the connection, so such a message never reaches the queue.
    log::Warning("err topic , invalid topic name for publish, message:{{{} {} {}}}", msg.topic, msg.body,
                 msg.retained);
    return kRetBadInput;
  }
  // With nothing waiting, the sender's thread hands the message to a
  // connected client itself: a reply then needs no wake-up of a publisher.
  auto now = [](Message& m) {
    Registry& r = Clients();
    std::shared_lock<std::shared_mutex> lock(r.mu);
    for (const auto& [id, c] : r.clients) {
      if (c->HandNow(m)) return true;
    }
    return false;
  };
  if (SharedQueue().SendIfIdle(msg, now)) return kRetSuccess;
  return SharedQueue().Put(std::move(msg));
}

std::optional<MqttState> ClientState(std::string_view client_id) {
  Client* c = GetClient(client_id);
  if (c == nullptr) return std::nullopt;
  return c->state();
}

size_t QueueLength() { return SharedQueue().Size(); }

}  // namespace plomb::adapter::mqtt
