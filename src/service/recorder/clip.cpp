/*
 * Cuts an MP4 clip from a recording's newest HLS segments. It makes a folder under record_path
 * named by a new id from NewStreamId, asks GetTsFileList for the segments covering the requested
 * seconds, builds an ffmpeg stream-copy command and runs it to its end. One of ffmpeg's outputs is
 * discarded and the other goes to a log file in the clip folder. The ClipMessages set chosen by
 * the caller supplies the log texts and the failure text, so live and archive clips share this one
 * path.
 */
#include "service/recorder/clip.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/log/log.h"
#include "platform/process/process.h"
#include "service/recorder/commands.h"
#include "service/recorder/concat_list.h"
#include "service/recorder/ids.h"
#include "service/recorder/paths.h"
#include "service/recorder/playlist.h"
#include "service/recorder/redact.h"

namespace plomb::service::recorder {

// The live and archive sets differ only in wording; each failure text carries the error and the
// redacted url.
const ClipMessages kLiveClipMessages = {
    "开始录制视频: {}",
    [](const Error& e, const std::string& url) { return fmt::format("视频录制失败：{},url={}", e.What(), url); },
    "视频录制完成: {},url={}"};

const ClipMessages kArchiveClipMessages = {
    "开始合并视频: {}",
    [](const Error& e, const std::string& url) { return fmt::format("合并视频失败：url={},{}", url, e.What()); },
    "合并视频完成: {},url={}"};

Result<Clip> CutClip(const ClipRequest& req, const ClipMessages& msgs) {
  const std::string clip_id = NewStreamId();
  const std::string dir = JoinPath(req.record_path, clip_id);
  const std::string output = JoinPath(dir, kMp4Name);
  // The redacted url appears only in log lines and failure texts; ffmpeg reads local segment
  // files, not the source.
  const std::string url = RedactUrls(req.source_url);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error("创建录制目录失败：" + fmt::format("mkdir {}: {}", dir, ec.message())));

  // A segment lookup error is returned as it is, without the message set's failure text.
  auto segments = GetTsFileList(req.tmp_path, req.uid, req.seconds);
  if (!segments) return tl::unexpected(segments.error());

  std::vector<std::string> args;
  // For example, 100 segments are joined inline as "a.ts|b.ts|…" into one concat: argument, while
  // 101 segments go through a list file in the clip folder.
  if (segments->size() <= kMaxInlineSegments) {
    std::string joined;
    for (const auto& s : *segments) {
      if (!joined.empty()) joined += '|';
      joined += s;
    }
    args = ClipArgs(joined, output);
  } else {
    const std::string list = JoinPath(dir, kConcatListName);
    if (auto st = WriteConcatList(list, *segments); !st) return Fail(Error(msgs.failure(st.error(), url)));
    args = ConcatListArgs(list, output);
  }

  const std::string log_path = JoinPath(dir, kClipLogName);
  // O_TRUNC overwrites any log left at this path.
  int log_fd = ::open(log_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (log_fd < 0)
    return Fail(Error("创建录制日志文件失败：" + fmt::format("open {}: {}", log_path, std::strerror(errno))));

  process::Command cmd{std::string(kFfmpeg), args, process::Output::Discard(), process::Output::File(log_fd)};
  // The looked-up path is used only in the log line; when the lookup fails, the bare program name
  // is logged instead.
  auto path = process::LookPath(cmd.program);
  log::Info(fmt::runtime(msgs.start), process::JoinCommandLine(path ? *path : cmd.program, cmd.args));
  // The log descriptor is closed after Run returns, whether or not ffmpeg succeeded.
  Status st = process::Run(cmd);
  ::close(log_fd);
  if (!st) return Fail(Error(msgs.failure(st.error(), url)));

  log::Info(fmt::runtime(msgs.done), output, url);
  // The clip's path is returned in RecordPathOf form, relative to record_path, together with its
  // id.
  return Clip{RecordPathOf(clip_id), clip_id};
}

}  // namespace plomb::service::recorder
