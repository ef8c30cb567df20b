#include "service/recorder/playlist.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "service/recorder/paths.h"

namespace plomb::service::recorder {

Result<std::vector<Segment>> ReadPlaylist(const std::string& playlist, std::string_view dir) {
  std::ifstream in(playlist);
  if (!in) return Fail(Error("打开 M3U8 文件失败：" + fmt::format("open {}: {}", playlist, std::strerror(errno))));
  std::vector<Segment> out;
  std::string line;
  double pending = -1;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (line.rfind("#EXTINF:", 0) == 0) pending = std::strtod(line.c_str() + 8, nullptr);
      continue;
    }
    out.push_back({JoinPath(dir, line), pending > 0 ? pending : 2.0});
    pending = -1;
  }
  if (in.bad()) return Fail(Error("读取 M3U8 文件失败：" + fmt::format("read {}: {}", playlist, std::strerror(errno))));
  return out;
}

Result<std::vector<std::string>> PickNewest(const std::vector<Segment>& segments, int32_t seconds) {
  if (seconds <= 0 || segments.empty()) return Fail("没有可用的 TS 文件片段");
  size_t first = segments.size();
  double total = 0;
  while (first > 0 && total < seconds) total += segments[--first].seconds;
  std::vector<std::string> out;
  out.reserve(segments.size() - first);
  for (size_t i = first; i < segments.size(); ++i) out.push_back(segments[i].path);
  return out;
}

std::vector<std::string> SegmentsOnDisk(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // ffmpeg's "index_%08d.ts": fixed width, so the names sort by number.
    if (name.size() > 9 && name.rfind("index_", 0) == 0 && name.compare(name.size() - 3, 3, ".ts") == 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(JoinPath(dir, n));
  return out;
}

std::vector<std::string> SegmentsUntil(const std::vector<std::string>& files, int64_t end_unix) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    struct stat st{};
    if (::stat(f.c_str(), &st) != 0) continue;
    out.push_back(f);
    // A segment's time is when it was last written: the one finished after
    // the end holds the end itself, everything later is outside the window.
    if (st.st_mtim.tv_sec > end_unix || (st.st_mtim.tv_sec == end_unix && st.st_mtim.tv_nsec > 0)) break;
  }
  return out;
}

Result<std::vector<std::string>> GetTsFileList(std::string_view tmp_path, std::string_view uid,
                                               int32_t seconds) {
  std::string dir = JoinPath(tmp_path, uid);
  auto segments = ReadPlaylist(JoinPath(dir, kPlaylistName), dir);
  if (!segments) return tl::unexpected(segments.error());
  return PickNewest(*segments, seconds);
}

}  // namespace plomb::service::recorder
