// Registry: the closing hook of every recorder, and the stop of the service.

#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "service/desktop/desktop.h"
#include "service/recorder/paths.h"
#include "service/recorder/playlist.h"
#include "service/recorder/recording_dir.h"
#include "service/recorder/redact.h"
#include "service/registry/registry.h"
#include "service/registry/stream_id.h"

namespace plomb::service::registry {

using recorder::RedactUrls;

OnClose Registry::CloseHook() {
  std::weak_ptr<Registry> weak = weak_from_this();
  return [weak](const VideoRef& v) -> Status {
    auto self = weak.lock();
    if (!self) return recorder::RemoveTempDir(*v);
    return self->onClose(v);
  };
}

template <typename Map>
auto Registry::RemoveHolding(Map& map, const VideoRef& v) {
  std::string key;
  decltype(map.Load("")) found;
  map.Range([&](const std::string& k, const auto& rec) {
    if (rec->GetVideoRef().get() != v.get()) return true;
    key = k;
    found = rec;
    return false;
  });
  if (found) map.Delete(key);
  return found;
}

Status Registry::onClose(const VideoRef& v) {
  // The recorder has finished writing these by the time it closes.
  const int8_t archived = v->Archived;
  const std::string url = v->SourceURL;
  const std::string uid = v->Uid;
  const std::string url_text = RedactUrls(url);

  // A recorder may close more than once, and a newer recorder of the same
  // source may hold the entry by then: only the holder's own entry goes.
  bool removed = false;
  std::shared_ptr<ArchiveRecorder> removed_archive;
  if (archived == model::kArchivedTemp) {
    {
      std::lock_guard<std::mutex> l(mu_);
      removed = RemoveHolding(temp_, v).has_value();
    }
    log::Info("临时录制器已移除: {}", url_text);
  } else if (archived == model::kArchivedArchive) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto rec = RemoveHolding(archive_, v)) removed_archive = *rec;
      removed = removed_archive != nullptr;
      if (auto it = rows_.find(v->ID); it != rows_.end()) {
        auto rec = it->second.recorder.lock();
        if ((!rec || rec->GetVideoRef().get() == v.get()) && !it->second.retry_pending) rows_.erase(it);
      }
    }
    log::Info("归档录制器已移除: {}", url_text);
  } else {
    log::Warning("未知的视频归档类型: {}, URL: {}", static_cast<int>(archived), url_text);
  }

  // The closing recording's publish permission goes, also when its folder
  // cannot be removed (the device is then not told to stop).
  std::optional<DesktopHold> live_hold;
  if (archived == model::kArchivedTemp) live_hold = TakeDesktopHold(v.get());
  auto withdraw_live = [&] {
    if (live_hold && rs_) rs_->WithdrawPublish(live_hold->device, live_hold->holder);
  };

  if (!uid.empty() && !IsStreamID(uid)) {
    // A uid from a row that is not ours to remove recursively.
    log::Warning("不删除临时目录: uid \"{}\" 不是流ID", uid);
  } else if (archived == model::kArchivedArchive && v->State != model::kStateStopped && !uid.empty() &&
             !recorder::SegmentsOnDisk(recorder::JoinPath(settings::GetString("tmp_path"), uid)).empty()) {
    // An unfinished archive's segments wait for their conversion.
    log::Info("保留未完成归档的临时目录: {}", uid);
  } else if (auto st = recorder::RemoveTempDir(*v); !st) {
    withdraw_live();
    return st;
  }

  // The device is told to stop once no other recording of it (or request
  // starting one) holds its permission.
  if (removed && desktop::IsDesktopRelayURL(url)) {
    rtmp::PublishHolder holder = live_hold ? live_hold->holder : 0;
    if (removed_archive) {
      removed_archive->MarkDesktopReleased();
      holder = removed_archive->PublishHolder();
    }
    if (auto st = desktop::ReleaseDesktopStream(rs_.get(), url, holder); !st) return st;
  } else {
    withdraw_live();
  }
  return Ok();
}

void Registry::Stop() {
  // Later pulls and clips are refused from here on; those already starting
  // children are waited for.
  stop_gate_.Close();
  cancel_.request_stop();
  log::Info("正在停止所有临时录制器...");
  temp_.Range([](const std::string& url, const std::shared_ptr<recorder::TempRecorder>& t) {
    if (auto st = t->Stop(); !st) log::Error("停止临时录制器失败 [{}]: {}", RedactUrls(url), st.error().What());
    return true;
  });
  if (d_.db()) {
    if (auto st = d_.StopTempVideos(sql::Context::Background()); !st)
      log::Error("更新数据库中视频状态失败: {}", st.error().What());
  }
  log::Info("所有录制器已停止");
}

}  // namespace plomb::service::registry
