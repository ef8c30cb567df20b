// Recording engine figures:
//  PullToReady      pull-to-ready latency of a live recorder beside the bare
//                   ffmpeg command reaching its first playlist, same source.
//  IdleRecorders/N  the daemon's own CPU, memory and threads per live
//                   recorder with a cheap stand-in ffmpeg on PATH.
//  Clip1200         a 1200 s clip beside the bare ffmpeg concat of the same
//                   segments.
// Needs ffmpeg on PATH (a real-time UDP feeder is started for PullToReady).

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/log/log.h"
#include "platform/process/process.h"
#include "platform/settings/settings.h"
#include "service/recorder/clip.h"
#include "service/recorder/commands.h"
#include "service/recorder/concat_list.h"
#include "service/recorder/paths.h"
#include "service/recorder/playlist.h"
#include "service/recorder/temp_recorder.h"
#include "service/recorder/timer_service.h"
#include "side_by_side.h"

namespace rec = plomb::service::recorder;
namespace proc = plomb::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Built once on first call, through the static's initializer lambda. It points the tmp_path and
// record_path settings into the new tree, turns save_tmp off and sets the log level to Warning, so
// every benchmark calls it before any recorder or clip code reads those settings.
std::string Scratch() {
  static std::string dir = [] {
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/plomb-bench-XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    for (const char* sub : {"/tmp", "/rec", "/bin", "/bare"}) ::mkdir((d + sub).c_str(), 0777);
    plomb::settings::Set("tmp_path", d + "/tmp");
    plomb::settings::Set("record_path", d + "/rec");
    plomb::settings::Set("save_tmp", "false");
    plomb::log::SetLevel(plomb::log::Level::Warning);
    return d;
  }();
  return dir;
}

// Binding to loopback with port 0 lets the kernel pick an unused UDP port. getsockname reads the
// port back, and ntohs turns it into host order before the socket is closed.
int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls stat every 10 ms and returns true as soon as the path exists, or false once the limit has
// passed. It checks only existence, not content.
bool WaitFile(const std::string& path, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  struct stat st{};
  while (Clock::now() < end) {
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Each entry in /proc/self/task is one thread of this process; the "." and ".." entries are
// skipped.
int Threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// substr(6) drops "VmRSS:", and stol skips the leading blanks and stops at the " kB" suffix. It
// returns 0 if the line is never found.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// User plus system CPU of the whole process, summed over all its threads. For example, utime 1 s +
// 500000 µs and stime 0 s + 250000 µs give 1.75.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// (a) ------------------------------------------------------------------------

void BM_PullToReady(benchmark::State& state) {
  const std::string dir = Scratch();
  const std::string sample = dir + "/sample.ts";
  // The 6 s sample is made once and reused by all four registered runs, since Scratch returns the
  // same directory each time. Its GOP of 25 frames at 25 fps puts a keyframe every second.
  if (!std::filesystem::exists(sample)) {
    auto st = proc::Run({"ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-f",
                                    "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "6", "-c:v",
                                    "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a",
                                    "aac", "-f", "mpegts", sample}});
    if (!st) return state.SkipWithError("cannot make the sample");
  }
  const std::string url = "udp://127.0.0.1:" + std::to_string(FreeUdpPort());
  // -re feeds at real-time rate, and -stream_loop -1 repeats the sample forever, so the UDP source
  // stays live through every iteration of both kinds.
  auto feeder = proc::Spawn({"ffmpeg", {"-v", "error", "-re", "-stream_loop", "-1", "-i", sample, "-c", "copy",
                                        "-f", "mpegts", url + "?pkt_size=1316"}});
  if (!feeder) return state.SkipWithError("no feeder");
  // Argument 1 times the bare ffmpeg command, and 0 times a TempRecorder on the same URL.
  const bool bare = state.range(0) == 1;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static int n = 0;  // a fresh directory for every run
  for (auto _ : state) {
    // The argument is part of the uid, so bare and recorder runs never share a name even though n
    // alone already differs.
    const std::string uid = "run" + std::to_string(state.range(0)) + "-" + std::to_string(n++);
    Clock::time_point began = Clock::now();
    double took = 0;
    if (bare) {
      std::filesystem::create_directories(dir + "/bare/" + uid);
      // LiveRecordArgs gives the bare process the same argument list the recorder uses. Both
      // output streams go to /dev/null.
      auto child = proc::Spawn({"ffmpeg", rec::LiveRecordArgs(url, dir + "/bare", uid, "warning"),
                                proc::Output::File(devnull), proc::Output::File(devnull)});
      if (!child || !WaitFile(dir + "/bare/" + uid + "/index.m3u8", 20s)) return state.SkipWithError("bare failed");
      // took is read before Kill and Wait, so teardown stays out of the figure; with UseManualTime
      // only the value passed to SetIterationTime counts.
      took = std::chrono::duration<double>(Clock::now() - began).count();
      child->Kill();
      child->Wait();
    } else {
      auto video = std::make_shared<rec::Video>();
      video->SourceURL = url;
      rec::TempRecorderOptions opt;
      opt.echo_fd = devnull;
      auto r = rec::TempRecorder::New(video, nullptr, [](const rec::VideoRef&) { return plomb::Ok(); }, opt);
      r->StartAsync();
      // The recorder's time runs from just before New until GetVideo returns a value; Stop comes
      // after took is taken.
      if (!r->GetVideo()) return state.SkipWithError("recorder failed");
      took = std::chrono::duration<double>(Clock::now() - began).count();
      (void)r->Stop();
    }
    state.SetIterationTime(took);
  }
  ::close(devnull);
  // The feeder serves every iteration, so it is killed and reaped only after the loop.
  feeder->Kill();
  feeder->Wait();
}
// Alternating arguments keep the two under the same conditions.
BENCHMARK(BM_PullToReady)->ArgName("bare")->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// (b) ------------------------------------------------------------------------

void WriteStandIn(const std::string& bin) {
  // Writes a shell script named ffmpeg. It takes its last argument as the playlist path, writes a
  // header at once, then every 2 s creates an empty segment and appends its entry, so a recorder
  // sees a growing playlist while nothing is decoded.
  const std::string path = bin + "/ffmpeg";
  // One playlist and a segment at once, then a segment every 2 s.
  std::ofstream(path) << R"(#!/bin/sh
for last; do :; done
dir=$(dirname "$last")
n=0
printf '#EXTM3U\n#EXT-X-TARGETDURATION:2\n' > "$last"
while :; do
  f=$(printf 'index_%08d.ts' $n)
  : > "$dir/$f"
  printf '#EXTINF:2.000000,\n%s\n' "$f" >> "$last"
  n=$((n+1))
  sleep 2
done
)";
  ::chmod(path.c_str(), 0755);
}

