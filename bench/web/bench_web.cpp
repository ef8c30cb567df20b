// Micro benchmarks of the web layer, and a plain directory server for the
// side-by-side run against nginx (compare.sh):
//   bench_web serve <dir> <port>     serves <dir> under "/" until SIGINT/SIGTERM
//   bench_web [benchmark flags]      runs the micro benchmarks

#include <utility>  // before Asio headers on g++ 12

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/web/app.h"
#include "platform/web/static_files.h"
#include "../../tests/platform/web/test_client.h"
#include "toolkit/api/handler.h"

namespace {

using namespace plomb;

int Serve(const std::string& dir, const std::string& port) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by the server's threads

  auto app = web::App::Default();
  web::DirOptions opts;
  opts.root = dir;
  opts.extensions = {".m3u8", ".ts", ".mp4"};
  app->Root().HandleDir("/files", opts);
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    (void)app->Shutdown();
  });
  auto st = app->Run("127.0.0.1:" + port);
  waiter.join();
  if (!st && !web::IsServerClosed(st.error())) {
    std::cerr << st.error().What() << "\n";
    return 1;
  }
  return 0;
}

void BM_JoinBelowRoot(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(web::JoinBelowRoot("/var/tmp/plomb", "/0f3c2a/index%2012.ts"));
  }
}
BENCHMARK(BM_JoinBelowRoot);

void BM_Envelope(benchmark::State& state) {
  auto data = toolkit::api::Data::Encoded(R"({"client_id":"c0ffee","urls":["http://10.0.0.7:19090/files/u1/index.m3u8"],"url":"/files/u1/index.m3u8"})");
  toolkit::api::Reply reply(data);
  for (auto _ : state) benchmark::DoNotOptimize(toolkit::api::Envelope(reply));
}
BENCHMARK(BM_Envelope);

// One keep-alive client asking for a small file over loopback.
void BM_KeepAliveSmallFile(benchmark::State& state) {
  char tmpl[] = "/tmp/bench_web_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/index.m3u8") << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
  auto app = web::App::Default();
  web::DirOptions opts;
  opts.root = dir;
  app->Root().HandleDir("/files", opts);
  web::testing::Running run(*app);
  web::testing::Client c(run.port());
  for (auto _ : state) benchmark::DoNotOptimize(c.Get("/files/index.m3u8"));
  run.Stop();
  std::remove((dir + "/index.m3u8").c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_KeepAliveSmallFile)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
