/*
 * Joins a recording's HLS segments into record_path/uid/index.mp4. The segment list comes from the
 * playlist, or from the .ts files on disk when the playlist yields none. The list is then cut at
 * an optional end time and written to a concat list, and ffmpeg joins the files; the stop token is
 * passed to Run with the command. A failed join removes its output.
 */
#include "service/recorder/hls_to_mp4.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/log/log.h"
#include "platform/process/process.h"
#include "service/recorder/commands.h"
#include "service/recorder/concat_list.h"
#include "service/recorder/paths.h"
#include "service/recorder/playlist.h"

namespace plomb::service::recorder {

Status HlsToMp4(const std::string& record_path, const std::string& tmp_path, const std::string& uid,
                int64_t end_unix, std::stop_token stop) {
  const std::string src_dir = JoinPath(tmp_path, uid);
  const std::string playlist = JoinPath(src_dir, kPlaylistName);
  std::vector<std::string> files;
  auto segments = ReadPlaylist(playlist, src_dir);
  if (segments) {
    for (auto& s : *segments) files.push_back(std::move(s.path));
  }
  // A missing or empty playlist falls back to listing the folder.
  if (files.empty()) files = SegmentsOnDisk(src_dir);
  // The playlist error is returned only when the disk listing is also empty; a readable but empty
  // playlist with no files reaches the failure below instead.
  if (files.empty() && !segments) return tl::unexpected(segments.error());
  // An end_unix of 0 or less means no cut.
  if (end_unix > 0) files = SegmentsUntil(files, end_unix);
  if (files.empty()) return Fail("没有找到 TS 文件");

  const std::string dir = JoinPath(record_path, uid);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error("创建目标目录失败：" + fmt::format("mkdir {}: {}", dir, ec.message())));
  const std::string output = JoinPath(dir, kMp4Name);

  const std::string list = JoinPath(dir, kConcatListName);
  // A list write failure is only logged; ffmpeg still runs, and a join that fails as a result is
  // reported below.
  if (auto st = WriteConcatList(list, files); !st) log::Error("{}", st.error().What());

  const std::string log_path = JoinPath(dir, kClipLogName);
  int log_fd = ::open(log_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (log_fd < 0)
    return Fail(Error("创建转换日志文件失败：" + fmt::format("open {}: {}", log_path, std::strerror(errno))));
  Status st = process::Run({std::string(kFfmpeg), ConcatListArgs(list, output), process::Output::Discard(),
                            process::Output::File(log_fd)},
                           stop);
  ::close(log_fd);
  if (!st) {
    // Half an MP4 (a full disk) is worse than none: nothing may take it for
    // the recording, and the next try needs the room.
    std::filesystem::remove(output, ec);
    return Fail(Error("合并 TS 文件为 MP4 失败：" + st.error().What()));
  }
  return Ok();
}

}  // namespace plomb::service::recorder
