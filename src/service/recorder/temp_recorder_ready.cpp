// TempRecorder: the playlist watch and the start result handed to pullers.

#include <sys/stat.h>

#include "platform/log/log.h"
#include "service/recorder/paths.h"
#include "service/recorder/temp_recorder.h"
#include "service/recorder/timer_service.h"

namespace plomb::service::recorder {

void TempRecorder::SetState(int8_t s) {
  state_.store(s);
  std::lock_guard<std::mutex> l(video_mu_);
  video_->State = s;
}

void TempRecorder::SetError(Error e) {
  {
    std::lock_guard<std::mutex> l(init_mu_);
    init_error_ = std::move(e);
    settled_ = true;
    SetState(kStateFailed);
  }
  init_cv_.notify_all();
}

void TempRecorder::ScheduleWatch(std::chrono::steady_clock::time_point began) {
  auto self = shared_from_this();
  TimerService::Shared().After(opt_.playlist_poll, [self, began] { self->PollPlaylist(began); });
}

// One look every poll interval, on the timer thread.
void TempRecorder::PollPlaylist(std::chrono::steady_clock::time_point began) {
  if (cancelled_) {
    SetError(Error("录制任务被取消"));
    return;
  }
  if (state_.load() != kStateStarting) return;
  struct stat st{};
  std::string playlist;
  {
    std::lock_guard<std::mutex> l(video_mu_);
    playlist = JoinPath(temp_path_, video_->Uid, kPlaylistName);
  }
  if (::stat(playlist.c_str(), &st) == 0) {
    OnReady();
    return;
  }
  if (std::chrono::steady_clock::now() - began >= opt_.playlist_timeout) {
    {
      std::lock_guard<std::mutex> l(child_mu_);
      restart_allowed_ = false;
    }
    // Killing waits for the child: not on the timer thread.
    auto self = shared_from_this();
    RunDetached("playlist timeout", [self] {
      self->KillFFmpeg();
      std::string index;
      {
        std::lock_guard<std::mutex> l(self->video_mu_);
        index = self->video_->IndexPath;
      }
      self->SetError(Error("M3U8文件生成超时: " + index));
    });
    return;
  }
  ScheduleWatch(began);
}

void TempRecorder::OnReady() {
  {
    std::lock_guard<std::mutex> l(init_mu_);
    if (settled_) return;
    if (!cancelled_) {
      settled_ = true;
      SetState(kStateRecording);
      init_cv_.notify_all();
      ScheduleMonitor();
      return;
    }
  }
  // Stopped while the playlist came: the pullers still get their answer.
  SetError(Error("录制任务被取消"));
}

void TempRecorder::SettleCancelled() {
  {
    std::lock_guard<std::mutex> l(init_mu_);
    if (settled_) return;
    init_error_ = Error("录制任务被取消");
    settled_ = true;
    SetState(kStateFailed);
  }
  init_cv_.notify_all();
}

Status TempRecorder::InitReady() {
  std::unique_lock<std::mutex> l(init_mu_);
  auto fail = [&]() -> Status {
    Error e = *init_error_;
    log::Info("{}", e.What());
    (void)on_close_(video_);
    return Fail(std::move(e));
  };
  if (state_.load() != kStateStarting) {
    if (!init_error_) return Ok();
    return fail();
  }
  init_cv_.wait(l, [&] { return settled_; });
  if (init_error_) return fail();
  if (auto st = SaveData(); !st) {
    init_error_ = st.error();
    return fail();
  }
  return Ok();
}

Result<VideoRef> TempRecorder::GetVideo() {
  if (auto st = InitReady(); !st) return tl::unexpected(st.error());
  return video_;
}

}  // namespace plomb::service::recorder
