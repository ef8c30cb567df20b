// TempRecorder: stop, kill, row saving and clips.

#include <unistd.h>

#include <ctime>

#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "service/recorder/temp_recorder.h"
#include "service/recorder/timer_service.h"

namespace plomb::service::recorder {

Status TempRecorder::SaveData() {
  if (!settings::GetBool("save_tmp")) return Ok();
  if (!save_) return Fail("no video store");
  Video copy;
  {
    std::lock_guard<std::mutex> l(video_mu_);
    copy = *video_;
  }
  Status st = save_(copy);
  if (st) {
    std::lock_guard<std::mutex> l(video_mu_);
    video_->ID = copy.ID;
    video_->CreatedAt = copy.CreatedAt;
    video_->UpdatedAt = copy.UpdatedAt;
  }
  return st;
}

void TempRecorder::CloseLogFile() {
  std::lock_guard<std::mutex> l(child_mu_);
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
}

void TempRecorder::KillFFmpeg() {
  process::Child child;
  {
    std::lock_guard<std::mutex> l(child_mu_);
    restart_allowed_ = false;
    if (restart_timer_) TimerService::Shared().Cancel(restart_timer_);
    restart_timer_ = 0;
    child = child_;
  }
  if (!child.Valid()) return;
  child.Kill();
  (void)child.Wait();  // ended, reaped and its output copied
}

Status TempRecorder::Stop() {
  {
    std::lock_guard<std::mutex> l(child_mu_);
    cancelled_ = true;  // no start or restart may start a child after this
  }
  {
    std::lock_guard<std::mutex> l(video_mu_);
    video_->EndedAt = std::time(nullptr);
  }
  log::Info("正在停止视频录制: {}", url_for_log_);
  SetState(kStateStopped);
  Status saved = SaveData();
  if (!saved) log::Error("保存视频数据失败: {}", saved.error().What());
  // A start that never became ready has failed; its pullers learn it now.
  SettleCancelled();
  // A failed save must not leave a child running nor the recorder registered.
  CloseLogFile();
  KillFFmpeg();
  log::Info("视频录制已停止: {}", url_for_log_);
  Status closed = on_close_ ? on_close_(video_) : Ok();
  if (!saved) return Fail(Error("保存视频数据失败：" + saved.error().What()));
  return closed;
}

Result<Clip> TempRecorder::RecordVideo(int32_t seconds) {
  ClipRequest req;
  req.record_path = record_path_;
  req.tmp_path = temp_path_;
  req.seconds = NormalizeRecordDuration(seconds);
  {
    std::lock_guard<std::mutex> l(video_mu_);
    req.uid = video_->Uid;
    req.source_url = video_->SourceURL;
  }
  return CutClip(req, kLiveClipMessages);
}

}  // namespace plomb::service::recorder