void BM_IdleRecorders(benchmark::State& state) {
  const std::string dir = Scratch();
  // The script's directory goes first on PATH, so every recorder's ffmpeg resolves to it; the old
  // PATH is put back after the loop.
  WriteStandIn(dir + "/bin");
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (dir + "/bin:/usr/bin:/bin").c_str(), 1);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Raises the soft open-file limit to the hard limit, so the 500-recorder run gets as many
  // descriptors as the process is allowed.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  const int n = static_cast<int>(state.range(0));
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    // The shared threads (process supervisor, timers) exist before the baseline.
    (void)proc::Run({"true", {}});
    rec::TimerService::Shared().After(0ms, [] {});
    // The pause lets those shared threads start before threads0 and rss0 are read, so they are not
    // charged to the recorders.
    std::this_thread::sleep_for(100ms);
    const int threads0 = Threads();
    const long rss0 = RssKiB();
    std::vector<std::shared_ptr<rec::TempRecorder>> all;
    for (int i = 0; i < n; ++i) {
      auto video = std::make_shared<rec::Video>();
      // The script ignores every argument but the last, so this source is never read; the index
      // only makes each URL differ.
      video->SourceURL = "udp://127.0.0.1:1/" + std::to_string(i);
      rec::TempRecorderOptions opt;
      opt.echo_fd = devnull;
      auto r = rec::TempRecorder::New(video, nullptr, [](const rec::VideoRef&) { return plomb::Ok(); }, opt);
      r->StartAsync();
      all.push_back(r);
    }
    for (auto& r : all) {
      if (!r->GetVideo()) return state.SkipWithError("a recorder failed");
      r->AddHeart("viewer");
    }
    // Two seconds of settling keep startup work out of the CPU window that begins next.
    std::this_thread::sleep_for(2s);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    for (int round = 0; round < 3; ++round) {  // 15 s with a heartbeat per viewer every 5 s
      for (auto& r : all) r->AddHeart("viewer");
      std::this_thread::sleep_for(5s);
    }
    // cpu_pct_of_core is 100 × cpu / wall: 0.3 s of CPU over 15 s of wall time gives 2. With n =
    // 500 and RSS grown by 50000 KiB, rss_kib_per_recorder is 100.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const int threads = Threads();
    const long rss = RssKiB();
    // Stopped only after every figure has been read, so shutdown does not blur them.
    for (auto& r : all) (void)r->Stop();
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["rss_kib_per_recorder"] = double(rss - rss0) / n;
    state.counters["threads_per_recorder"] = double(threads - threads0) / n;
    state.counters["threads_extra"] = threads - threads0;
  }
  ::close(devnull);
  ::setenv("PATH", saved_path.c_str(), 1);
}
// One iteration per size; each one holds at least 2 s of settling plus 15 s of heartbeats.
BENCHMARK(BM_IdleRecorders)->Arg(1)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

