// TempRecorder: construction, start of the child and its restarts.

#include "service/recorder/temp_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "service/recorder/commands.h"
#include "service/recorder/ids.h"
#include "service/recorder/paths.h"
#include "service/recorder/recording_dir.h"
#include "service/recorder/redact.h"
#include "service/recorder/timer_service.h"

namespace plomb::service::recorder {

std::shared_ptr<TempRecorder> TempRecorder::New(VideoRef video, SaveVideoFn save, OnClose on_close,
                                                TempRecorderOptions options) {
  return std::shared_ptr<TempRecorder>(
      new TempRecorder(std::move(video), std::move(save), std::move(on_close), options));
}

TempRecorder::TempRecorder(VideoRef video, SaveVideoFn save, OnClose on_close, TempRecorderOptions options)
    : video_(std::move(video)),
      save_(std::move(save)),
      on_close_(std::move(on_close)),
      opt_(options),
      temp_path_(settings::GetString("tmp_path")),
      record_path_(settings::GetString("record_path")),
      url_for_log_(RedactUrls(video_->SourceURL)),
      state_(video_->State) {}

TempRecorder::~TempRecorder() {
  // A recorder dropped without Stop (its start failed) leaves no child.
  std::lock_guard<std::mutex> l(child_mu_);
  restart_allowed_ = false;
  if (restart_timer_) TimerService::Shared().Cancel(restart_timer_);
  child_.Kill();
  if (log_fd_ >= 0) ::close(log_fd_);
}

void TempRecorder::StartAsync() {
  auto self = shared_from_this();
  RunDetached("recorder start", [self] { self->Start(); });
}

void TempRecorder::Start() {
  std::string uid;
  std::optional<Error> mkdir_error;
  {
    std::lock_guard<std::mutex> l(video_mu_);
    if (video_->Uid.empty()) {
      video_->Uid = NewStreamId();
      const std::string dir = JoinPath(temp_path_, video_->Uid);
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) mkdir_error = Error(fmt::format("mkdir {}: {}", dir, ec.message()));
    }
    uid = video_->Uid;
    if (!mkdir_error) video_->IndexPath = IndexPathOf(uid);
  }
  if (mkdir_error) {
    log::Error("创建目录失败: {}", mkdir_error->What());
    SetError(std::move(*mkdir_error));
    return;
  }

  std::lock_guard<std::mutex> l(child_mu_);
  if (cancelled_) {
    // Stopped before its start ran: no child may outlive the stop.
    SetError(Error("录制任务被取消"));
    return;
  }
  args_ = LiveRecordArgs(video_->SourceURL, temp_path_, uid, FfmpegLogLevel());
  const std::string log_path = JoinPath(temp_path_, uid, kRecordingLogName);
  log_fd_ = ::open(log_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (log_fd_ < 0) {
    SetError(Error("创建日志文件失败：" + fmt::format("open {}: {}", log_path, std::strerror(errno))));
    return;
  }
  if (auto st = SpawnChild(); !st) {
    ::close(log_fd_);
    log_fd_ = -1;
    std::string text = "启动 FFmpeg 失败：" + st.error().What();
    if (auto saved = SaveData(); !saved) text += ", 保存视频失败：" + saved.error().What();
    SetError(Error(text));
    return;
  }
  {
    std::lock_guard<std::mutex> vl(video_mu_);
    video_->StartedAt = std::time(nullptr);
  }
  ScheduleWatch(std::chrono::steady_clock::now());
}

Status TempRecorder::SpawnChild() {
  // ffmpeg prints its input URL; the log is served with the playlist.
  auto redact = [](std::string& chunk) {
    if (chunk.find("://") != std::string::npos) chunk = RedactUrls(chunk);
  };
  auto out = process::Output::Tee(log_fd_, opt_.echo_fd, redact);
  const uint64_t generation = generation_ + 1;
  std::weak_ptr<TempRecorder> weak = weak_from_this();
  // On the supervisor thread, which must not wait for child_mu_: the
  // decision is the timer thread's.
  auto on_exit = [weak, generation](const process::ExitStatus& st) {
    TimerService::Shared().After(std::chrono::milliseconds(0), [weak, generation, st] {
      if (auto self = weak.lock()) self->OnChildExit(generation, st);
    });
  };
  process::Command cmd{std::string(kFfmpeg), args_, out, out, on_exit};
  auto path = process::LookPath(cmd.program);
  log::Info("启动FFmpeg: {}", RedactUrls(process::JoinCommandLine(path ? *path : cmd.program, cmd.args)));
  auto child = process::Spawn(cmd);
  if (!child) return tl::unexpected(child.error());
  child_ = *child;
  child_started_ = std::chrono::steady_clock::now();
  generation_ = generation;
  {
    std::lock_guard<std::mutex> vl(video_mu_);
    video_->Pid = child_.Pid();
  }
  return Ok();
}

// On the timer thread: only decide and schedule.
void TempRecorder::OnChildExit(uint64_t generation, const process::ExitStatus& st) {
  std::lock_guard<std::mutex> l(child_mu_);
  if (generation != generation_ || cancelled_ || !restart_allowed_) return;
  int8_t s = state_.load();
  if (s != kStateStarting && s != kStateRecording) return;
  auto ran = std::chrono::steady_clock::now() - child_started_;
  if (backoff_.count() == 0 || ran >= opt_.restart_reset) backoff_ = opt_.restart_min;
  auto delay = backoff_;
  backoff_ = std::min(backoff_ * 2, opt_.restart_max);
  log::Warning("FFmpeg 意外退出 ({}), {}ms 后重新启动: {}", st.Text(), delay.count(), url_for_log_);
  std::weak_ptr<TempRecorder> weak = weak_from_this();
  restart_timer_ = TimerService::Shared().After(delay, [weak, generation] {
    if (auto self = weak.lock()) self->Restart(generation);
  });
}

void TempRecorder::Restart(uint64_t generation) {
  std::lock_guard<std::mutex> l(child_mu_);
  restart_timer_ = 0;
  if (generation != generation_ || cancelled_ || !restart_allowed_ || log_fd_ < 0) return;
  restarts_.fetch_add(1);
  log::Info("重新启动FFmpeg (第 {} 次): {}", restarts_.load(), url_for_log_);
  std::string uid;
  {
    std::lock_guard<std::mutex> vl(video_mu_);
    uid = video_->Uid;
  }
  Status st = RestoreRecordingDir(JoinPath(temp_path_, uid), log_fd_);
  if (st) st = SpawnChild();
  if (!st) {
    // Not found any more, or out of resources: try again later.
    log::Error("重新启动FFmpeg失败: {}", st.error().What());
    auto delay = backoff_;
    backoff_ = std::min(backoff_ * 2, opt_.restart_max);
    std::weak_ptr<TempRecorder> weak = weak_from_this();
    restart_timer_ = TimerService::Shared().After(delay, [weak, generation] {
      if (auto self = weak.lock()) self->Restart(generation);
    });
  }
}

pid_t TempRecorder::ChildPid() const {
  std::lock_guard<std::mutex> l(child_mu_);
  return child_.Done() ? 0 : child_.Pid();
}

int32_t TempRecorder::NormalizeRecordDuration(int32_t seconds) {
  if (seconds <= 0) return 60;
  if (seconds < 10) return 10;
  if (seconds > 1200) return 1200;
  return seconds;
}

}  // namespace plomb::service::recorder
