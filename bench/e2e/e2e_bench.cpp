// The daemon end to end, measured in one run against the same broker and
// sources:
//   PullRoad      a PullVideoReq published until its PullVideoRsp arrives
//                 (each iteration a fresh UDP source, so a fresh recorder),
//                 beside the bare ffmpeg command of a live recorder reaching
//                 its first playlist on a fresh source of the same kind;
//                 counters road_ms, bare_ms and their ratio.
//   RoundTrip     GetVideoReq -> GetVideoRsp through the daemon, beside a
//                 plain client echoing the same bytes through the broker.
// The process enters its own namespaces first (root needed), like the
// end-to-end tests.

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "e2e_daemon/world.h"

namespace plomb::e2e {
namespace {

using nlohmann::json;

bool Ready(benchmark::State& state) {
  if (!NamespacesReady()) {
    state.SkipWithError(("namespaces: " + NamespaceError()).c_str());
    return false;
  }
  if (!World::Get().ok()) {
    state.SkipWithError(World::Get().error().c_str());
    return false;
  }
  if (!SharedDaemon().ready()) {
    state.SkipWithError(SharedDaemon().error().c_str());
    return false;
  }
  return true;
}

// The live recorder's command line as the daemon logged it for `url`, with
// its output directory moved to `dir`.
std::vector<std::string> LiveCommandOf(const std::string& url, const std::string& dir) {
  std::string log = SharedDaemon().Log();
  std::string marker = "启动FFmpeg: ";
  std::vector<std::string> args;
  for (size_t p = log.find(marker); p != std::string::npos; p = log.find(marker, p + 1)) {
    size_t end = log.find('\n', p);
    std::string line = log.substr(p + marker.size(), end - p - marker.size());
    if (line.find(" -i " + url + " ") == std::string::npos) continue;
    std::istringstream in(line);
    std::string a;
    args.clear();
    while (in >> a) args.push_back(a);
  }
  if (args.size() < 2) return {};
  // The last two paths name the recording's directory; point them at ours.
  for (auto& a : args) {
    if (a.find("/index") != std::string::npos && a.find(SharedDaemon().tmp_path()) == 0) {
      a = dir + a.substr(a.rfind('/'));
    }
  }
  args.front() = "ffmpeg";
  return args;
}

void PullRoad(benchmark::State& state) {
  if (!Ready(state)) return;
  Requester req;
  double road_total = 0, bare_total = 0;
  int n = 0;
  for (auto _ : state) {
    Feeder road_feed, bare_feed;
    // The pull road.
    auto t0 = Clock::now();
    auto rsp = req.Call("PullVideoReq", "\"source_url\":" + json(road_feed.url()).dump(), 40s);
    auto road = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!rsp || json::parse(*rsp, nullptr, false).value("url", "").empty()) {
      state.SkipWithError("the pull failed");
      break;
    }
    state.SetIterationTime(road);
    // The bare command on a source of the same age.
    std::string dir = World::Get().dir() + "/" + World::Get().Unique("bare");
    std::filesystem::create_directories(dir);
    auto args = LiveCommandOf(road_feed.url(), dir);
    if (args.empty()) {
      state.SkipWithError("no live command in the daemon log");
      break;
    }
    for (auto& a : args)
      if (a == road_feed.url()) a = bare_feed.url();
    auto t1 = Clock::now();
    Process bare(args, dir + "/ffmpeg.log");
    Eventually([&] { return std::filesystem::exists(dir + "/index.m3u8"); }, 40s, 10ms);
    bare_total += std::chrono::duration<double>(Clock::now() - t1).count();
    road_total += road;
    ++n;
  }
  if (n > 0) {
    state.counters["road_ms"] = 1000 * road_total / n;
    state.counters["bare_ms"] = 1000 * bare_total / n;
    state.counters["ratio"] = road_total / bare_total;
    state.counters["goal_ms"] = 1000 * (1.05 * bare_total / n) + 20;
  }
}

void RoundTripDaemon(benchmark::State& state) {
  if (!Ready(state)) return;
  Requester req;
  auto created = req.Call("ArchiveVideoReq",
                          "\"source_url\":\"udp://127.0.0.1:9\",\"started_at\":" +
                              std::to_string(std::time(nullptr) + 86400) + ",\"ended_at\":" +
                              std::to_string(std::time(nullptr) + 86460));
  int64_t id = created ? json::parse(*created, nullptr, false).value("id", int64_t{0}) : 0;
  if (id <= 0) {
    state.SkipWithError("cannot make a row");
    return;
  }
  for (auto _ : state) {
    if (!req.Call("GetVideoReq", "\"id\":" + std::to_string(id), 5s)) {
      state.SkipWithError("a GetVideoReq went unanswered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  req.Send("DeleteVideoReq", "\"id\":" + std::to_string(id));
}

// The same request bytes, answered by a plain client that echoes a reply of
// the daemon's size through the same broker.
void RoundTripBrokerOnly(benchmark::State& state) {
  if (!Ready(state)) return;
  Requester req;
  std::string reply(420, 'x');
  mqtt::async_client echo("tcp://127.0.0.1:8883", World::Get().Unique("echo"));
  echo.set_message_callback([&](mqtt::const_message_ptr m) {
    // "/echo/input/<id>/GetVideoReq" -> "/e2eapp/res/<id>/GetVideoRsp"
    std::string t = m->get_topic();
    std::string id = t.substr(12, t.rfind('/') - 12);
    echo.publish(std::string(kReplyBase) + id + "/GetVideoRsp", reply.data(), reply.size(), 1, false);
  });
  mqtt::connect_options o;
  o.set_clean_session(true);
  o.set_user_name("web");
  o.set_password(World::Get().broker_password());
  echo.connect(o)->wait();
  DisableNagleTowardsBroker();
  echo.subscribe("/echo/input/#", 1)->wait();
  for (auto _ : state) {
    std::string id = World::Get().Unique("e");
    req.client().Publish("/echo/input/" + id + "/GetVideoReq", "{\"res\":\"/e2eapp/res/\",\"id\":1}");
    if (!req.Reply(id, "GetVideoRsp", 5s)) {
      state.SkipWithError("the echo went unanswered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  echo.disconnect()->wait();
}

BENCHMARK(PullRoad)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(RoundTripDaemon)->UseRealTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(RoundTripBrokerOnly)->UseRealTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace plomb::e2e

int main(int argc, char** argv) {
  // Measured as deployed: info lines only (PLOMB_E2E_LOG_LEVEL overrides).
  setenv("PLOMB_E2E_LOG_LEVEL", "info", 0);
  std::string why;
  if (!plomb::e2e::EnterNamespaces(&why)) std::fprintf(stderr, "bench_e2e: %s\n", why.c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (plomb::e2e::NamespacesReady()) plomb::e2e::World::Get().TearDown();
  return 0;
}
