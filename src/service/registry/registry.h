#pragma once
// Registry: the Grouper of this process. Live recorders and archive
// recorders are kept in two maps keyed by source URL; a recorder leaves its
// map through the closing hook, which removes the entry only while it still
// holds that recorder. Archive rows are tracked by id as well, so a change of
// a window reaches the recorder that runs it, and a row is never started
// twice in one process.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "cron/cron.h"
#include "service/recorder/temp_recorder.h"
#include "service/registry/archive_host.h"
#include "service/registry/archive_options.h"
#include "service/registry/archive_recorder.h"
#include "service/registry/grouper.h"
#include "service/registry/row_locks.h"
#include "service/registry/stop_gate.h"
#include "toolkit/syncmap/sync_map.h"

namespace plomb::service::registry {

struct RegistryOptions {
  recorder::TempRecorderOptions temp;
  ArchiveRecorderOptions archive;
};

class Registry : public Grouper, public ArchiveHost, public std::enable_shared_from_this<Registry> {
 public:
  // Makes the registry and starts its scheduler; restores nothing (NewGrouper
  // calls InitRunningArchivedVideos).
  static std::shared_ptr<Registry> New(dao::Dao d, std::shared_ptr<rtmp::RelayService> rs,
                                       RegistryOptions options = {});
  ~Registry() override;

  Result<VideoRef> PullVideo(VideoRef v) override;
  Status HealthCheck(const std::string& client_id, std::span<const std::string> source_urls = {}) override;
  Result<recorder::Clip> RecordVideo(const std::string& source_url, int32_t seconds) override;
  Status ReloadVideoRecordTask(std::span<const int64_t> ids) override;
  Status UpdateArchiveWindow(std::span<const int64_t> ids, int64_t started_at, int64_t ended_at) override;
  Result<cron::EntryID> ScheduleArchiveStart(int64_t id, int64_t start_unix, std::function<void()> job) override;
  void Stop() override;
  size_t GetTempRecorderCount() const override { return temp_.Len(); }
  size_t GetArchiveRecorderCount() const override { return archive_.Len(); }

  // Schedules every archive row whose end is still ahead (restarting its
  // recording at its start, or at the next second when that has passed), and
  // finishes the rows whose window ended while the service was down.
  Status InitRunningArchivedVideos();

  // ArchiveHost: a retry, registered only once its start succeeded; a failed
  // one is tried again later while the window's end is ahead.
  void RecoverRecorder(VideoRef v) override;
  void SetRetryPending(int64_t id, bool pending) override;
  rtmp::RelayService* Relay() override { return rs_.get(); }
  std::stop_token StopToken() const override { return cancel_.get_token(); }

  std::shared_ptr<recorder::TempRecorder> FindTemp(const std::string& url) const;
  std::shared_ptr<ArchiveRecorder> FindArchive(const std::string& url) const;
  // The archive recorder working on that row, when one is alive.
  std::shared_ptr<ArchiveRecorder> ArchiveOfRow(int64_t id) const;
  cron::Cron& Scheduler() { return *cron_; }

 private:
  Registry(dao::Dao d, std::shared_ptr<rtmp::RelayService> rs, RegistryOptions options);

  sql::Context Ctx() const;
  OnClose CloseHook();
  Status onClose(const VideoRef& v);
  // Removes the entry that holds the recording v and gives its recorder;
  // nullopt when none does.
  template <typename Map>
  auto RemoveHolding(Map& map, const VideoRef& v);  // mu_ held
  // A new archive recorder, tracked under its row id.
  std::shared_ptr<ArchiveRecorder> MakeArchiveLocked(VideoRef v);  // mu_ held
  std::shared_ptr<ArchiveRecorder> MakeArchive(VideoRef v);
  // A live recording of a relay URL holds its device's publish permission
  // from its creation to its close.
  void HoldDesktop(const VideoRef& v);
  struct DesktopHold {
    std::string device;
    rtmp::PublishHolder holder = 0;
  };
  std::optional<DesktopHold> TakeDesktopHold(const Video* v);
  // Registers under its source URL unless the recorder stopped meanwhile.
  void RegisterArchive(const std::shared_ptr<ArchiveRecorder>& rec);
  bool RetryPending(int64_t id) const;
  // A start job, given the row as stored when it fired (nullopt when it
  // could not be read).
  using StartJob = std::function<void(std::optional<Video> fresh)>;
  // The scheduled start of an archive row.
  void resumeArchiveJob(const Video& scheduled, std::optional<Video> fresh);
  // Schedules the row's start and writes its task_id; the row's lock held.
  Result<cron::EntryID> ScheduleRowLocked(int64_t id, int64_t start_unix, StartJob job);
  Result<cron::EntryID> ScheduleRow(const Video& row, int64_t start_unix);  // the row's lock held
  // Removes the row's scheduled start; its lock held. Only this process's
  // own record names it: a stored task_id may be an earlier run's, and so
  // the id of another row's start now.
  void RemoveRowStart(int64_t id);
  // The fired entry's check and run, under the row's lock (the entry's id is
  // read only then: the job may fire before its adder has written it).
  void RunArchiveStart(int64_t id, const std::atomic<cron::EntryID>& entry_of_job, const StartJob& job);
  // Schedules `job` once at that instant (the next second when it has passed).
  Result<cron::EntryID> AddArchiveStart(int64_t start_unix, std::function<void()> job);
  void ScheduleRetry(VideoRef v);

  const dao::Dao d_;
  const std::shared_ptr<rtmp::RelayService> rs_;
  const RegistryOptions opt_;
  std::stop_source cancel_;
  std::unique_ptr<cron::Cron> cron_;

  // Passed by every pull and clip while it may start a child, and closed by
  // Stop: a start either registers before Stop looks at the maps, or is
  // refused.
  StopGate stop_gate_;

  toolkit::SyncMap<std::shared_ptr<recorder::TempRecorder>> temp_;
  toolkit::SyncMap<std::shared_ptr<ArchiveRecorder>> archive_;

  // Guards removals from both maps, archive registrations and rows_, so a
  // close removes an entry only while it holds the closing recorder.
  mutable std::mutex mu_;
  struct RowTrack {
    std::weak_ptr<ArchiveRecorder> recorder;
    bool retry_pending = false;
  };
  std::map<int64_t, RowTrack> rows_;

  // The publish permissions of live recordings of relay URLs, by the
  // recording's Video. A leaf lock: taken inside the live map's creation.
  std::mutex publish_mu_;
  std::map<const Video*, DesktopHold> live_holds_;

  // Serialises each archive row's schedule changes and start job.
  RowLocks row_locks_;
  // The start entry each archive row was last given, and whether it was
  // written as the row's task_id; guarded by mu_. While the write has not
  // succeeded, this record decides which entry is the row's start.
  struct RowStart {
    cron::EntryID entry = 0;
    bool stored = false;
  };
  std::map<int64_t, RowStart> starts_;
};

}  // namespace plomb::service::registry
