// The conversion at the end of an archive window: one hour of 2-second HLS
// segments joined into one MP4, through the archive path (playlist read,
// list file, ffmpeg concat) beside a bare ffmpeg concat of the same list.
// The hour is made from one stand-in segment copied 1800 times.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/process/process.h"
#include "service/recorder/commands.h"
#include "service/recorder/concat_list.h"
#include "service/recorder/hls_to_mp4.h"
#include "side_by_side.h"

namespace {

namespace fs = std::filesystem;
using namespace plomb;

// 1800 × 2 s = 3600 s, one hour.
constexpr int kSegments = 1800;  // one hour of 2 s segments
// Names the segment directory under tmp and is the uid handed to HlsToMp4.
const char* kUid = "20261217000000-0123456789abcdef0123456789abcdef";

// Builds the scratch tree once: one encoded segment copied into a finished playlist, plus a concat
// list of the same files. ok turns true only when all of that succeeded, and the destructor
// removes the tree.
struct Hour {
  std::string root, tmp, rec, dir, list;
  bool ok = false;

  // Any early return leaves ok false, and both benchmarks then skip.
  Hour() {
    char pattern[] = "/tmp/plomb-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    root = pattern;
    tmp = root + "/tmp";
    rec = root + "/rec";
    dir = tmp + "/" + kUid;
    fs::create_directories(dir);
    fs::create_directories(rec);
    // Only this 2 s segment is encoded; the loop below copies it, which keeps setup to one short
    // ffmpeg run.
    const std::string seg = root + "/segment.ts";
    auto made = process::Run({"ffmpeg",
                              {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-f", "lavfi",
                               "-i", "sine=frequency=440:sample_rate=44100", "-t", "2", "-c:v", "libx264", "-preset",
                               "veryfast", "-g", "48", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-f",
                               "mpegts", seg}});
    if (!made) {
      std::fprintf(stderr, "cannot make the segment: %s\n", made.error().What().c_str());
      return;
    }
    std::ofstream pl(dir + "/index.m3u8");
    pl << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    std::vector<std::string> files;
    for (int i = 0; i < kSegments; ++i) {
      char name[32];
      // %08d gives index_00000000.ts through index_00001799.ts, each listed with a 2 s EXTINF.
      std::snprintf(name, sizeof name, "index_%08d.ts", i);
      fs::copy_file(seg, dir + "/" + name, fs::copy_options::overwrite_existing);
      pl << "#EXTINF:2.000000,\n" << name << "\n";
      files.push_back(dir + "/" + name);
    }
    // ENDLIST marks the playlist as finished.
    pl << "#EXT-X-ENDLIST\n";
    // Written from the same file list, so the bare concat reads exactly the segments the archive
    // path does.
    list = root + "/bare_list.txt";
    ok = bool(service::recorder::WriteConcatList(list, files));
  }
  ~Hour() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// Function-local static: built by whichever benchmark runs first, outside its timed loop, and
// removed at program exit.
Hour& TheHour() {
  static Hour h;
  return h;
}

void BM_ArchiveConversion(benchmark::State& state) {
  Hour& h = TheHour();
  if (!h.ok) {
    state.SkipWithError("no stand-in hour");
    return;
  }
  for (auto _ : state) {
    // Each iteration runs the whole archive path (playlist read, list file, concat), writing into
    // h.rec.
    auto st = service::recorder::HlsToMp4(h.rec, h.tmp, kUid);
    if (!st) {
      state.SkipWithError(st.error().What().c_str());
      return;
    }
  }
  state.counters["segments"] = kSegments;
}

void BM_BareFfmpegConcat(benchmark::State& state) {
  Hour& h = TheHour();
  if (!h.ok) {
    state.SkipWithError("no stand-in hour");
    return;
  }
  const std::string out = h.root + "/bare.mp4";
  for (auto _ : state) {
    // ConcatListArgs builds the same concat command from the prepared list; both output streams
    // are discarded.
    auto st = process::Run({"ffmpeg", service::recorder::ConcatListArgs(h.list, out), process::Output::Discard(),
                            process::Output::Discard()});
    if (!st) {
      state.SkipWithError(st.error().What().c_str());
      return;
    }
  }
  state.counters["segments"] = kSegments;
}

// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true
// so both see the same machine state.
BENCHMARK(BM_BareFfmpegConcat)->Unit(benchmark::kMillisecond)->Iterations(2);
// Two iterations each, since one pass joins a full hour of segments.
BENCHMARK(BM_ArchiveConversion)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  // Archive time over bare time, for the same hour of segments.
  return plomb::bench::RunSideBySide(argc, argv,
                                     {{"BM_ArchiveConversion", "BM_BareFfmpegConcat", plomb::bench::Ratio::kTime}});
}
