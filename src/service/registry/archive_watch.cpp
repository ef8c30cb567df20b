// ArchiveRecorder: the playlist watch, its retry and the stop timer.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/log/log.h"
#include "service/recorder/paths.h"
#include "service/recorder/redact.h"
#include "service/recorder/timer_service.h"
#include "service/registry/archive_recorder.h"

namespace plomb::service::registry {

using recorder::JoinPath;
using recorder::RedactUrls;
using recorder::RunDetached;
using recorder::TimerService;

void ArchiveRecorder::ScheduleWatch(std::chrono::steady_clock::time_point began) {
  auto self = shared_from_this();
  TimerService::Shared().After(opt_.playlist_poll, [self, began] { self->PollPlaylist(began); });
}

// One look every poll interval, on the timer thread.
void ArchiveRecorder::PollPlaylist(std::chrono::steady_clock::time_point began) {
  if (stopped_) return;  // stopped at its end (or by an error) before the playlist came
  Video v = Snapshot();
  const std::string playlist = JoinPath(tmp_path_, v.Uid, recorder::kPlaylistName);
  struct stat st{};
  if (::stat(playlist.c_str(), &st) == 0) {
    log::Info("m3u8文件 {} 已生成。{}", playlist, RedactUrls(v.SourceURL));
    return;
  }
  const int err = errno;
  auto self = shared_from_this();
  if (err != ENOENT) {
    log::Error("检查文件 {} 时发生错误: {}\n", playlist, std::strerror(err));
    RunDetached("archive stop on error", [self] { self->StopOnError(); });
    return;
  }
  if (std::chrono::steady_clock::now() - began >= opt_.playlist_timeout) {
    log::Error("错误: 等待文件 {} 超时 {} 秒，文件仍未生成。{}", playlist,
               std::chrono::duration_cast<std::chrono::seconds>(opt_.playlist_timeout).count(),
               RedactUrls(v.SourceURL));
    RunDetached("archive playlist timeout", [self] { self->OnPlaylistTimeout(); });
    return;
  }
  ScheduleWatch(began);
}

void ArchiveRecorder::OnPlaylistTimeout() {
  StopOnError();
  Video v = Snapshot();
  if (static_cast<int64_t>(std::time(nullptr)) >= v.EndedAt) return;
  log::Info(" {}秒后将重新启动录制:{}", std::chrono::duration_cast<std::chrono::seconds>(opt_.retry_delay).count(),
            RedactUrls(v.SourceURL));
  if (auto host = host_.lock()) host->SetRetryPending(v.ID, true);
  auto self = shared_from_this();
  TimerService::Shared().After(opt_.retry_delay, [self] {
    RunDetached("archive retry", [self] { self->Recover(); });
  });
}

void ArchiveRecorder::Recover() {
  auto host = host_.lock();
  if (!host) return;
  // A new recorder of its own over a copy: this one has closed, and its late
  // calls must not touch the new recording.
  Video copy = Snapshot();
  copy.State = recorder::kStateRecording;
  host->RecoverRecorder(std::make_shared<Video>(std::move(copy)));
}

void ArchiveRecorder::ScheduleStop() {
  std::lock_guard<std::mutex> l(child_mu_);
  if (stopped_) return;
  const uint64_t generation = ++stop_generation_;  // an earlier timer no longer counts
  int64_t end;
  {
    std::lock_guard<std::mutex> vl(video_mu_);
    end = video_->EndedAt;
  }
  auto delay = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(end)) - std::chrono::system_clock::now();
  if (delay.count() < 0) delay = decltype(delay)::zero();
  // The timer keeps the recorder alive until its end, registered or not (a
  // newer recording of the same source may have taken its entry).
  auto self = shared_from_this();
  TimerService::Shared().After(std::chrono::duration_cast<TimerService::Clock::duration>(delay), [self, generation] {
    {
      std::lock_guard<std::mutex> l(self->child_mu_);
      if (generation != self->stop_generation_ || self->stopped_) return;
    }
    // Stopping waits for the child and the conversion: not on the timer thread.
    RunDetached("archive stop", [self] {
      if (auto st = self->Stop(); !st) log::Error("停止录制失败: {}", st.error().What());
    });
  });
}

bool ArchiveRecorder::MoveWindow(int64_t started_at, int64_t ended_at) {
  if (stopped_) return false;
  {
    std::lock_guard<std::mutex> l(video_mu_);
    video_->StartedAt = started_at;
    video_->EndedAt = ended_at;
  }
  // Before the child started, Start arms the timer with the new end itself.
  if (started_) ScheduleStop();
  return !stopped_;
}

}  // namespace plomb::service::registry
