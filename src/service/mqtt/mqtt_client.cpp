#include "service/mqtt/mqtt_client.h"

#include <unistd.h>

#include <exception>

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "adapter/protocol/protocol.h"
#include "adapter/protocol/send.h"
#include "platform/base/worker_pool.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "platform/url/url.h"
#include "service/tools/stop_begun.h"
#include "service/tools/worker_threads.h"

namespace plomb::service::mqtt {
namespace {

namespace ap = adapter::protocol;
using adapter::RetCode;

constexpr RetCode kOk = adapter::kRetSuccess;
constexpr RetCode kFail = adapter::kRetFailure;

// Decodes a request body. A body that is the JSON literal null carries no
// request at all and is refused like one that does not decode.
template <typename T>
Status DecodeRequest(std::string_view payload, T& req) {
  if (auto st = json::Decode(payload, req); !st) return st;
  std::string_view p = payload;
  while (!p.empty() && (p.front() == ' ' || p.front() == '\t' || p.front() == '\n' || p.front() == '\r')) p.remove_prefix(1);
  while (!p.empty() && (p.back() == ' ' || p.back() == '\t' || p.back() == '\n' || p.back() == '\r')) p.remove_suffix(1);
  if (p == "null") return Fail("null body");
  return Ok();
}

// Sends the reply on every way out of a replying handler.
template <typename Reply>
struct ReplyOnExit {
  const ap::APPMsgHead& head;
  const adapter::topic::Value& topic;
  Reply& reply;
  ~ReplyOnExit() { (void)ap::SendResponseAppMessage(head.res, topic.id, reply); }
};

std::string NowText() {
  absl::Time now = absl::Now();
  absl::TimeZone local = absl::LocalTimeZone();
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", now, local);
}

ap::Video ToProtocolVideo(const model::Video& v) { return v.ToProtocol(); }

// Threads of the commands, in two lanes each capped on its own: commands
// that may wait on a source or a device, and those that wait on nothing
// (health checks, reads and writes of rows). A burst of the first never
// queues the second, so heartbeats keep coming in while pulls wait. Never
// destroyed: a command may still wait on a recorder while the process ends.
WorkerPool& CommandThreads(bool waits) {
  // Each command catches its own failures; a thread that cannot be made is
  // still worth a line.
  static auto* waiting = new WorkerPool([](const std::string& what) { log::Error("command thread (waiting lane): {}", what); });
  static auto* quick = new WorkerPool([](const std::string& what) { log::Error("command thread (quick lane): {}", what); });
  return waits ? *waiting : *quick;
}

const sql::Context& NeverEnding() {
  static const sql::Context ctx = sql::Context::Background();
  return ctx;
}

}  // namespace

MqttClient::MqttClient(std::shared_ptr<helper::Helper> helper) : helper_(std::move(helper)) {
  config_.broker = settings::GetString("mqtt.broker");
  config_.password = settings::GetString("mqtt.password");
  for (bool waits : {true, false}) CommandThreads(waits).SetMaxThreads(tools::MaxWorkerThreads());
  for (const char* filter : {"/plomb/input/#", "/plomb/res/#", "/app/vantrel/state/#"}) {
    config_.subscribe_topics.push_back(std::make_shared<adapter::mqtt::Topic>(filter));
  }
}

std::shared_ptr<MqttClient> NewMqttClient(std::shared_ptr<helper::Helper> helper) {
  return std::make_shared<MqttClient>(std::move(helper));
}

Status MqttClient::Init() {
  auto pack = [](std::string_view state) {
    ap::APPStateInfo info;
    info.state = std::string(state);
    info.app_name = "plomb";
    adapter::mqtt::Message msg;
    // Packing fills the topic; the body is its result.
    if (auto body = info.PackMQTTMsg("", msg)) msg.body = std::move(*body);
    msg.retained = true;
    return msg;
  };
  config_.hello.push_back(pack(ap::kStateOnline));
  config_.wills.push_back(pack(ap::kStateOffline));

  auto bind = [this](RetCode (MqttClient::*fn)(const adapter::topic::Value&, const std::string&),
                     bool waits) -> Command {
    return {[this, fn](const adapter::topic::Value& t, const std::string& p) { return (this->*fn)(t, p); }, waits};
  };
  // A pull waits for its recording to start or a desktop to publish, a clip
  // for ffmpeg, an archive request for a desktop's stream.
  mapper_.emplace("PullVideoReq", bind(&MqttClient::pullVideo, true));
  mapper_.emplace("HealthCheckReq", bind(&MqttClient::healthCheck, false));
  mapper_.emplace("RecordVideoReq", bind(&MqttClient::record, true));
  mapper_.emplace("ArchiveVideoReq", bind(&MqttClient::archiveVideo, true));
  mapper_.emplace("GetVideoReq", bind(&MqttClient::getVideo, false));
  mapper_.emplace("GetVideosReq", bind(&MqttClient::getVideos, false));
  mapper_.emplace("DeleteVideoReq", bind(&MqttClient::deleteVideo, false));
  mapper_.emplace("UpdateArchiveVideoReq", bind(&MqttClient::updateVideo, false));
  return Ok();
}

Status MqttClient::Start() {
  std::string app_name = fmt::format("plomb{}", ::getpid());
  RetCode ret = adapter::mqtt::RegisterSubscribeHandler(
      app_name, 1, [this](const adapter::topic::Value& t, std::string_view p) { return mqMessageHandler(t, p); },
      config_);
  if (ret != kOk) log::Panic("MQTTInfo client config setting failed!");
  return Ok();
}

Status MqttClient::Stop() { return Ok(); }

RetCode MqttClient::mqMessageHandler(const adapter::topic::Value& topic, std::string_view payload) {
  // The redaction runs only when the line is written.
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("recv player mqtt msg :{}  {}", topic.SrcString(), url::Redact(payload));
  }
  auto it = mapper_.find(topic.primitive);
  if (it == mapper_.end()) {
    log::Warning("can not find msg:{} process handler", topic.primitive);
    return kFail;
  }
  // The command may wait on a recorder or a device for seconds: it gets a
  // thread of its own for its whole run (an idle one of its lane, or a new
  // one when all are busy; beyond the cap it waits its turn) so that later
  // messages are not held back. The topic and body are copied, the adapter
  // reuses its own.
  Handler handler = it->second.run;
  try {
    CommandThreads(it->second.waits).Post([handler, topic, body = std::string(payload)] {
      // The stop waits for the commands that run, not for those that were
      // still waiting for a thread when it began.
      if (tools::StopBegun()) {
        log::Warning("process cmd:{} dropped: the service is stopping", topic.primitive);
        return;
      }
      try {
        RetCode r = handler(topic, body);
        if (r != kOk) {
          log::Warning("process cmd:{}, data:{} failed, ret:{}", topic.primitive, url::Redact(body), r);
        }
      } catch (const std::exception& e) {
        log::Error("process cmd:{} aborted: {}", topic.primitive, e.what());
      } catch (...) {
        log::Error("process cmd:{} aborted", topic.primitive);
      }
    });
  } catch (const std::exception& e) {
    log::Error("process cmd:{} not started: {}", topic.primitive, e.what());
    return kFail;
  }
  return kOk;
}