// (c) ------------------------------------------------------------------------

std::string Segments1200() {
  // Made once: 1230 s of HLS in 2 s segments, 30 s more than the clip asks for. -hls_list_size 0
  // keeps every segment in the playlist.
  const std::string dir = Scratch() + "/tmp/long";
  if (!std::filesystem::exists(dir + "/index.m3u8")) {
    std::filesystem::create_directories(dir);
    auto st = proc::Run({"ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f",
                                    "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "1230", "-c:v",
                                    "libx264", "-preset", "ultrafast", "-g", "48", "-keyint_min", "48",
                                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "hls", "-hls_time", "2",
                                    "-hls_list_size", "0", "-hls_segment_filename", dir + "/index_%08d.ts",
                                    dir + "/index.m3u8"}});
    // An empty string is the failure signal that BM_Clip1200 checks.
    if (!st) return "";
  }
  return dir;
}

void BM_Clip1200(benchmark::State& state) {
  const std::string dir = Segments1200();
  if (dir.empty()) return state.SkipWithError("cannot make the segments");
  const bool bare = state.range(0) == 1;
  const std::string out_dir = Scratch() + "/bare";
  // "long" is the directory name Segments1200 used under tmp. CutClip gets the same tmp directory,
  // name and 1200 s in its request, so both paths start from the same playlist.
  auto picked = rec::GetTsFileList(Scratch() + "/tmp", "long", 1200);
  if (!picked) return state.SkipWithError("no segments");
  // Only the bare path reads this list file.
  const std::string list = out_dir + "/list.txt";
  (void)rec::WriteConcatList(list, *picked);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    auto began = Clock::now();
    if (bare) {
      // -safe 0 lets concat accept absolute paths, -c copy avoids re-encoding, and aac_adtstoasc
      // rewrites the ADTS AAC from the TS segments into the form MP4 stores.
      auto st = proc::Run({"ffmpeg", {"-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", list, "-c", "copy",
                                      "-bsf:a", "aac_adtstoasc", out_dir + "/bare.mp4"},
                           proc::Output::Discard(), proc::Output::File(devnull)});
      if (!st) return state.SkipWithError("bare concat failed");
    } else {
      rec::ClipRequest req{Scratch() + "/rec", Scratch() + "/tmp", "long", "bench", 1200};
      auto clip = rec::CutClip(req, rec::kLiveClipMessages);
      if (!clip) return state.SkipWithError(clip.error().What().c_str());
    }
    // The whole concat or cut is timed, process start and exit included.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
  }
  // Reports how many segments were picked for the 1200 s window.
  state.counters["segments"] = picked->size();
  ::close(devnull);
}
// Three alternating pairs, three iterations each, so both kinds share the machine's changing
// state.
BENCHMARK(BM_Clip1200)->ArgName("bare")->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The recorder runs (bare:0) are compared with the bare ffmpeg runs (bare:1) by time.
// BM_IdleRecorders is not paired and reports only its counters.
int main(int argc, char** argv) {
  using plomb::bench::Ratio;
  return plomb::bench::RunSideBySide(argc, argv,
                                     {{"BM_PullToReady/bare:0", "BM_PullToReady/bare:1", Ratio::kTime},
                                      {"BM_Clip1200/bare:0", "BM_Clip1200/bare:1", Ratio::kTime}});
}
