// RTMP relay benchmarks.
//
//   bench_rtmp                      micro-benchmarks (Google Benchmark flags apply)
//   bench_rtmp serve <port>         runs the relay on 127.0.0.1:<port> until SIGINT/SIGTERM
//   bench_rtmp drive <port> <app> <name> <players> <seconds>
//                                   publishes a synthetic 4 Mbit/s stream (25 fps video,
//                                   a key frame every 2 s, AAC-sized audio) to any RTMP
//                                   server and plays it with <players> connections; prints
//                                   what each side moved. bench/rtmp/run.sh measures the
//                                   server's CPU and memory around it.

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/log/log.h"
#include "platform/rtmp/chunk.h"
#include "platform/rtmp/client.h"
#include "platform/rtmp/flv.h"
#include "service/rtmp/relay.h"
#include "service/rtmp/server.h"

namespace {

using namespace std::chrono_literals;
namespace prtmp = plomb::rtmp;
namespace srtmp = plomb::service::rtmp;

// --- micro-benchmarks ---

void BM_ChunkWriterFrame(benchmark::State& state) {
  // Each pass chunks one 20000-byte video message plus a 5-byte head into out. The argument is the
  // chunk size, so Arg(128) splits the message into far more chunks than Arg(4096) does.
  prtmp::ChunkWriter w;
  w.SetChunkSize(static_cast<uint32_t>(state.range(0)));
  std::vector<uint8_t> frame(20000, 0x42), out;
  uint8_t head[5] = {0x27, 1, 0, 0, 0};
  uint32_t ts = 0;
  for (auto _ : state) {
    // Clearing keeps the buffer's capacity, so after the first pass the loop measures chunking
    // rather than buffer growth.
    out.clear();
    // The timestamp moves on by 40 each pass, as consecutive 25 fps frames would.
    w.Write(6, prtmp::MessageHeader{prtmp::kVideo, ts += 40, 1}, head, frame, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Only the 20000 frame bytes are counted, not the head or the chunk headers.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 20000);
}
BENCHMARK(BM_ChunkWriterFrame)->Arg(128)->Arg(4096);

void BM_ChunkReaderFrames(benchmark::State& state) {
  prtmp::ChunkWriter w;
  std::vector<uint8_t> stream;
  std::vector<uint8_t> frame(20000, 0x42);
  // The 50 messages are chunked once, outside the timed loop, with the writer left at its default
  // chunk size. Here frame is passed in the head position and the body is empty.
  for (int i = 0; i < 50; ++i) w.Write(6, prtmp::MessageHeader{prtmp::kVideo, 40u * i, 1}, frame, {}, stream);
  for (auto _ : state) {
    // A fresh reader each pass starts from the same state the writer began in, so the whole stream
    // is parsed again rather than continued.
    prtmp::ChunkReader r;
    size_t n = 0;
    (void)r.Feed(stream, [&](prtmp::Message&) -> plomb::Status {
      ++n;
      return plomb::Ok();
    });
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ChunkReaderFrames);

// Fan-out of one 20 kB video tag to N players whose write functions chunk it
// into a buffer of their own, as a connection's writer does.
void BM_PublishFanout(benchmark::State& state) {
  auto rs = srtmp::NewRelayService();
  auto pb = *rs->NewPubsub("bench");
  auto pub = pb->Pub();
  const int n = static_cast<int>(state.range(0));
  // Writers live behind unique_ptr and outs is sized before any pointer into it is taken, so the
  // addresses the subscribers capture stay valid while the vectors are filled.
  std::vector<std::unique_ptr<prtmp::ChunkWriter>> writers;
  std::vector<std::vector<uint8_t>> outs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    writers.push_back(std::make_unique<prtmp::ChunkWriter>());
    auto* w = writers.back().get();
    auto* out = &outs[static_cast<size_t>(i)];
    (void)pb->Sub([w, out](const plomb::rtmp::flv::Tag& t) -> plomb::Status {
      std::vector<uint8_t> head;
      plomb::rtmp::flv::EncodeTagHead(t, head);
      // Each subscriber keeps only the latest tag's chunks, so memory stays flat however many
      // iterations run.
      out->clear();
      w->Write(6, prtmp::MessageHeader{prtmp::kVideo, t.timestamp, 1}, head, t.Remaining(), *out);
      return plomb::Ok();
    });
  }
  std::vector<uint8_t> payload(20000, 0x42);
  // The first two payload bytes match the head used in BM_ChunkWriterFrame.
  payload[0] = 0x27;
  payload[1] = 1;
  uint32_t ts = 0;
  for (auto _ : state) {
    auto tag = plomb::rtmp::flv::VideoTagFromPayload(ts += 40, payload);
    pub->Publish(*tag);
  }
  // One item is counted per player per published tag, e.g. Arg(100) counts 100 deliveries per
  // iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_PublishFanout)->Arg(1)->Arg(10)->Arg(100);

// --- serve ---

int Serve(int port) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask is set before the server thread starts, so every thread started from here inherits it
  // and both signals are taken by the sigwait below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  plomb::log::SetLevel(plomb::log::Level::Warning);
  auto rs = srtmp::NewRelayService();
  rs->AllowPublish("bench");
  srtmp::RTMPServer server(rs, port);
  if (!server.Init()) return 1;
  std::thread t([&] { (void)server.Start(); });
  // The bound port is printed and flushed so a script reading stdout learns it and knows the
  // server is up.
  std::printf("listening %d\n", server.BoundPort());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)server.Stop();
  t.join();
  return 0;
}

// --- drive ---

int Drive(uint16_t port, const std::string& app, const std::string& name, int players, int seconds) {
  prtmp::Client pub;
  if (!pub.Dial("127.0.0.1", port) || !pub.Connect(app)) {
    std::fprintf(stderr, "publisher could not connect\n");
    return 1;
  }
  auto psid = pub.CreateStream();
  if (!psid || !pub.Publish(*psid, name)) {
    std::fprintf(stderr, "publish refused\n");
    return 1;
  }
  (void)pub.SetChunkSize(4096);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> published{0};
  // Publisher: AVC sequence header, then 25 fps with a key frame every 50
  // frames; 4 Mbit/s on average. Audio every ~23 ms.
  std::thread publisher([&] {
    // Video goes on chunk stream 6 and audio on 4. The byte counter grows by the payload size
    // before the message is sent.
    auto send = [&](uint8_t type, uint32_t ts, std::vector<uint8_t>& p) {
      prtmp::Message m;
      m.csid = type == prtmp::kVideo ? 6 : 4;
      m.type = type;
      m.stream_id = *psid;
      m.timestamp = ts;
      m.payload = p;
      published += p.size();
      return static_cast<bool>(pub.Send(m));
    };
    std::vector<uint8_t> sh = {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1f, 0xff};
    std::vector<uint8_t> ash = {0xAF, 0, 0x11, 0x90};
    // The two headers are sent once, stamped 0, before any media frame.
    send(prtmp::kVideo, 0, sh);
    send(prtmp::kAudio, 0, ash);
    auto start = std::chrono::steady_clock::now();
    uint32_t frame = 0, audio = 0;
    while (!stop) {
      auto now = std::chrono::steady_clock::now();
      // ms is the time elapsed since start. Each inner loop sends every frame that has come due,
      // so after the 5 ms sleep or a slow Send it catches up in a burst. At 85 ms, for example,
      // video frames 0, 1 and 2 (due at 0, 40 and 80) have all gone out.
      uint32_t ms = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
      while (40 * frame <= ms) {
        // Every 50 frames carry one 80000-byte key frame and 49 frames of 18400 bytes, which is
        // 981600 bytes per 2 s, about 3.93 Mbit/s. Audio adds 200 bytes every 23 ms, about 70
        // kbit/s.
        bool key = frame % 50 == 0;
        std::vector<uint8_t> v(key ? 80000 : 18400, 0x33);
        v[0] = key ? 0x17 : 0x27;
        v[1] = 1;
        // Media timestamps start at 1, after the headers stamped 0. A failed Send ends the
        // publisher thread.
        if (!send(prtmp::kVideo, 40 * frame + 1, v)) return;
        ++frame;
      }
      while (23 * audio <= ms) {
        std::vector<uint8_t> a(200, 0x21);
        a[0] = 0xAF;
        a[1] = 1;
        if (!send(prtmp::kAudio, 23 * audio + 1, a)) return;
        ++audio;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> readers;
  // Each reader writes only its own slot, and the slots are read only after every reader has been
  // joined.
  std::vector<uint64_t> got(static_cast<size_t>(players), 0);
  std::atomic<int> ready{0};
  for (int i = 0; i < players; ++i) {
    readers.emplace_back([&, i] {
      prtmp::Client c;
      // A reader that cannot connect or play returns without counting as ready, and its slot stays
      // 0.
      if (!c.Dial("127.0.0.1", port) || !c.Connect(app)) return;
      auto sid = c.CreateStream();
      if (!sid || !c.Play(*sid, name)) return;
      ++ready;
      // From here on the bytes are only counted, not parsed.
      std::vector<uint8_t> buf(256 * 1024);
      // A 200 ms receive timeout makes recv return now and then, so the loop can see stop. The
      // negative result of a timeout is ignored, while 0 means the server closed the connection.
      timeval tv{0, 200000};
      setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (!stop) {
        ssize_t r = ::recv(c.fd(), buf.data(), buf.size(), 0);
        if (r == 0) break;
        if (r > 0) got[static_cast<size_t>(i)] += static_cast<uint64_t>(r);
      }
    });
  }
  // Waits at most 10 s for all players to reach play before the timed run begins.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ready < players && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::printf("ready %d\n", ready.load());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  publisher.join();
  for (auto& t : readers) t.join();
  // received_min includes players that never became ready, so a failed player shows up as 0. With
  // no players at all, 0 is printed instead of UINT64_MAX.
  uint64_t min = UINT64_MAX, total = 0;
  for (auto g : got) {
    min = std::min(min, g);
    total += g;
  }
  std::printf("published_bytes %llu players %d ready %d received_total %llu received_min %llu\n",
              static_cast<unsigned long long>(published.load()), players, ready.load(),
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(players ? min : 0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // serve needs a port, and drive needs a port, app, name, player count and seconds. Anything else
  // goes to Google Benchmark, which rejects flags it does not know.
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) return Serve(std::atoi(argv[2]));
  if (argc >= 7 && std::strcmp(argv[1], "drive") == 0) {
    return Drive(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
