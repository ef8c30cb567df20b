// Registry: archive starts on the registry's scheduler: restore at start-up,
// starts added by the service layer, reschedules, and retries.

#include <atomic>
#include <ctime>

#include <absl/time/clock.h>

#include "platform/log/log.h"
#include "service/recorder/redact.h"
#include "service/recorder/timer_service.h"
#include "service/registry/overdue_rows.h"
#include "service/registry/registry.h"
#include "service/registry/time_text.h"

namespace plomb::service::registry {

using recorder::RedactUrls;

namespace {

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// A deadlock victim or a dropped connection goes through on a second try.
Status WriteTaskId(const dao::Dao& d, const sql::Context& ctx, int64_t id, cron::EntryID entry) {
  Status st = d.UpdateVideoTaskId(ctx, id, static_cast<int32_t>(entry));
  if (!st && !ctx.Done()) st = d.UpdateVideoTaskId(ctx, id, static_cast<int32_t>(entry));
  if (!st) log::Error("写入归档视频任务ID失败: id={},task={}: {}", id, entry, st.error().What());
  return st;
}

}  // namespace

Result<cron::EntryID> Registry::AddArchiveStart(int64_t start_unix, std::function<void()> job) {
  // An archive start is an instant, not a clock time: as a local time value
  // it fires once, at that instant, also inside a repeated hour. A start that
  // has come runs at the next second.
  const int64_t now = NowUnix();
  const int64_t at = start_unix > now ? start_unix : now + 1;
  return cron_->AddTimeFunc(cron::Time(absl::FromUnixSeconds(at), cron::Location::Local()), 0, std::move(job));
}

Result<cron::EntryID> Registry::ScheduleRowLocked(int64_t id, int64_t start_unix, StartJob job) {
  // The job learns its own entry id once AddTimeFunc returns; it reads it
  // under the row's lock, which is held here until the id is written.
  auto entry = std::make_shared<std::atomic<cron::EntryID>>(0);
  std::weak_ptr<Registry> weak = weak_from_this();
  auto added = AddArchiveStart(start_unix, [weak, id, entry, job = std::move(job)] {
    if (auto self = weak.lock()) self->RunArchiveStart(id, *entry, job);
  });
  const cron::EntryID got = added ? *added : 0;
  entry->store(got);
  // A start whose task_id could not be written still runs: the record kept
  // here names it until its job writes the id again.
  const bool stored = WriteTaskId(d_, Ctx(), id, got).has_value();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (got != 0) {
      starts_[id] = RowStart{got, stored};
    } else {
      starts_.erase(id);
    }
  }
  return added;
}

Result<cron::EntryID> Registry::ScheduleRow(const Video& row, int64_t start_unix) {
  return ScheduleRowLocked(row.ID, start_unix, [this, row](std::optional<Video> fresh) {
    resumeArchiveJob(row, std::move(fresh));
  });
}

Result<cron::EntryID> Registry::ScheduleArchiveStart(int64_t id, int64_t start_unix, std::function<void()> job) {
  auto lock = row_locks_.Lock(id);
  return ScheduleRowLocked(id, start_unix, [job = std::move(job)](std::optional<Video>) { job(); });
}

void Registry::RemoveRowStart(int64_t id) {
  cron::EntryID remembered = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = starts_.find(id); it != starts_.end()) {
      remembered = it->second.entry;
      starts_.erase(it);
    }
  }
  if (remembered != 0) cron_->Remove(remembered);
}

void Registry::RunArchiveStart(int64_t id, const std::atomic<cron::EntryID>& entry_of_job, const StartJob& job) {
  // Held until the recorder is made and tracked, so a change of the window
  // that comes meanwhile finds it and moves its end instead of scheduling a
  // second start.
  auto lock = row_locks_.Lock(id);
  const cron::EntryID entry = entry_of_job.load();
  auto fresh = d_.GetVideoById(sql::Context::Background(), id);
  // What this process scheduled last for the row, when it is this entry.
  std::optional<RowStart> current;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = starts_.find(id); it != starts_.end() && it->second.entry == entry) {
      current = it->second;
      starts_.erase(it);
    }
  }
  if (fresh && !fresh->has_value()) {
    log::Warning("归档视频记录已删除，不再启动: id={}", id);
    return;
  }
  std::optional<Video> row;
  if (fresh) {
    row = std::move(**fresh);
    if (row->State == model::kStateStopped) {
      log::Info("归档视频已结束，不再启动: id={}", id);
      return;
    }
    // A start that was replaced, or whose window moved ahead, is not this
    // entry's to run. The stored task_id must name it too, unless writing
    // it failed: then it still names an older start, or none.
    // The precise clock: the entry fires at the very start of its second,
    // when the coarse one that time() reads may still show the one before.
    const bool named = row->TaskID == static_cast<int32_t>(entry);
    if (!current || (!named && current->stored) || row->StartedAt > absl::ToUnixSeconds(absl::Now())) {
      log::Info("归档视频的开始时间或任务已变，不启动: id={},task={},taskId={},startAt={}", id, entry, row->TaskID,
                LocalTimeText(row->StartedAt));
      return;
    }
    if (!named && WriteTaskId(d_, sql::Context::Background(), id, entry)) row->TaskID = static_cast<int32_t>(entry);
  } else {
    log::Error("获取视频记录失败：{}", fresh.error().What());
    // Without the row, what this process scheduled last decides.
    if (!current) return;
  }
  job(std::move(row));
}

