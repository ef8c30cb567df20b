// ArchiveRecorder: stop, conversion, the closing hook and clips.

#include <unistd.h>

#include "platform/log/log.h"
#include "service/recorder/clip.h"
#include "service/recorder/hls_to_mp4.h"
#include "service/recorder/paths.h"
#include "service/recorder/playlist.h"
#include "service/recorder/redact.h"
#include "service/registry/archive_recorder.h"
#include "service/registry/stale_child.h"
#include "service/registry/stream_id.h"

namespace plomb::service::registry {

using recorder::RedactUrls;

bool ArchiveRecorder::Halt(bool wait_for_child) {
  if (stopped_.exchange(true)) return false;
  cancel_.request_stop();
  process::Child child;
  {
    // Pending restarts and the stop timer see stopped_ and do nothing.
    std::lock_guard<std::mutex> l(child_mu_);
    child = child_;
  }
  if (child.Valid()) {
    child.Kill();
    // The conversion must see the segments as the child left them.
    if (wait_for_child) (void)child.WaitFor(opt_.stop_kill_wait);
  }
  std::lock_guard<std::mutex> l(child_mu_);
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
  return true;
}

Status ArchiveRecorder::Stop() {
  if (!Halt(true)) return Ok();
  std::string url_text;
  std::string uid;
  int64_t end;
  {
    std::lock_guard<std::mutex> l(video_mu_);
    url_text = RedactUrls(video_->SourceURL);
    uid = video_->Uid;
    end = video_->EndedAt;
  }
  log::Info("正在停止拉流任务: {}", url_text);
  // Only the window: a child left running while the daemon was down kept
  // writing past its end. A join still running when the service stops ends
  // with it: the row stays unfinished and the next start joins again, never
  // beside a join left behind on the same file.
  std::stop_token stop;
  if (auto host = host_.lock()) stop = host->StopToken();
  if (IsStreamID(uid)) {
    const std::string list = recorder::JoinPath(record_path_, uid, recorder::kConcatListName);
    const std::string output = recorder::JoinPath(record_path_, uid, recorder::kMp4Name);
    if (int ended = KillStaleJoins(list, output, opt_.stale_kill_wait); ended > 0)
      log::Info("已结束上次运行留下的 {} 个合并进程: {}", ended, url_text);
  }
  Status converted = IsStreamID(uid) ? recorder::HlsToMp4(record_path_, tmp_path_, uid, end, stop)
                                     : Failf("invalid uid: \"{}\"", uid);
  // Segments that could not be joined are the only copy of the recording:
  // the row stays unfinished (and keeps its folder), so the next start of
  // the service joins them again; it never names an MP4 that is not there.
  const bool unjoined = !converted && IsStreamID(uid) &&
                        !recorder::SegmentsOnDisk(recorder::JoinPath(tmp_path_, uid)).empty();
  if (!converted) log::Error("HLS转MP4失败: {},url={}", RedactUrls(converted.error().What()), url_text);
  {
    std::lock_guard<std::mutex> l(video_mu_);
    video_->State = unjoined ? recorder::kStateRecording : recorder::kStateStopped;
  }
  if (unjoined) log::Warning("录制片段保留在临时目录，下次启动时重新转换: {}", recorder::JoinPath(tmp_path_, uid));
  Status closed = on_close_ ? on_close_(video_) : Ok();
  if (!desktop_released_) WithdrawDesktop();
  if (!closed) {
    log::Error("关闭回调执行失败: {}", closed.error().What());
    return closed;
  }
  log::Info("已停止拉流任务: {}", url_text);
  if (!unjoined) {
    std::lock_guard<std::mutex> l(video_mu_);
    video_->RecordPath = recorder::RecordPathOf(uid);
  }
  return SaveVideo(true);
}

void ArchiveRecorder::StopOnError() {
  if (!Halt(false)) return;
  if (on_close_) {
    if (auto st = on_close_(video_); !st) log::Error("关闭回调执行失败: {}", st.error().What());
  }
  if (!desktop_released_) WithdrawDesktop();
}

Result<recorder::Clip> ArchiveRecorder::RecordVideo(int32_t seconds) {
  recorder::ClipRequest req;
  req.record_path = record_path_;
  req.tmp_path = tmp_path_;
  req.seconds = seconds;
  {
    std::lock_guard<std::mutex> l(video_mu_);
    req.uid = video_->Uid;
    req.source_url = video_->SourceURL;
  }
  if (!IsStreamID(req.uid)) return Failf("invalid uid: \"{}\"", req.uid);
  return recorder::CutClip(req, recorder::kArchiveClipMessages);
}

}  // namespace plomb::service::registry
