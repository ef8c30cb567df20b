#pragma once
// Shared pieces of the recorder tests: a stand-in ffmpeg on PATH, settings
// pointing into a scratch directory, and waiting for conditions.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/settings/settings.h"
#include "support/servers.h"

namespace plomb::service::recorder::testing_support {

// Writes an executable "ffmpeg" into dir that behaves by $FAKE_FFMPEG:
// "hls" (default) appends a 2 s segment to the playlist (its last argument)
// every $FAKE_FFMPEG_DELAY seconds; "never" writes nothing; "quit" exits with
// 1 at once; "die" exits with 1 after $FAKE_FFMPEG_DIE_AFTER segments of its own.
inline void WriteFakeFfmpeg(const std::string& dir) {
  const std::string path = dir + "/ffmpeg";
  std::ofstream(path) << R"(#!/bin/sh
for last; do :; done
dir=$(dirname "$last")
echo "stand-in ffmpeg $$ $*"
[ "$FAKE_FFMPEG" = never ] && exec sleep 1000
[ "$FAKE_FFMPEG" = quit ] && exit 1
n=$(ls "$dir" | grep -c '^index_.*\.ts$')
own=0
[ -f "$last" ] || printf '#EXTM3U\n#EXT-X-TARGETDURATION:2\n' > "$last"
while :; do
  sleep ${FAKE_FFMPEG_DELAY:-0.1}
  f=$(printf 'index_%08d.ts' $n)
  echo x > "$dir/$f"
  printf '#EXTINF:2.000000,\n%s\n' "$f" >> "$last"
  n=$((n+1)); own=$((own+1))
  [ "$FAKE_FFMPEG" = die ] && [ $own -ge ${FAKE_FFMPEG_DIE_AFTER:-3} ] && exit 1
done
)";
  ::chmod(path.c_str(), 0755);
}

// A scratch tree with tmp/, rec/ and bin/ and the settings pointing there.
struct Scratch {
  testing::TempDir root;
  std::string tmp = root.path() + "/tmp";
  std::string rec = root.path() + "/rec";
  std::string bin = root.path() + "/bin";
  Scratch() {
    ::mkdir(tmp.c_str(), 0777);
    ::mkdir(rec.c_str(), 0777);
    ::mkdir(bin.c_str(), 0777);
    settings::Set("tmp_path", tmp);
    settings::Set("record_path", rec);
    settings::Set("save_tmp", "false");
  }
  // Only the stand-in (and the basic tools it uses) on PATH, in its default
  // mode whatever an earlier test of the same process asked of it.
  void UseFakeFfmpeg() {
    for (const char* mode : {"FAKE_FFMPEG", "FAKE_FFMPEG_DELAY", "FAKE_FFMPEG_DIE_AFTER"}) ::unsetenv(mode);
    WriteFakeFfmpeg(bin);
    ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  }
};

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

inline bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  return s.empty() || s.find(") Z") != std::string::npos;
}

inline int CountLines(const std::string& path, const std::string& prefix) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

}  // namespace plomb::service::recorder::testing_support
