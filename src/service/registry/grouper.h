#pragma once
// Grouper: the registry and router of running recorders. At most one live
// recorder and one archive recorder per source URL; pulls, heartbeats and
// clips are routed by URL; every recorder closes through its onClose; its
// own scheduler owns every archive start (restored ones, rescheduled ones
// and new ones from the service layer), so a row's task_id always names a
// job of this scheduler.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "cron/cron.h"
#include "platform/base/error.h"
#include "service/dao/dao.h"
#include "service/model/video.h"
#include "service/recorder/clip.h"
#include "service/rtmp/relay.h"

namespace plomb::service::registry {

using VideoRef = std::shared_ptr<model::Video>;

class Grouper {
 public:
  virtual ~Grouper() = default;

  // Live (archived 0): the recording serving the URL (an archive's when one
  // runs, else the live recorder's, made on first use), once it is ready.
  // Archive (archived 1): makes, registers and starts an archive recorder.
  virtual Result<VideoRef> PullVideo(VideoRef v) = 0;
  // A heartbeat of the client; with a source URL only the first counts.
  virtual Status HealthCheck(const std::string& client_id, std::span<const std::string> source_urls = {}) = 0;
  // A clip of the URL's recording: its record path and clip id.
  virtual Result<recorder::Clip> RecordVideo(const std::string& source_url, int32_t seconds) = 0;
  // Reschedules the archive starts of these rows after their times changed.
  virtual Status ReloadVideoRecordTask(std::span<const int64_t> ids) = 0;
  // Moves the window of these archive rows. Each row is judged as it was
  // stored before the change: a running archive keeps its recorder and child
  // and only has its end moved; a pending one is rescheduled at its new
  // start (the next second when that has passed); rows of other kinds or
  // already finished only get their times written. The store's update error
  // comes back unchanged; rescheduling failures are logged.
  virtual Status UpdateArchiveWindow(std::span<const int64_t> ids, int64_t started_at, int64_t ended_at) = 0;
  // Schedules the start of archive row `id` once, at the instant
  // `start_unix` (the next second when that has passed), on the registry's
  // scheduler, and writes the entry's id as the row's task_id (0 when
  // scheduling failed); a failed write is tried again when the entry fires
  // and does not keep it from running. Serialised with every other schedule
  // change of the row. When the entry fires, `job` runs under the row's lock
  // only while the row still wants this start: it exists, is not finished,
  // its start has come and this entry is its latest (named by its task_id,
  // or by this process's own record while the id could not be written).
  virtual Result<cron::EntryID> ScheduleArchiveStart(int64_t id, int64_t start_unix, std::function<void()> job) = 0;
  // Stops every live recorder and marks running temporary rows stopped;
  // archive recorders and the scheduler go on.
  virtual void Stop() = 0;

  virtual size_t GetTempRecorderCount() const = 0;
  virtual size_t GetArchiveRecorderCount() const = 0;
};

// Makes the registry over the store and the relay, starts its scheduler and
// restores the unfinished archive rows (a failure there ends the process).
std::shared_ptr<Grouper> NewGrouper(dao::Dao d, std::shared_ptr<rtmp::RelayService> rs);

}  // namespace plomb::service::registry
