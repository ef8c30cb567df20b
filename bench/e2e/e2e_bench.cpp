// The daemon end to end, measured in one run against the same broker and
// sources:
//   PullRoad      a PullVideoReq published until its PullVideoRsp arrives
//                 (each iteration a fresh UDP source, so a fresh recorder),
//                 beside the bare ffmpeg command of a live recorder reaching
//                 its first playlist on a fresh source of the same kind;
//                 counters road_ms, bare_ms and their ratio.
//   RoundTrip     GetVideoReq -> GetVideoRsp through the daemon, beside a
//                 plain client echoing the same bytes through the broker.
//   ManyPulls     200 PullVideoReq of 20 fresh sources sent at once: the time
//                 to the last reply and the daemon's peak thread count,
//                 beside the bare live command started at once on 20 fresh
//                 sources (a UDP source has one reader, and one command per
//                 source is what the daemon runs for the 200 pulls);
//                 PLOMB_BENCH_PULLS and PLOMB_BENCH_SOURCES scale it.
// Both sides of a pair start their sources the same way, right before they
// are timed. The ending prints the ratios and the load average.
// The process enters its own namespaces first (root needed), like the
// end-to-end tests.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "e2e_daemon/world.h"
#include "side_by_side.h"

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

// The mean times of both sides over n rounds, and our time over the bare one.
void RoadAndBare(benchmark::State& state, double road_total, double bare_total, int n) {
  state.counters["road_ms"] = 1000 * road_total / n;
  state.counters["bare_ms"] = 1000 * bare_total / n;
  state.counters["ratio"] = road_total / bare_total;
}

