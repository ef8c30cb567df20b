// Request-to-reply round trips through the real broker (127.0.0.1:8883):
// the adapter (dispatch thread, a tiny echo handler that decodes the request
// and answers with SendResponseAppMessage, the shared queue and publisher)
// beside the broker alone (two plain Paho clients, the echo side answering
// from its message callback). Same request and reply bodies on both paths.
//
// The plain clients are Paho clients like the adapter's, made with the
// adapter's settings (keep-alive, automatic reconnection, publishing while
// disconnected into a buffer of the queue's size) and the same TCP_NODELAY
// treatment, so both paths differ only in the adapter's own work.
//
// Counters: items_per_second (round trips per second), p50_us and p99_us
// (one request at a time). The pipelined runs keep 32 requests in flight.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include "adapter/mqtt/mqtt.h"
#include "adapter/mqtt/nodelay.h"
#include "adapter/protocol/protocol.h"
#include "adapter/protocol/send.h"
#include "platform/log/log.h"
#include "side_by_side.h"

namespace {

using namespace std::chrono_literals;
namespace am = plomb::adapter::mqtt;
namespace ap = plomb::adapter::protocol;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : fallback;
}

const std::string kHost = Env("PLOMB_TEST_MQTT_HOST", "127.0.0.1");
const std::string kPassword = Env("PLOMB_TEST_MQTT_PASSWORD", "plomb-test");
// PLOMB_BENCH_MQTT_PORT points the bench at another broker (one started with
// "set_tcp_nodelay true", say, to compare without Nagle's algorithm).
const int kPort = std::atoi(Env("PLOMB_BENCH_MQTT_PORT", "8883").c_str());
const std::string kUri = "tcp://" + kHost + ":" + std::to_string(kPort);

std::unique_ptr<mqtt::async_client> Plain(const std::string& id, bool consume) {
  mqtt::create_options co;
  co.set_send_while_disconnected(true, false);
  co.set_max_buffered_messages(static_cast<int>(am::kQueueCapacity));
  auto c = std::make_unique<mqtt::async_client>(kUri, id, co, nullptr);
  if (consume) c->start_consuming();
  mqtt::connect_options o;
  o.set_keep_alive_interval(30s);
  o.set_automatic_reconnect(1, 600);
  o.set_clean_session(true);
  o.set_user_name("web");
  o.set_password(kPassword);
  c->connect(o)->wait();
  return c;
}

// One way to get a reply: where requests go and how replies come back.
struct Path {
  std::unique_ptr<mqtt::async_client> requester;
  std::unique_ptr<mqtt::async_client> echo;  // broker-only path
  std::string request_topic;
  std::string res;  // reply base
};

std::string Request(const Path& p, int seq) {
  return R"({"res":")" + p.res + R"(","source_url":"rtsp://camera.local/stream/)" + std::to_string(seq) + R"("})";
}

Path& AdapterPath() {
  static Path* p = [] {
    auto* path = new Path();
    std::string app = "bench" + std::to_string(getpid());
    path->request_topic = "/" + app + "/input/peer/PullVideoReq";
    path->res = "/" + app + "res/";
    am::Config cfg;
    cfg.broker = kHost;
    cfg.port = kPort;
    cfg.password = kPassword;
    cfg.subscribe_topics = {std::make_shared<am::Topic>("/" + app + "/input/#")};
    am::RegisterSubscribeHandler(app, 1,
                                 [](const plomb::adapter::topic::Value& t, std::string_view body) {
                                   ap::PullVideoReq req = ap::NewPullVideoReq();
                                   if (!plomb::json::Decode(body, req)) return plomb::adapter::kRetFailure;
                                   ap::PullVideoResp resp = ap::NewPullVideoResp();
                                   resp.client_id = req.source_url;
                                   return ap::SendResponseAppMessage(req.head.res, t.id, resp);
                                 },
                                 cfg);
    while (am::ClientState(app + "_0") != am::kConnected ||
           cfg.subscribe_topics[0]->state.load() != am::kConnected)
      std::this_thread::sleep_for(10ms);
    path->requester = Plain(app + "-req", true);
    path->requester->subscribe(path->res + "#", 1)->wait();
    am::DisableNagleTowards(kHost, kPort);
    return path;
  }();
  return *p;
}

Path& BrokerOnlyPath() {
  static Path* p = [] {
    auto* path = new Path();
    std::string app = "base" + std::to_string(getpid());
    path->request_topic = "/" + app + "/input/peer/PullVideoReq";
    path->res = "/" + app + "res/";
    path->echo = Plain(app + "-echo", false);
    mqtt::async_client* echo = path->echo.get();
    // Answers from the callback without waiting on the token; the reply
    // carries the same body as the adapter's reply.
    echo->set_message_callback([echo, res = path->res](mqtt::const_message_ptr m) {
      const std::string& b = m->get_payload_str();
      auto at = b.find("\"source_url\":\"");
      std::string url = at == std::string::npos ? "" : b.substr(at + 14, b.size() - at - 14 - 2);
      std::string reply = R"({"client_id":")" + url + R"(","url":"","urls":null})";
      echo->publish(res + "peer/PullVideoRsp", reply.data(), reply.size(), 1, false);
    });
    echo->subscribe("/" + app + "/input/#", 1)->wait();
    path->requester = Plain(app + "-req", true);
    path->requester->subscribe(path->res + "#", 1)->wait();
    am::DisableNagleTowards(kHost, kPort);
    return path;
  }();
  return *p;
}

bool WaitReply(Path& p) {
  mqtt::const_message_ptr m;
  return p.requester->try_consume_message_for(&m, 5s);
}

void RoundTrip(benchmark::State& state, Path& (*get)()) {
  plomb::log::SetLevel(plomb::log::Level::Warning);
  Path& p = get();
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(state.max_iterations));
  int seq = 0;
  for (auto _ : state) {
    std::string body = Request(p, seq++);
    auto t0 = std::chrono::steady_clock::now();
    p.requester->publish(p.request_topic, body.data(), body.size(), 1, false);
    if (!WaitReply(p)) {
      state.SkipWithError("no reply within 5 s");
      break;
    }
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  state.counters["p50_us"] = lat[lat.size() / 2];
  state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(lat.size()));
}

void Pipelined(benchmark::State& state, Path& (*get)()) {
  plomb::log::SetLevel(plomb::log::Level::Warning);
  Path& p = get();
  constexpr int kBatch = 2000;
  constexpr int kWindow = 32;
  int seq = 0;
  int64_t done = 0;
  for (auto _ : state) {
    int sent = 0, got = 0;
    while (got < kBatch) {
      while (sent < kBatch && sent - got < kWindow) {
        std::string body = Request(p, seq++);
        p.requester->publish(p.request_topic, body.data(), body.size(), 1, false);
        ++sent;
      }
      if (!WaitReply(p)) {
        state.SkipWithError("no reply within 5 s");
        return;
      }
      ++got;
    }
    done += kBatch;
  }
  state.SetItemsProcessed(done);
}

BENCHMARK_CAPTURE(RoundTrip, adapter, &AdapterPath)->UseRealTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RoundTrip, broker_only, &BrokerOnlyPath)->UseRealTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pipelined, adapter, &AdapterPath)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pipelined, broker_only, &BrokerOnlyPath)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using plomb::bench::Ratio;
  return plomb::bench::RunSideBySide(argc, argv,
                                     {{"RoundTrip/adapter", "RoundTrip/broker_only", Ratio::kRate},
                                      {"Pipelined/adapter", "Pipelined/broker_only", Ratio::kRate}});
}
