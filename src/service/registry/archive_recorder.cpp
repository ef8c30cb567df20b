// ArchiveRecorder: construction, start of the child and its restarts.

#include "service/registry/archive_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "service/desktop/desktop.h"
#include "service/recorder/commands.h"
#include "service/recorder/ids.h"
#include "service/recorder/paths.h"
#include "service/recorder/recording_dir.h"
#include "service/recorder/redact.h"
#include "service/recorder/timer_service.h"
#include "service/registry/stale_child.h"
#include "service/registry/stream_id.h"

namespace plomb::service::registry {

using recorder::JoinPath;
using recorder::RedactUrls;
using recorder::TimerService;

// The constructor is private so every recorder is owned by a shared_ptr, which weak_from_this and
// shared_from_this in the timers and exit callback need.
std::shared_ptr<ArchiveRecorder> ArchiveRecorder::New(VideoRef video, dao::Dao d, OnClose on_close,
                                                      std::weak_ptr<ArchiveHost> host, ArchiveRecorderOptions options) {
  return std::shared_ptr<ArchiveRecorder>(
      new ArchiveRecorder(std::move(video), std::move(d), std::move(on_close), std::move(host), options));
}

ArchiveRecorder::ArchiveRecorder(VideoRef video, dao::Dao d, OnClose on_close, std::weak_ptr<ArchiveHost> host,
                                 ArchiveRecorderOptions options)
    : video_(std::move(video)),
      d_(std::move(d)),
      on_close_(std::move(on_close)),
      host_(std::move(host)),
      opt_(options),
      tmp_path_(settings::GetString("tmp_path")),
      record_path_(settings::GetString("record_path")) {}

// Taken under child_mu_ because Halt and Restart also read and write log_fd_ under it.
ArchiveRecorder::~ArchiveRecorder() {
  std::lock_guard<std::mutex> l(child_mu_);
  if (log_fd_ >= 0) ::close(log_fd_);
  // The child is not killed here: an archive outlives the daemon's stop.
}

Video ArchiveRecorder::Snapshot() const {
  std::lock_guard<std::mutex> l(video_mu_);
  return *video_;
}

bool ArchiveRecorder::Running() const { return started_.load() && !stopped_.load(); }

pid_t ArchiveRecorder::ChildPid() const {
  std::lock_guard<std::mutex> l(child_mu_);
  return child_.Valid() && !child_.Done() ? child_.Pid() : 0;
}

// Writes a snapshot, then copies back only the store-assigned ID and timestamps. This leaves other
// fields changed during the save untouched.
Status ArchiveRecorder::SaveVideo(bool final) {
  std::lock_guard<std::mutex> s(save_mu_);
  // A save of a running recording must never land after the final one.
  if (!final && stopped_) return Ok();
  Video copy = Snapshot();
  Status st = d_.SaveVideo(sql::Context::Background(), copy);
  if (st) {
    std::lock_guard<std::mutex> l(video_mu_);
    video_->ID = copy.ID;
    video_->CreatedAt = copy.CreatedAt;
    video_->UpdatedAt = copy.UpdatedAt;
  }
  return st;
}

void ArchiveRecorder::KillStaleChild() {
  Video v = Snapshot();
  // A Pid of 0 means the row records no child from an earlier run.
  if (v.Pid == 0) return;
  const std::string playlist = JoinPath(tmp_path_, v.Uid, recorder::kPlaylistName);
  switch (KillStaleRecorder(v.Pid, playlist, opt_.stale_kill_wait)) {
    case StaleKill::kForeign:
      log::Warning("进程 {} 不是本录制的 FFmpeg，不结束它: {}", v.Pid, RedactUrls(v.SourceURL));
      break;
    case StaleKill::kKilled:
      log::Info("已结束上次运行的 FFmpeg 进程 {}: {}", v.Pid, RedactUrls(v.SourceURL));
      break;
    case StaleKill::kStillAlive:
      log::Warning("上次运行的 FFmpeg 进程 {} 仍未退出: {}", v.Pid, RedactUrls(v.SourceURL));
      break;
    case StaleKill::kNone:
      break;
  }
}

void ArchiveRecorder::WithdrawDesktop() {
  if (desktop_device_.empty()) return;
  // The withdrawal is skipped when the host is gone or has no relay, but the device is still
  // cleared, so a second call does nothing.
  if (auto host = host_.lock(); host && host->Relay()) host->Relay()->WithdrawPublish(desktop_device_, publish_holder_);
  desktop_device_.clear();
}

Status ArchiveRecorder::Start() {
  Video v = Snapshot();
  // EndedAt is in seconds. For example, with EndedAt 1000 and now 1005, no child is started and
  // the row is finished at once.
  if (v.EndedAt < static_cast<int64_t>(std::time(nullptr))) {
    // The window ended while nobody recorded it (or while the daemon was
    // down): end what an earlier run left and finish the row.
    if (IsStreamID(v.Uid)) KillStaleChild();
    // started_ is still false here, so Stop's Halt finds no child of this run to kill.
    return Stop();
  }

  if (desktop::IsDesktopRelayURL(v.SourceURL)) {
    auto device = desktop::ExtractDeviceIDWithURL(v.SourceURL);
    if (!device) return FailWrap("extract device id failed: ", device.error());
    auto host = host_.lock();
    rtmp::RelayService* rs = host ? host->Relay() : nullptr;
    if (rs == nullptr) return FailWrap("get desktop stream failed: ", Error("no relay service"));
    // Tied to cancel_, so a Halt during this wait interrupts GetDesktopStream.
    sql::Context ctx = sql::Context::Background().WithStop(cancel_.get_token());
    auto relay = desktop::GetDesktopStream(ctx, *rs, *device, publish_holder_, opt_.desktop_wait);
    if (!relay) return FailWrap("get desktop stream failed: ", relay.error());
    desktop_device_ = *device;
    std::lock_guard<std::mutex> l(video_mu_);
    // The relay URL replaces the desktop URL, so the child's arguments and Recover's copy use it.
    video_->SourceURL = *relay;
  }

  std::string uid;
  {
    std::lock_guard<std::mutex> l(video_mu_);
    // A uid is made only once; a retry's copy keeps it and so records into the same directory.
    if (video_->Uid.empty()) video_->Uid = recorder::NewStreamId();
    uid = video_->Uid;
  }
  // The uid becomes a path component below, so it is checked first; each failure from here on
  // releases the device's publish permission.
  if (!IsStreamID(uid)) {
    WithdrawDesktop();
    return Failf("invalid uid: \"{}\"", uid);
  }
  const std::string dir = JoinPath(tmp_path_, uid);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    WithdrawDesktop();
    return Fail(Error("创建临时目录失败：" + fmt::format("mkdir {}: {}", dir, ec.message())));
  }
  {
    std::lock_guard<std::mutex> l(video_mu_);
    video_->IndexPath = recorder::IndexPathOf(uid);
  }
  // Runs after the directory exists and before the spawn, so a child left from an earlier run
  // stops writing to the playlist the new child will use.
  KillStaleChild();