std::shared_ptr<ArchiveRecorder> Registry::MakeArchiveLocked(VideoRef v) {
  auto rec = ArchiveRecorder::New(v, d_, CloseHook(), weak_from_this(), opt_.archive);
  if (v->ID != 0) rows_[v->ID].recorder = rec;
  return rec;
}

std::shared_ptr<ArchiveRecorder> Registry::MakeArchive(VideoRef v) {
  std::lock_guard<std::mutex> l(mu_);
  return MakeArchiveLocked(std::move(v));
}

void Registry::RegisterArchive(const std::shared_ptr<ArchiveRecorder>& rec) {
  std::lock_guard<std::mutex> l(mu_);
  if (rec->Stopped()) return;  // its close came first: nothing to register
  archive_.Store(rec->Snapshot().SourceURL, rec);
}

std::shared_ptr<ArchiveRecorder> Registry::ArchiveOfRow(int64_t id) const {
  if (id == 0) return nullptr;
  std::lock_guard<std::mutex> l(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end()) return nullptr;
  auto rec = it->second.recorder.lock();
  return rec && !rec->Stopped() ? rec : nullptr;
}

void Registry::SetRetryPending(int64_t id, bool pending) {
  if (id == 0) return;
  std::lock_guard<std::mutex> l(mu_);
  if (pending) {
    rows_[id].retry_pending = true;
    return;
  }
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  it->second.retry_pending = false;
  if (it->second.recorder.expired()) rows_.erase(it);
}

bool Registry::RetryPending(int64_t id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = rows_.find(id);
  return it != rows_.end() && it->second.retry_pending;
}

Status Registry::InitRunningArchivedVideos() {
  auto rows = d_.GetUnFinishArchivedVideos(sql::Context::Background());
  if (!rows) return FailWrap("获取视频记录失败：", rows.error());
  log::Info("找到 {} 个运行中的归档视频记录", rows->size());
  for (const Video& row : *rows) {
    if (row.State == model::kStateStopped) {
      log::Info("归档视频已结束，不再恢复: id={},sourceUrl={}", row.ID, RedactUrls(row.SourceURL));
      continue;
    }
    Result<cron::EntryID> id = cron::EntryID{0};
    {
      auto lock = row_locks_.Lock(row.ID);
      id = ScheduleRow(row, row.StartedAt);
    }
    if (!id) {
      log::Error("enqueue task failed: {}", id.error().What());
    } else {
      log::Info("已恢复归档视频流: {},startAt={},endAt={}", RedactUrls(row.SourceURL), LocalTimeText(row.StartedAt),
                LocalTimeText(row.EndedAt));
    }
  }

  // Windows that ended while the service was down: their child may still run
  // and what it recorded was never joined. The job ends the child, converts
  // and writes state 2 (the window is over when it runs).
  auto overdue = GetOverdueArchivedVideos(d_, sql::Context::Background());
  if (!overdue) {
    log::Error("获取已过期的归档视频失败: {}", overdue.error().What());
    return Ok();
  }
  for (const Video& row : *overdue) {
    Result<cron::EntryID> id = cron::EntryID{0};
    {
      auto lock = row_locks_.Lock(row.ID);
      id = ScheduleRow(row, NowUnix());
    }
    if (!id) {
      log::Error("enqueue task failed: {}", id.error().What());
    } else {
      log::Info("结束停机期间到期的归档视频: {},endAt={}", RedactUrls(row.SourceURL), LocalTimeText(row.EndedAt));
    }
  }
  return Ok();
}

void Registry::resumeArchiveJob(const Video& scheduled, std::optional<Video> fresh) {
  // The row as stored now: its window may have moved since it was scheduled.
  Video row = fresh ? std::move(*fresh) : scheduled;
  if (row.State == model::kStateStopped) {
    log::Info("归档视频已结束，不再启动: id={}", row.ID);
    return;
  }
  if (ArchiveOfRow(row.ID)) {
    log::Info("归档视频已在录制: id={},sourceUrl={}", row.ID, RedactUrls(row.SourceURL));
    return;
  }
  auto rec = MakeArchive(std::make_shared<Video>(row));
  auto st = rec->Start();
  if (!st) {
    log::Error("启动视频 [{}] 失败: {}", RedactUrls(row.SourceURL), RedactUrls(st.error().What()));
    if (!rec->Running()) return;
  }
  RegisterArchive(rec);
}

