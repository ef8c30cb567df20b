// TempRecorder: viewers' heartbeats and the monitor that stops an unwatched
// recording.

#include <ctime>

#include "platform/log/log.h"
#include "service/recorder/temp_recorder.h"
#include "service/recorder/timer_service.h"

namespace plomb::service::recorder {

void TempRecorder::AddHeart(const std::string& client_id) {
  client_heart_.Store(client_id, static_cast<int64_t>(std::time(nullptr)));
}

bool TempRecorder::HasClient(const std::string& client_id) const {
  return client_heart_.Load(client_id).has_value();
}

size_t TempRecorder::ClientCount() const { return client_heart_.Len(); }

void TempRecorder::ScheduleMonitor() {
  auto self = shared_from_this();
  TimerService::Shared().After(opt_.heartbeat_tick, [self] { self->MonitorTick(); });
}

void TempRecorder::MonitorTick() {
  if (cancelled_ || state_.load() != kStateRecording) return;
  const int64_t now = std::time(nullptr);
  std::vector<std::string> expired;
  client_heart_.Range([&](const std::string& id, const int64_t& last) {
    if (now - last > opt_.heartbeat_expiry_s) expired.push_back(id);
    return true;
  });
  for (const auto& id : expired) client_heart_.Delete(id);
  if (client_heart_.Len() > 0) {
    ScheduleMonitor();
    return;
  }
  log::Info("没有活跃客户端，停止录制: {}", url_for_log_);
  auto self = shared_from_this();
  RunDetached("recorder stop", [self] { (void)self->Stop(); });
}

}  // namespace plomb::service::recorder