void PullRoad(benchmark::State& state) {
  if (!Ready(state)) return;
  Requester req;
  double road_total = 0, bare_total = 0;
  int n = 0;
  for (auto _ : state) {
    Feeder road_feed;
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
    Feeder bare_feed;  // started right before it is read, as the road's was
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
    RoadAndBare(state, road_total, bare_total, n);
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

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

int ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

void ManyPulls(benchmark::State& state) {
  if (!Ready(state)) return;
  // PLOMB_BENCH_PULLS and PLOMB_BENCH_SOURCES scale it down on a small host.
  const int kPulls = EnvInt("PLOMB_BENCH_PULLS", 200);
  const int kSources = std::max(1, std::min(kPulls, EnvInt("PLOMB_BENCH_SOURCES", 20)));
  constexpr auto kWindow = 90s;
  Requester req;
  // One pull first gives the live command as the daemon runs it; its
  // recorder runs through both sides alike.
  Feeder warm;
  if (!req.Call("PullVideoReq", "\"source_url\":" + json(warm.url()).dump(), 40s)) {
    state.SkipWithError("the first pull failed");
    return;
  }
  double road_total = 0, bare_total = 0;
  int peak_total = 0, n = 0;
  for (auto _ : state) {
    // The bare side first (its children end before the daemon's side).
    {
      std::vector<std::unique_ptr<Feeder>> feeds;
      std::vector<std::unique_ptr<Process>> bare;
      std::vector<std::string> playlists;
      std::vector<std::vector<std::string>> commands;
      for (int i = 0; i < kSources; ++i) {
        std::string dir = World::Get().dir() + "/" + World::Get().Unique("bare");
        std::filesystem::create_directories(dir);
        commands.push_back(LiveCommandOf(warm.url(), dir));
        playlists.push_back(dir + "/index.m3u8");
      }
      if (commands.front().empty()) {
        state.SkipWithError("no live command in the daemon log");
        break;
      }
      for (int i = 0; i < kSources; ++i) feeds.push_back(std::make_unique<Feeder>());
      auto t1 = Clock::now();
      for (int i = 0; i < kSources; ++i) {
        for (auto& a : commands[i])
          if (a == warm.url()) a = feeds[i]->url();
        bare.push_back(std::make_unique<Process>(commands[i], playlists[i] + ".ffmpeg.log"));
      }
      if (!Eventually(
              [&] {
                return std::all_of(playlists.begin(), playlists.end(),
                                   [](const std::string& p) { return std::filesystem::exists(p); });
              },
              kWindow, 10ms)) {
        state.SkipWithError("a bare command made no playlist");
        break;
      }
      bare_total += std::chrono::duration<double>(Clock::now() - t1).count();
    }

    std::vector<std::unique_ptr<Feeder>> feeds;
    for (int i = 0; i < kSources; ++i) feeds.push_back(std::make_unique<Feeder>());
    std::atomic<bool> sampling{true};
    int peak = 0;
    std::thread sampler([&] {
      while (sampling.load()) {
        peak = std::max(peak, ThreadsOf(SharedDaemon().pid()));
        std::this_thread::sleep_for(5ms);
      }
    });
    auto t0 = Clock::now();
    std::vector<std::string> ids;
    for (int i = 0; i < kPulls; ++i) {
      ids.push_back(req.Send("PullVideoReq", "\"source_url\":" + json(feeds[i % kSources]->url()).dump()));
    }
    int answered = 0;
    Clock::time_point last = t0;
    for (const auto& id : ids) {
      auto rsp = req.Reply(id, "PullVideoRsp", kWindow);
      if (rsp && !json::parse(*rsp, nullptr, false).value("url", "").empty()) ++answered;
      for (const auto& m : req.RepliesOf(id)) last = std::max(last, m.at);
    }
    sampling.store(false);
    sampler.join();
    if (answered != kPulls) {
      std::string log = SharedDaemon().Log();
      std::fprintf(stderr, "%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
      state.SkipWithError(("only " + std::to_string(answered) + " of the pulls were answered").c_str());
      break;
    }
    const double road = std::chrono::duration<double>(last - t0).count();
    state.SetIterationTime(road);
    road_total += road;
    peak_total += peak;
    ++n;
  }
  if (n > 0) {
    RoadAndBare(state, road_total, bare_total, n);
    state.counters["peak_threads"] = static_cast<double>(peak_total) / n;
  }
}

// The same request bytes, answered by a plain client that echoes a reply of
// the daemon's size through the same broker. The echo is a Paho client like
// the daemon's, made with the daemon's settings (keep-alive, automatic
// reconnection, publishing while disconnected into a buffer of the queue's
// size, TCP_NODELAY), and answers with QoS 1 like the daemon.
void RoundTripBrokerOnly(benchmark::State& state) {
  if (!Ready(state)) return;
  Requester req;
  std::string reply(420, 'x');
  mqtt::create_options co;
  co.set_send_while_disconnected(true, false);
  co.set_max_buffered_messages(20480);
  mqtt::async_client echo("tcp://127.0.0.1:8883", World::Get().Unique("echo"), co, nullptr);
  echo.set_message_callback([&](mqtt::const_message_ptr m) {
    // "/echo/input/<id>/GetVideoReq" -> "/e2eapp/res/<id>/GetVideoRsp"
    std::string t = m->get_topic();
    std::string id = t.substr(12, t.rfind('/') - 12);
    echo.publish(std::string(kReplyBase) + id + "/GetVideoRsp", reply.data(), reply.size(), 1, false);
  });
  mqtt::connect_options o;
  o.set_keep_alive_interval(30s);
  o.set_automatic_reconnect(1, 600);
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
BENCHMARK(ManyPulls)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plomb::e2e

int main(int argc, char** argv) {
  // Measured as deployed: info lines only (PLOMB_E2E_LOG_LEVEL overrides).
  setenv("PLOMB_E2E_LOG_LEVEL", "info", 0);
  std::string why;
  if (!plomb::e2e::EnterNamespaces(&why)) std::fprintf(stderr, "bench_e2e: %s\n", why.c_str());
  int rc = plomb::bench::RunSideBySide(
      argc, argv, {{"RoundTripDaemon", "RoundTripBrokerOnly", plomb::bench::Ratio::kRate}});
  if (plomb::e2e::NamespacesReady()) plomb::e2e::World::Get().TearDown();
  return rc;
}