void Registry::RecoverRecorder(VideoRef v) {
  if (v->ID != 0) {
    // The window may have moved while the retry waited.
    auto fresh = d_.GetVideoById(sql::Context::Background(), v->ID);
    if (fresh && fresh->has_value()) {
      if ((*fresh)->State == model::kStateStopped) {
        SetRetryPending(v->ID, false);
        return;
      }
      v->StartedAt = (*fresh)->StartedAt;
      v->EndedAt = (*fresh)->EndedAt;
    }
  }
  if (ArchiveOfRow(v->ID)) {
    SetRetryPending(v->ID, false);
    return;
  }
  auto rec = MakeArchive(v);
  auto st = rec->Start();
  if (!st) log::Error("启动视频 [{}] 失败: {}", RedactUrls(v->SourceURL), RedactUrls(st.error().What()));
  if (!st && !rec->Running()) {
    if (NowUnix() < v->EndedAt) {
      ScheduleRetry(std::make_shared<Video>(rec->Snapshot()));
    } else {
      SetRetryPending(v->ID, false);
    }
    return;
  }
  SetRetryPending(v->ID, false);
  RegisterArchive(rec);
  log::Info("已恢复归档视频流: {}", RedactUrls(rec->Snapshot().SourceURL));
}

void Registry::ScheduleRetry(VideoRef v) {
  SetRetryPending(v->ID, true);
  log::Info(" {}秒后将重新启动录制:{}",
            std::chrono::duration_cast<std::chrono::seconds>(opt_.archive.retry_delay).count(),
            RedactUrls(v->SourceURL));
  std::weak_ptr<Registry> weak = weak_from_this();
  recorder::TimerService::Shared().After(opt_.archive.retry_delay, [weak, v] {
    recorder::RunDetached("archive retry", [weak, v] {
      if (auto self = weak.lock()) self->RecoverRecorder(v);
    });
  });
}

Status Registry::ReloadVideoRecordTask(std::span<const int64_t> ids) {
  auto lock = row_locks_.Lock(ids);
  auto rows = d_.GetVideos(Ctx(), ids);
  if (!rows) return Fail(rows.error());
  const int64_t now = NowUnix();
  for (const Video& row : *rows) {
    if (now > row.StartedAt) {
      log::Warning("归档视频录制已启动，不做修改，id={},sourceUrl={}", row.ID, RedactUrls(row.SourceURL));
      continue;
    }
    RemoveRowStart(row.ID);
    auto id = ScheduleRow(row, row.StartedAt);
    if (!id) {
      log::Error("enqueue task failed: {}", id.error().What());
    } else {
      log::Info("重新加载归档视频流corn: {},startAt={},endAt={}", RedactUrls(row.SourceURL),
                LocalTimeText(row.StartedAt), LocalTimeText(row.EndedAt));
    }
  }
  return Ok();
}

Status Registry::UpdateArchiveWindow(std::span<const int64_t> ids, int64_t started_at, int64_t ended_at) {
  // Commands run side by side: one row's read, removal, schedule and write
  // happen as one step, and its start job waits for them.
  auto lock = row_locks_.Lock(ids);
  // Judge each row as it was before the change.
  auto before = d_.GetVideos(Ctx(), ids);
  if (!before) return Fail(before.error());
  if (auto st = d_.UpdateVideo(Ctx(), ids, started_at, ended_at); !st) return st;
  for (const Video& row : *before) {
    if (row.Archived != model::kArchivedArchive) continue;
    const std::string url_text = RedactUrls(row.SourceURL);
    if (auto rec = ArchiveOfRow(row.ID); rec && rec->MoveWindow(started_at, ended_at)) {
      log::Info("归档视频录制中，仅调整结束时间: id={},sourceUrl={},endAt={}", row.ID, url_text,
                LocalTimeText(ended_at));
      continue;
    }
    if (RetryPending(row.ID)) continue;  // the retry reads the new window from the store
    if (row.State == model::kStateStopped) continue;
    Video next = row;
    next.StartedAt = started_at;
    next.EndedAt = ended_at;
    RemoveRowStart(row.ID);
    auto id = ScheduleRow(next, started_at);
    if (!id) {
      log::Error("enqueue task failed: {}", id.error().What());
    } else {
      log::Info("重新加载归档视频流corn: {},startAt={},endAt={}", url_text, LocalTimeText(started_at),
                LocalTimeText(ended_at));
    }
  }
  return Ok();
}

}  // namespace plomb::service::registry