RetCode MqttClient::pullVideo(const adapter::topic::Value& topic, const std::string& payload) {
  auto req = ap::NewPullVideoReq();
  if (auto st = DecodeRequest(payload, req); !st) {
    log::Error("unmarshal msg failed, err:{}", st.error().What());
    return kFail;
  }
  auto reply = ap::NewPullVideoResp();
  ReplyOnExit<ap::PullVideoResp> send{req.head, topic, reply};
  log::Info("time:{}, pull video req info:{{{{{} {}}} {}}}", NowText(), req.head.primitive, req.head.res,
            url::Redact(req.source_url));
  auto got = helper_->PullVideo(NeverEnding(), protocol::PullVideoReq{req.source_url});
  if (!got) {
    log::Error("pull video failed, err:{}", url::Redact(got.error().What()));
    return kFail;
  }
  reply.client_id = got->ClientId;
  reply.url = got->Url;
  reply.urls = got->Urls;
  return kOk;
}

RetCode MqttClient::healthCheck(const adapter::topic::Value&, const std::string& payload) {
  auto req = ap::NewHealthCheckReq();
  if (auto st = DecodeRequest(payload, req); !st) {
    log::Error("unmarshal msg failed, err:{}", st.error().What());
    return kFail;
  }
  if (auto st = helper_->HealthCheck(NeverEnding(), protocol::HealthCheckReq{req.client_ids}); !st) {
    log::Error("health check failed, err:{}", url::Redact(st.error().What()));
    return kFail;
  }
  return kOk;
}

