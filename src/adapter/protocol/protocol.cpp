/*
 * Gives device and presence records their topics and JSON bodies, signing the remote-control head.
 * Packed replies and device messages go into the shared MQTT queue. An encoding failure becomes a
 * failed Result, which the helpers log, and then nothing is queued.
 */
#include "adapter/protocol/protocol.h"

#include <fmt/format.h>

#include "adapter/protocol/send.h"
#include "adapter/sign/sign.h"
#include "platform/log/log.h"

namespace plomb::adapter::protocol {

namespace {
template <typename T>
Result<std::string> EncodeRecord(const T& rec) {
  // A throwing encoder is turned into a failed Result, so callers see an error value rather than
  // an exception.
  try {
    return plomb::json::Encode(rec);
  } catch (const std::exception& e) {
    return Failf("encode message failed: {}", e.what());
  }
}
}  // namespace

void MsgHead::PackAuthInfo(std::string_view topic) {
  if (topic.empty()) return;
  sign::Signature s = sign::GetString(topic);
  auth.sign_time = s.sign_time;
  auth.token = std::move(s.token);
  auth.protocol_ver = kSignedProtocolVersion;
}

Status MsgHead::Unpack(std::string_view body) {
  Status st = plomb::json::Decode(body, *this);
  if (!st) log::Warning("umpakc msg failed, err:{}", st.error().What());
  return st;
}

Result<std::string> APPStateInfo::PackMQTTMsg(std::string_view, mqtt::Message& msg) {
  head.info.primitive = std::string(kAppStatePrimitive);
  msg.topic = fmt::format("{}{}", kAppStateTopicBase, kAppStatePrimitive);
  return EncodeRecord(*this);
}

Result<std::string> SendControlRemoteReq::PackMQTTMsg(std::string_view device_id, mqtt::Message& msg) {
  head.info.primitive = std::string(kRemoteControlPrimitive);
  msg.topic = fmt::format("{}{}", kRemoteControlTopicBase, device_id);
  // The topic must be set first because the signature is computed over it: device "pc7" is signed
  // for "/vantrel/pc/control/pc7".
  head.PackAuthInfo(msg.topic);
  return EncodeRecord(*this);
}

namespace detail {

RetCode QueueReply(std::string_view res, std::string_view id, std::string_view primitive,
                   const Result<std::string>& body) {
  // For example, res "app/res/", id "42" and primitive "GetVideoRsp" give
  // "app/res/42/GetVideoRsp".
  std::string topic = fmt::format("{}{}/{}", res, id, primitive);
  if (!body) {
    log::Error("pack reply {} failed, nothing sent: {}", topic, body.error().What());
    return kRetFailure;
  }
  // The return value is PublishMessage's own code, so a rejected topic or a full queue reaches the
  // caller.
  return mqtt::PublishMessage(mqtt::Message{std::move(topic), *body, false});
}

RetCode QueueDevice(mqtt::Message msg, const Result<std::string>& body) {
  if (!body) {
    log::Error("pack device message {} failed, nothing sent: {}", msg.topic, body.error().What());
    return kRetFailure;
  }
  msg.body = *body;
  // Device messages are always non-retained, whatever the caller set.
  msg.retained = false;
  return mqtt::PublishMessage(std::move(msg));
}

RetCode NoDeviceMessage() {
  log::Warning("data is nil");
  return kRetBadInput;
}

}  // namespace detail

}  // namespace plomb::adapter::protocol
