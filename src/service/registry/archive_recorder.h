#pragma once
// ArchiveRecorder: one scheduled window [started_at, ended_at] of a source,
// recorded by an ffmpeg child into an HLS playlist that keeps every segment
// (tmp_path/<uid>/) and joined into record_path/<uid>/index.mp4 at its end.
//
// A start whose playlist does not appear in time closes the recorder and
// asks the registry for a retry a little later while the window lasts. A
// child that ends by itself inside the window is started again into the same
// playlist after a growing back-off, so the window loses only the gap. The
// child of an earlier run of the row (before a restart of the daemon, or
// before a retry) is ended first, once it is shown to be ours.
//
// Threads: Start runs on its caller's thread (a scheduler job, a command
// thread or a retry); the playlist watch, the stop timer and restarts run on
// the shared TimerService; the stop itself (kill, conversion, row) runs on a
// thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/process/process.h"
#include "service/dao/dao.h"
#include "service/recorder/recorder.h"
#include "service/registry/archive_host.h"
#include "service/registry/archive_options.h"

namespace plomb::service::registry {

using recorder::OnClose;
using recorder::Video;
using recorder::VideoRef;

class ArchiveRecorder : public recorder::Recorder, public std::enable_shared_from_this<ArchiveRecorder> {
 public:
  // Builds only: reads tmp_path and record_path.
  static std::shared_ptr<ArchiveRecorder> New(VideoRef video, dao::Dao d, OnClose on_close,
                                              std::weak_ptr<ArchiveHost> host, ArchiveRecorderOptions options = {});
  ~ArchiveRecorder() override;

  // Starts the recording, or stops at once when the window is over. An error
  // after the child started (the row could not be saved) leaves it recording:
  // see Running().
  Status Start();
  // Ends the recording, converts it to MP4, closes the recorder and writes
  // the row (state 2, record_path). Later calls do nothing.
  Status Stop() override;
  // Ends a failed start: no conversion, no row written.
  void StopOnError();
  // The retry: the registry's RecoverRecorder with a copy of this recording.
  void Recover();
  // Moves the window of a running recording: its stop comes at the new end
  // (at once when that has passed). False once the recorder has stopped.
  bool MoveWindow(int64_t started_at, int64_t ended_at);

  // A clip of the newest seconds, unchanged.
  Result<recorder::Clip> RecordVideo(int32_t seconds) override;

  VideoRef GetVideoRef() const override { return video_; }
  // A consistent copy of the recording.
  Video Snapshot() const;
  // A child was started and the recorder has not stopped.
  bool Running() const;
  bool Stopped() const { return stopped_.load(); }
  // The running child's process id, 0 when none.
  pid_t ChildPid() const;
  int Restarts() const { return restarts_.load(); }
  // The registry's close sent the device "stop" and withdrew this
  // recording's publish permission; otherwise the recorder withdraws it.
  void MarkDesktopReleased() { desktop_released_ = true; }
  // This recording's hold on its device's publish permission.
  rtmp::PublishHolder PublishHolder() const { return publish_holder_; }

 private:
  ArchiveRecorder(VideoRef video, dao::Dao d, OnClose on_close, std::weak_ptr<ArchiveHost> host,
                  ArchiveRecorderOptions options);

  // final: the closing save; otherwise skipped once the recorder stopped.
  Status SaveVideo(bool final);
  Status SpawnChild();  // child_mu_ held
  void OnChildExit(uint64_t generation, const process::ExitStatus& st);
  void Restart(uint64_t generation);
  void ScheduleWatch(std::chrono::steady_clock::time_point began);
  void PollPlaylist(std::chrono::steady_clock::time_point began);
  void OnPlaylistTimeout();
  void ScheduleStop();
  // Raises the signal, ends the child and closes the log; true for the first
  // caller only.
  bool Halt(bool wait_for_child);
  void KillStaleChild();
  void WithdrawDesktop();

  const VideoRef video_;
  const dao::Dao d_;
  const OnClose on_close_;
  const std::weak_ptr<ArchiveHost> host_;
  const ArchiveRecorderOptions opt_;
  const std::string tmp_path_;
  const std::string record_path_;

  std::stop_source cancel_;
  std::atomic<bool> stopped_{false};  // Stop or StopOnError has begun
  std::atomic<bool> started_{false};  // a child was started
  std::string desktop_device_;        // allowed to publish for this recording
  const rtmp::PublishHolder publish_holder_ = rtmp::NewPublishHolder();
  std::atomic<bool> desktop_released_{false};

  // The shared Video's fields after construction, and copies for saving.
  mutable std::mutex video_mu_;
  // Serialises row writes, so a late save never overwrites the final one.
  std::mutex save_mu_;

  // The child and everything a restart or a timer touches.
  mutable std::mutex child_mu_;
  std::vector<std::string> args_;
  process::Child child_;
  uint64_t generation_ = 0;
  int log_fd_ = -1;
  // Timers are never cancelled: a stale one finds its generation changed (or
  // the recorder stopped) and does nothing.
  uint64_t stop_generation_ = 0;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point child_started_;
  std::atomic<int> restarts_{0};
};

}  // namespace plomb::service::registry
