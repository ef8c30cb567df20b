// Registry: construction, pulls, heartbeats and clips.

#include "service/registry/registry.h"

#include <chrono>

#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "service/desktop/desktop.h"
#include "service/recorder/redact.h"
#include "service/registry/orphans.h"
#include "service/registry/time_text.h"

namespace plomb::service::registry {

using recorder::RedactUrls;
using recorder::TempRecorder;

namespace {
// Returned by PullVideo and RecordVideo once Stop has closed the stop gate.
constexpr const char* kStoppingText = "服务正在停止，不再接受新的录制";
}  // namespace

std::shared_ptr<Grouper> NewGrouper(dao::Dao d, std::shared_ptr<rtmp::RelayService> rs) {
  // Before anything records: a folder made from here on is this run's own.
  if (auto st = CleanOrphanRecordings(d, settings::GetString("tmp_path"), settings::GetBool("save_tmp")); !st)
    log::Error("清理上次运行遗留的录制失败: {}", st.error().What());
  // Orphan clean-up has already run, and its failure is only logged; a failed restore of archive
  // rows ends the process through Fatal.
  auto g = Registry::New(std::move(d), std::move(rs));
  if (auto st = g->InitRunningArchivedVideos(); !st) {
    log::Fatal("初始化运行中的归档视频失败: {}", st.error().What());
  }
  return g;
}

std::shared_ptr<Registry> Registry::New(dao::Dao d, std::shared_ptr<rtmp::RelayService> rs, RegistryOptions options) {
  return std::shared_ptr<Registry>(new Registry(std::move(d), std::move(rs), options));
}

Registry::Registry(dao::Dao d, std::shared_ptr<rtmp::RelayService> rs, RegistryOptions options)
    : d_(std::move(d)), rs_(std::move(rs)), opt_(options), cron_(cron::New(cron::WithSeconds())) {
  // The scheduler runs from construction on, so starts added by InitRunningArchivedVideos can fire
  // before NewGrouper returns.
  cron_->Start();
}

Registry::~Registry() = default;

// Queries made with this context are cancelled once Stop requests the registry's stop source.
sql::Context Registry::Ctx() const { return sql::Context::Background().WithStop(cancel_.get_token()); }

std::shared_ptr<TempRecorder> Registry::FindTemp(const std::string& url) const {
  // Load gives an empty optional for an unknown URL; both finders turn that into a null pointer.
  auto r = temp_.Load(url);
  return r ? *r : nullptr;
}

std::shared_ptr<ArchiveRecorder> Registry::FindArchive(const std::string& url) const {
  auto r = archive_.Load(url);
  return r ? *r : nullptr;
}

void Registry::HoldDesktop(const VideoRef& v) {
  // Only relay URLs with a device id that can be extracted get a hold. It is keyed by the Video's
  // address, which is what onClose passes to TakeDesktopHold.
  if (!rs_ || !desktop::IsDesktopRelayURL(v->SourceURL)) return;
  auto device = desktop::ExtractDeviceIDWithURL(v->SourceURL);
  if (!device) return;
  DesktopHold hold{*device, rtmp::NewPublishHolder()};
  rs_->AllowPublish(hold.device, hold.holder);
  std::lock_guard<std::mutex> l(publish_mu_);
  live_holds_[v.get()] = std::move(hold);
}

std::optional<Registry::DesktopHold> Registry::TakeDesktopHold(const Video* v) {
  std::lock_guard<std::mutex> l(publish_mu_);
  auto it = live_holds_.find(v);
  if (it == live_holds_.end()) return std::nullopt;
  DesktopHold hold = std::move(it->second);
  live_holds_.erase(it);
  return hold;
}

Result<VideoRef> Registry::PullVideo(VideoRef v) {
  const std::string url = v->SourceURL;
  const std::string url_text = RedactUrls(url);
  log::Info("PullVideo:{},time：{}", url_text, NowText());
  // While the pass is held, Stop waits, so a recorder started here is registered before Stop walks
  // the maps.
  auto pass = stop_gate_.Enter();
  if (!pass) return Fail(kStoppingText);

  if (v->Archived == model::kArchivedTemp) {
    const auto began = std::chrono::steady_clock::now();
    // A running archive is preferred: no live recorder is made for a URL an archive already
    // records.
    if (auto a = FindArchive(url)) {
      // The archive already records this source: no second child. A copy, so
      // the caller never reads fields the recorder is writing.
      return std::make_shared<Video>(a->Snapshot());
    }
    // The init runs only for the first caller of this URL. HoldDesktop takes publish_mu_ inside
    // it, which is why that lock must stay a leaf.
    auto rec = temp_.LoadOrInit(url, [&] {
      log::Info("创建新的临时录制器: {}", url_text);
      HoldDesktop(v);
      auto d = d_;
      auto r = TempRecorder::New(
          v, [d](Video& row) { return d.SaveVideo(sql::Context::Background(), row); }, CloseHook(), opt_.temp);
      r->StartAsync();
      return r;
    });
    // Registered: a Stop from here on finds it. The wait for its playlist
    // must not hold the stop back.
    pass->Release();
    // The logged duration covers the whole wait for the recording to become ready.
    auto got = rec->GetVideo();
    if (!got) return FailWrap("获取视频信息失败：", got.error());
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    log::Info("PullVideo:{},耗时：{:.3f}s", url_text, took);
    return *got;
  }

  if (v->Archived == model::kArchivedArchive) {
    std::shared_ptr<ArchiveRecorder> rec;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Under mu_ a second archive is refused by URL, and also by row id when that row's tracked
      // recorder has not stopped.
      if (archive_.Load(url)) return Failf("该源URL已存在归档视频: {}", url_text);
      if (v->ID != 0) {
        if (auto it = rows_.find(v->ID); it != rows_.end()) {
          if (auto running = it->second.recorder.lock(); running && !running->Stopped())
            return Failf("该源URL已存在归档视频: {}", url_text);
        }
      }
      rec = MakeArchiveLocked(v);
      // Stored before Start, so a concurrent live pull sees the archive and starts no second
      // child.
      archive_.Store(url, rec);
    }
    if (auto st = rec->Start(); !st) {
      // A child that runs although its row could not be saved keeps its entry:
      // dropping it would let a live pull start a second child.
      if (!rec->Running()) {
        std::lock_guard<std::mutex> l(mu_);
        // Only this recorder's own entry is deleted: a close may already have removed it, or a
        // newer recorder may hold the URL.
        if (auto cur = archive_.Load(url); cur && *cur == rec) archive_.Delete(url);
      }
      return FailWrap("启动归档录制失败：", st.error());
    }
    log::Info("归档录制已启动: {}", url_text);
    return rec->GetVideoRef();
  }

