#pragma once
// Queuing replies and device commands on the shared outbound queue.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "adapter/mqtt/mqtt.h"
#include "adapter/protocol/protocol.h"

namespace plomb::adapter::protocol {

namespace detail {
RetCode QueueReply(std::string_view res, std::string_view id, std::string_view primitive,
                   const Result<std::string>& body);
RetCode QueueDevice(mqtt::Message msg, const Result<std::string>& body);
RetCode NoDeviceMessage();
}  // namespace detail

// Packs the reply (storing its primitive) and queues it on the topic
// res + id + "/" + primitive, not retained. 0 queued; -1 when the body cannot
// be encoded or the queue stayed full; -2 for a topic that cannot be
// published (a reply base or id with a wildcard, say).
template <AppMsg T>
RetCode SendResponseAppMessage(std::string_view res, std::string_view id, T& msg) {
  Result<std::string> body = msg.PackMQTTMsg();
  return detail::QueueReply(res, id, msg.GetPrimitive(), body);
}

// Packs the device or presence message with the parameter (the device id
// for a command) and queues it, not retained. No record: "data is nil" and -2.
template <DeviceMsg T>
RetCode SendDeviceMessage(std::string_view param, T* msg) {
  if (msg == nullptr) return detail::NoDeviceMessage();
  mqtt::Message m;
  Result<std::string> body = msg->PackMQTTMsg(param, m);
  return detail::QueueDevice(std::move(m), body);
}
inline RetCode SendDeviceMessage(std::string_view, std::nullptr_t) { return detail::NoDeviceMessage(); }

}  // namespace plomb::adapter::protocol