  {
    // child_mu_ is held through SpawnChild, as it requires, so an early exit callback waits until
    // child_ and generation_ are set.
    std::lock_guard<std::mutex> l(child_mu_);
    const std::string log_path = JoinPath(dir, recorder::kRecordingLogName);
    // O_TRUNC empties the log on each Start; restarts keep writing to this descriptor.
    log_fd_ = ::open(log_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (log_fd_ < 0) {
      WithdrawDesktop();
      return Fail(Error("创建日志文件失败：" + fmt::format("open {}: {}", log_path, std::strerror(errno))));
    }
    args_ = recorder::ArchiveRecordArgs(Snapshot().SourceURL, tmp_path_, uid, recorder::FfmpegLogLevel());
    if (auto st = SpawnChild(); !st) {
      ::close(log_fd_);
      log_fd_ = -1;
      std::string text = "启动 FFmpeg 失败：" + st.error().What();
      // A final save here is not skipped even though the recorder never stopped.
      if (auto saved = SaveVideo(true); !saved) text += ", 保存视频状态失败：" + saved.error().What();
      WithdrawDesktop();
      return Fail(Error(text));
    }
    // Set only after a successful spawn, so MoveWindow arms the stop timer only from here on.
    started_ = true;
  }
  {
    std::lock_guard<std::mutex> l(video_mu_);
    video_->State = recorder::kStateRecording;
  }
  // The playlist timeout is measured from this moment.
  ScheduleWatch(std::chrono::steady_clock::now());
  ScheduleStop();
  // A failed save is returned while the child keeps recording.
  return SaveVideo(false);
}

Status ArchiveRecorder::SpawnChild() {
  // ffmpeg prints its input URL, password included; the log stays beside
  // the playlist. Nothing is echoed: archive children outlive the daemon.
  auto err = process::Output::Tee(log_fd_, -1, [](std::string& chunk) {
    if (chunk.find("://") != std::string::npos) chunk = RedactUrls(chunk);
  });
  // generation_ changes only after a successful spawn. The callback's number becomes current only
  // then, and a failed spawn leaves generation_ unchanged.
  const uint64_t generation = generation_ + 1;
  std::weak_ptr<ArchiveRecorder> weak = weak_from_this();
  process::Command cmd{std::string(recorder::kFfmpeg), args_, process::Output::Discard(), err,
                       [weak, generation](const process::ExitStatus& st) {
                         // A weak pointer, so a running child does not keep the recorder alive.
                         if (auto self = weak.lock()) self->OnChildExit(generation, st);
                       }};
  // Its output pipe closes with the daemon; ffmpeg ignores SIGPIPE only once
  // it is past its first lines, so one started just before a stop would end.
  cmd.ignore_sigpipe = true;
  auto path = process::LookPath(cmd.program);
  log::Info("启动 FFmpeg 录制: {}", RedactUrls(process::JoinCommandLine(path ? *path : cmd.program, cmd.args)));
  auto child = process::Spawn(cmd);
  if (!child) return Fail(child.error());
  // The exit callback waits for child_mu_, held here, so it sees this child.
  child_ = *child;
  child_started_ = std::chrono::steady_clock::now();
  generation_ = generation;
  {
    std::lock_guard<std::mutex> vl(video_mu_);
    // Stored in the row so a later run can find and end this child.
    video_->Pid = child_.Pid();
  }
  return Ok();
}

// On the process supervisor's thread: only decide and schedule.
void ArchiveRecorder::OnChildExit(uint64_t generation, const process::ExitStatus& st) {
  std::lock_guard<std::mutex> l(child_mu_);
  // An old generation means a restart already replaced the child; a stop means the exit was caused
  // by Halt.
  if (generation != generation_ || stopped_ || cancel_.stop_requested()) return;
  int64_t end;
  std::string url;
  {
    std::lock_guard<std::mutex> vl(video_mu_);
    end = video_->EndedAt;
    url = video_->SourceURL;
  }
  // ScheduleStop's timer finishes the window, so no restart is scheduled.
  if (static_cast<int64_t>(std::time(nullptr)) >= end) return;  // the stop is due anyway
  auto ran = std::chrono::steady_clock::now() - child_started_;
  // With the defaults of 1000 and 30000 ms, delays go 1000, 2000, 4000, 8000, 16000, 30000, 30000.
  // A child that ran at least restart_reset starts the sequence again at 1000.
  if (backoff_.count() == 0 || ran >= opt_.restart_reset) backoff_ = opt_.restart_min;
  auto delay = backoff_;
  backoff_ = std::min(backoff_ * 2, opt_.restart_max);
  log::Warning("FFmpeg 意外退出 ({}), {}ms 后重新启动: {}", st.Text(), delay.count(), RedactUrls(url));
  std::weak_ptr<ArchiveRecorder> weak = weak_from_this();
  // The timer carries the exited child's generation; Restart acts only if no other spawn happened
  // since.
  TimerService::Shared().After(delay, [weak, generation] {
    if (auto self = weak.lock()) self->Restart(generation);
  });
}

void ArchiveRecorder::Restart(uint64_t generation) {
  {
    std::lock_guard<std::mutex> l(child_mu_);
    // A log_fd_ below 0 means Halt has already run.
    if (generation != generation_ || stopped_ || cancel_.stop_requested() || log_fd_ < 0) return;
    restarts_.fetch_add(1);
    log::Info("重新启动FFmpeg (第 {} 次): {}", restarts_.load(), RedactUrls(Snapshot().SourceURL));
    Status st = recorder::RestoreRecordingDir(JoinPath(tmp_path_, Snapshot().Uid), log_fd_);
    // On success SpawnChild moves generation_ past generation, so this timer's later copies do
    // nothing.
    if (st) st = SpawnChild();
    if (!st) {
      log::Error("重新启动FFmpeg失败: {}", RedactUrls(st.error().What()));
      // A failed spawn leaves generation_ unchanged, so the next try with the same generation
      // still counts, after a doubled delay.
      auto delay = backoff_;
      backoff_ = std::min(backoff_ * 2, opt_.restart_max);
      std::weak_ptr<ArchiveRecorder> weak = weak_from_this();
      TimerService::Shared().After(delay, [weak, generation] {
        if (auto self = weak.lock()) self->Restart(generation);
      });
      return;
    }
  }
  // The row carries the new child's id, so a restart of the daemon ends
  // this child and no other. Not on the timer thread: it waits for the store.
  auto self = shared_from_this();
  recorder::RunDetached("archive row save", [self] {
    if (auto st = self->SaveVideo(false); !st) log::Error("保存视频数据失败: {}", st.error().What());
  });
}

}  // namespace plomb::service::registry