RetCode MqttClient::record(const adapter::topic::Value& topic, const std::string& payload) {
  auto req = ap::NewRecordVideoReq();
  if (auto st = DecodeRequest(payload, req); !st) {
    log::Error("unmarshal msg failed, err:{}", st.error().What());
    return kFail;
  }
  auto reply = ap::NewRecordVideoResp();
  ReplyOnExit<ap::RecordVideoResp> send{req.head, topic, reply};
  auto got = helper_->RecordVideo(NeverEnding(), protocol::RecordVideoReq{req.source_url, req.seconds});
  if (!got) {
    log::Error("record video failed, err:{}", url::Redact(got.error().What()));
    return kFail;
  }
  reply.video = ToProtocolVideo(*got);
  return kOk;
}

RetCode MqttClient::archiveVideo(const adapter::topic::Value& topic, const std::string& payload) {
  auto req = ap::NewArchiveVideoReq();
  if (auto st = DecodeRequest(payload, req); !st) {
    log::Error("unmarshal msg failed, err:{}", st.error().What());
    return kFail;
  }
  auto reply = ap::NewArchiveVideoResp();
  ReplyOnExit<ap::ArchiveVideoResp> send{req.head, topic, reply};
  auto got = helper_->ArchiveVideo(NeverEnding(), protocol::ArchiveVideoReq{req.source_url, req.started_at, req.ended_at});
  if (!got) {
    log::Error("archive video failed, err:{}", url::Redact(got.error().What()));
    return kFail;
  }
  reply.id = got->ID;
  return kOk;
}

RetCode MqttClient::getVideo(const adapter::topic::Value& topic, const std::string& payload) {
  auto req = ap::NewGetVideoReq();
  if (auto st = DecodeRequest(payload, req); !st) {
    log::Error("unmarshal msg failed, err:{}", st.error().What());
    return kFail;
  }
  auto reply = ap::NewGetVideoResp();
  ReplyOnExit<ap::GetVideoResp> send{req.head, topic, reply};
  auto got = helper_->Dao().GetVideoById(NeverEnding(), req.id);
  if (!got) {
    log::Error("get video failed, err:{}", got.error().What());
    return kFail;
  }
  if (!got->has_value()) return kFail;
  reply.video = ToProtocolVideo(**got);
  return kOk;
}

RetCode MqttClient::getVideos(const adapter::topic::Value& topic, const std::string& payload) {
  auto req = ap::NewGetVideosReq();
  if (auto st = DecodeRequest(payload, req); !st) {
    log::Error("unmarshal msg failed, err:{}", st.error().What());
    return kFail;
  }
  auto reply = ap::NewGetVideosResp();
  ReplyOnExit<ap::GetVideosResp> send{req.head, topic, reply};
  std::vector<int64_t> ids = req.ids.value_or(std::vector<int64_t>{});
  auto got = helper_->Dao().GetVideos(NeverEnding(), ids);
  if (!got) {
    log::Error("get video failed, err:{}", got.error().What());
    return kFail;
  }
  reply.videos.emplace();
  reply.videos->reserve(got->size());
  for (const auto& v : *got) reply.videos->push_back(ToProtocolVideo(v));
  return kOk;
}

RetCode MqttClient::deleteVideo(const adapter::topic::Value&, const std::string& payload) {
  auto req = ap::NewDeleteVideoReq();
  if (auto st = DecodeRequest(payload, req); !st) {
    log::Error("unmarshal msg failed, err:{}", st.error().What());
    return kFail;
  }
  if (auto st = helper_->Dao().DeleteVideo(NeverEnding(), req.id); !st) {
    log::Error("delete video failed, err:{}", st.error().What());
    return kFail;
  }
  return kOk;
}

RetCode MqttClient::updateVideo(const adapter::topic::Value&, const std::string& payload) {
  auto req = ap::NewUpdateArchiveVideoReq();
  if (auto st = DecodeRequest(payload, req); !st) {
    log::Error("unmarshal msg failed, err:{}", st.error().What());
    return kFail;
  }
  std::vector<int64_t> ids = req.ids.value_or(std::vector<int64_t>{});
  // The registry writes the new times and reschedules in one step, judging
  // each row by its state before the change.
  if (auto st = helper_->Grouper().UpdateArchiveWindow(ids, req.started_at, req.ended_at); !st) {
    log::Error("update video failed, err:{}", st.error().What());
    return kFail;
  }
  return kOk;
}

}  // namespace plomb::service::mqtt
