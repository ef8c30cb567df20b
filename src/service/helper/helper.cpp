#include "service/helper/helper.h"

#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.h"
#include "platform/url/url.h"
#include "service/tools/ids.h"
#include "service/tools/net.h"

namespace plomb::service::helper {
namespace {

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

Helper::Helper(dao::Dao d, std::shared_ptr<registry::Grouper> g, std::shared_ptr<rtmp::RelayService> rs,
               desktop::WaitOptions wait)
    : d_(std::move(d)), g_(std::move(g)), rs_(std::move(rs)), wait_(wait) {}

std::shared_ptr<Helper> NewHelper(dao::Dao d, std::shared_ptr<registry::Grouper> g,
                                  std::shared_ptr<rtmp::RelayService> rs) {
  return std::make_shared<Helper>(std::move(d), std::move(g), std::move(rs));
}

Result<std::string> Helper::GetDesktopStream(const sql::Context& ctx, std::string_view device_id,
                                             desktop::RequestHold& hold) {
  return hold.GetDesktopStream(ctx, device_id, wait_);
}

Result<std::string> Helper::getTargetSourceURL(const sql::Context& ctx, const std::string& source_url,
                                               desktop::RequestHold& hold) {
  auto u = url::Parse(source_url);
  if (!u) return FailWrap("parse url failed: ", u.error());
  if (u->scheme != "remote") return source_url;
  // The device id becomes a topic level of the device command: refuse one
  // that could address other topics before anything is sent.
  std::string device_id = u->Hostname();
  if (!desktop::ValidDeviceID(device_id)) {
    return FailWrap("get desktop stream failed: ", Error(fmt::format("invalid device id: \"{}\"", device_id)));
  }
  auto relay = GetDesktopStream(ctx, device_id, hold);
  if (!relay) return FailWrap("get desktop stream failed: ", relay.error());
  return *relay;
}

Result<protocol::PullVideoResp> Helper::PullVideo(const sql::Context& ctx, const protocol::PullVideoReq& req) {
  desktop::RequestHold hold(rs_.get());
  auto target = getTargetSourceURL(ctx, req.SourceURL, hold);
  if (!target) return Fail(target.error());
  auto v = std::make_shared<model::Video>();
  v->SourceURL = *target;
  v->State = model::kStateStarting;
  v->Archived = model::kArchivedTemp;
  auto got = g_->PullVideo(v);
  if (!got) return Fail(got.error());
  std::string client_id = tools::UUID();
  const std::string urls[] = {*target};
  if (auto st = g_->HealthCheck(client_id, urls); !st) return Fail(st.error());
  auto ips = tools::GetCurrentIP();
  if (!ips) return Fail(ips.error());
  protocol::PullVideoResp resp;
  resp.ClientId = client_id;
  std::string index_path = (*got)->IndexPath;
  resp.Url = "/files" + index_path;
  resp.Urls.emplace();
  for (const auto& ip : *ips) resp.Urls->push_back(fmt::format("http://{}:{}/files{}", ip, kHttpPort, index_path));
  return resp;
}

Status Helper::HealthCheck(const sql::Context&, const protocol::HealthCheckReq& req) {
  std::vector<std::string> failures;
  if (req.ClientIds) {
    for (const auto& id : *req.ClientIds) {
      if (auto st = g_->HealthCheck(id); !st) {
        failures.push_back(fmt::format("health check: {} failed: {}", id, st.error().What()));
      }
    }
  }
  if (failures.empty()) return Ok();
  return Fail(fmt::format("[{}]", fmt::join(failures, " ")));
}

Result<model::Video> Helper::RecordVideo(const sql::Context& ctx, const protocol::RecordVideoReq& req) {
  desktop::RequestHold hold(rs_.get());
  auto target = getTargetSourceURL(ctx, req.SourceURL, hold);
  if (!target) return Fail(target.error());
  auto clip = g_->RecordVideo(*target, req.Seconds);
  if (!clip) return Fail(clip.error());
  model::Video v;
  v.Uid = clip->clip_id;
  v.IndexPath = fmt::format("/{}/index.m3u8", clip->clip_id);
  v.RecordPath = clip->record_path;
  v.State = model::kStateStopped;
  v.Archived = model::kArchivedTemp;
  const int64_t now = NowUnix();
  v.StartedAt = now - req.Seconds;
  v.EndedAt = now;
  if (auto st = d_.SaveVideo(ctx, v); !st) return Fail(st.error());
  return v;
}

Result<protocol::ArchiveVideoResp> Helper::ArchiveVideo(const sql::Context& ctx, const protocol::ArchiveVideoReq& req) {
  // A window that is empty or already over would be stored and never
  // recorded: refuse it instead of answering success.
  const int64_t now = NowUnix();
  if (req.EndedAt <= req.StartedAt) {
    return Failf("invalid archive window: ended_at {} is not after started_at {}", req.EndedAt, req.StartedAt);
  }
  if (req.EndedAt <= now) return Failf("invalid archive window: ended_at {} has already passed", req.EndedAt);

  desktop::RequestHold hold(rs_.get());
  auto target = getTargetSourceURL(ctx, req.SourceURL, hold);
  if (!target) return Fail(target.error());
  model::Video v;
  v.Uid = tools::StreamID();
  v.IndexPath = fmt::format("/{}/index.m3u8", tools::StreamID());
  v.RecordPath = fmt::format("/{}/index.mp4", tools::StreamID());
  v.SourceURL = *target;
  v.State = model::kStateStarting;
  v.Archived = model::kArchivedArchive;
  v.StartedAt = req.StartedAt;
  v.EndedAt = req.EndedAt;
  if (auto st = d_.SaveVideo(ctx, v); !st) return Fail(st.error());

  // The job outlives the request that scheduled it, so it runs with a
  // context of its own that never ends. A start that has passed runs at the
  // next second.
  // The registry writes the entry as the row's task_id.
  const int64_t id = v.ID;
  auto task = g_->ScheduleArchiveStart(id, req.StartedAt, [this, id] {
    if (auto st = StartArchiveRecord(sql::Context::Background(), id); !st) {
      log::Error("enqueue task failed: {}", url::Redact(st.error().What()));
    }
  });
  if (!task) {
    // Nothing would ever start this window: answer so, and leave no row for
    // the next start-up to record.
    log::Error("enqueue task failed: {}", task.error().What());
    if (auto st = d_.DeleteVideo(sql::Context::Background(), id); !st)
      log::Error("删除未能调度的归档视频失败: id={}: {}", id, st.error().What());
    return FailWrap("enqueue task failed: ", task.error());
  }
  return protocol::ArchiveVideoResp{id};
}

Status Helper::StartArchiveRecord(const sql::Context& ctx, int64_t id) {
  auto row = d_.GetVideoById(ctx, id);
  if (!row) return FailWrap("get video failed: ", row.error());
  if (!row->has_value()) return Failf("video not found: {}", id);
  auto v = std::make_shared<model::Video>(std::move(**row));
  if (v->Archived == model::kArchivedTemp) return Failf("video not archived: {}", id);
  // A desktop is asked for its stream here, so a device that does not push
  // fails the start with that reason; the recorder then holds the device's
  // publish permission for as long as it records.
  desktop::RequestHold hold(rs_.get());
  if (desktop::IsDesktopRelayURL(v->SourceURL)) {
    auto device = desktop::ExtractDeviceIDWithURL(v->SourceURL);
    if (!device) return FailWrap("extract device id failed: ", device.error());
    auto relay = GetDesktopStream(ctx, *device, hold);
    if (!relay) return FailWrap("get desktop stream failed: ", relay.error());
    v->SourceURL = *relay;
  }
  if (auto got = g_->PullVideo(v); !got) return FailWrap("pull video failed: ", got.error());
  return Ok();
}

Result<std::optional<model::Video>> Helper::GetVideo(const sql::Context& ctx, const protocol::GetVideoReq& req) {
  return d_.GetVideoById(ctx, req.Id);
}

}  // namespace plomb::service::helper