  return Failf("未知的视频归档类型：{}", static_cast<int>(v->Archived));
}

Status Registry::HealthCheck(const std::string& client_id, std::span<const std::string> source_urls) {
  if (!source_urls.empty()) {
    const std::string& url = source_urls.front();
    // Only the first URL counts. An archive recorder answers Ok but takes no heartbeat.
    if (auto t = FindTemp(url)) {
      t->AddHeart(client_id);
      return Ok();
    }
    if (FindArchive(url)) return Ok();
    return Failf("未找到视频录制器: {}", RedactUrls(url));
  }
  // Returning false ends the Range, so only the first live recorder that knows this client gets
  // the heartbeat.
  temp_.Range([&](const std::string&, const std::shared_ptr<TempRecorder>& t) {
    if (!t->HasClient(client_id)) return true;
    t->AddHeart(client_id);
    return false;
  });
  return Ok();
}

Result<recorder::Clip> Registry::RecordVideo(const std::string& source_url, int32_t seconds) {
  const std::string url_text = RedactUrls(source_url);
  // Held through the cut, so the stop never leaves its ffmpeg behind.
  auto pass = stop_gate_.Enter();
  if (!pass) return Fail(kStoppingText);
  Result<recorder::Clip> clip = Fail("");
  // A live recorder can exist alongside an archive of the same URL, because archive pulls check
  // only the archive map; in that case the live recorder cuts the clip.
  if (auto t = FindTemp(source_url)) {
    log::Info("当前临时录制器个数：{}", temp_.Len());
    log::Info("开始录制视频片段 [{}], 时长: {}秒", url_text, seconds);
    clip = t->RecordVideo(seconds);
  } else if (auto a = FindArchive(source_url)) {
    log::Info("开始录制视频片段 [{}], 时长: {}秒", url_text, seconds);
    clip = a->RecordVideo(seconds);
  } else {
    return Failf("未找到视频录制器: {}", url_text);
  }
  if (!clip) return FailWrap("录制视频失败：", clip.error());
  log::Info("视频片段录制成功: {}", clip->record_path);
  return clip;
}

}  // namespace plomb::service::registry
