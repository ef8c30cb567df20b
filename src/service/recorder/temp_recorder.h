#pragma once
// TempRecorder: one source recorded on demand for live viewing. One ffmpeg
// child writes a rolling HLS window into tmp_path/<uid>/; pullers wait in
// GetVideo until the playlist exists (or the start failed); viewers keep it
// alive with heartbeats; it stops itself once no viewer has sent one for
// longer than the expiry. A child that dies while the recorder runs is
// started again into the same playlist after a growing back-off.
//
// Threads: Start runs on a thread of the caller's choosing (StartAsync makes
// one); the playlist watch, the heartbeat monitor and restarts run on the
// shared TimerService; waiting for a killed child happens on the stopping
// thread. No thread is kept per recorder.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "service/recorder/recorder.h"
#include "toolkit/syncmap/sync_map.h"

namespace plomb::service::recorder {

struct TempRecorderOptions {
  std::chrono::milliseconds playlist_timeout{20000};  // start fails without a playlist by then
  std::chrono::milliseconds playlist_poll{10};
  std::chrono::milliseconds heartbeat_tick{5000};     // first tick one tick after ready
  int64_t heartbeat_expiry_s = 30;                    // a client older than this is dropped
  std::chrono::milliseconds restart_min{1000};        // back-off after a child ends by itself
  std::chrono::milliseconds restart_max{30000};
  std::chrono::milliseconds restart_reset{60000};     // a child that ran this long resets it
  int echo_fd = 1;                                    // second copy of ffmpeg's output, -1 for none
};

class TempRecorder : public Recorder, public std::enable_shared_from_this<TempRecorder> {
 public:
  // Builds only: reads tmp_path and record_path, starts nothing (it runs
  // under the registry's creation lock).
  static std::shared_ptr<TempRecorder> New(VideoRef video, SaveVideoFn save, OnClose on_close,
                                           TempRecorderOptions options = {});
  ~TempRecorder() override;

  // Starts the child and the playlist watch, or records why it could not.
  void Start();
  // Start on a new detached thread.
  void StartAsync();

  // Waits for the start result; the recording, or the start failure (after
  // which this puller has closed the recorder).
  Result<VideoRef> GetVideo();

  void AddHeart(const std::string& client_id);
  bool HasClient(const std::string& client_id) const;
  size_t ClientCount() const;

  // A clip of the newest seconds (normalised first).
  Result<Clip> RecordVideo(int32_t seconds) override;
  Status Stop() override;
  // Saves the row when the setting save_tmp is true.
  Status SaveData();

  VideoRef GetVideoRef() const override { return video_; }
  int8_t State() const { return state_.load(); }
  // The running child's process id, 0 when none.
  pid_t ChildPid() const;
  int Restarts() const { return restarts_.load(); }

  // <= 0 -> 60, 1..9 -> 10, > 1200 -> 1200.
  static int32_t NormalizeRecordDuration(int32_t seconds);

 private:
  TempRecorder(VideoRef video, SaveVideoFn save, OnClose on_close, TempRecorderOptions options);

  void SetError(Error e);
  void SetState(int8_t s);
  void ScheduleWatch(std::chrono::steady_clock::time_point began);
  void PollPlaylist(std::chrono::steady_clock::time_point began);
  void OnReady();
  // Fails the start with the cancel error (state 3) and ends every wait
  // for it, unless it has already been settled.
  void SettleCancelled();
  void ScheduleMonitor();
  void MonitorTick();
  Status SpawnChild();  // child_mu_ held
  void OnChildExit(uint64_t generation, const process::ExitStatus& st);
  void Restart(uint64_t generation);
  void CloseLogFile();
  void KillFFmpeg();
  Status InitReady();

  const VideoRef video_;
  const SaveVideoFn save_;
  const OnClose on_close_;
  const TempRecorderOptions opt_;
  const std::string temp_path_;
  const std::string record_path_;
  std::string url_for_log_;

  // Guards init_error_ and settled_, the way out of state 0.
  std::mutex init_mu_;
  std::condition_variable init_cv_;
  std::optional<Error> init_error_;
  bool settled_ = false;
  std::atomic<int8_t> state_{0};
  std::atomic<bool> cancelled_{false};

  // Writes of the shared Video's fields after start, and copies for saving.
  mutable std::mutex video_mu_;

  // The child and everything a restart touches.
  mutable std::mutex child_mu_;
  std::vector<std::string> args_;
  process::Child child_;
  uint64_t generation_ = 0;
  int log_fd_ = -1;
  bool restart_allowed_ = true;
  uint64_t restart_timer_ = 0;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point child_started_;
  std::atomic<int> restarts_{0};

  toolkit::SyncMap<int64_t> client_heart_;
};

}  // namespace plomb::service::recorder
