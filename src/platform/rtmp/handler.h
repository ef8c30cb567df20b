#pragma once
// The callbacks a server connection hands its messages to. Every callback of
// one connection runs on that connection's strand, one at a time, and a
// callback that returns an error ends the connection (after the refusal reply
// for connect, publish and play). The defaults accept and do nothing.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/rtmp/amf0.h"
#include "platform/rtmp/chunk.h"

namespace plomb::rtmp {

class Conn;

struct ConnectCommand {
  std::string app;
  std::string flash_ver;
  std::string tc_url;
  std::string type;
  double object_encoding = 0;
  amf0::Value object;  // the whole command object
};

struct CreateStreamCommand {};

struct DeleteStreamCommand {
  uint32_t stream_id = 0;
};

// releaseStream, FCPublish, FCUnpublish.
struct StreamNameCommand {
  std::string stream_name;
};

struct PublishCommand {
  std::string publishing_name;
  std::string publishing_type;
};

struct PlayCommand {
  std::string stream_name;
  double start = -2;
};

std::string ToText(const ConnectCommand& c);
std::string ToText(const PublishCommand& c);
std::string ToText(const PlayCommand& c);

class Handler {
 public:
  virtual ~Handler() = default;
  // After the handshake, before the first message.
  virtual void OnServe(const std::shared_ptr<Conn>& /*conn*/) {}
  virtual Status OnConnect(uint32_t /*timestamp*/, const ConnectCommand& /*cmd*/) { return Ok(); }
  virtual Status OnCreateStream(uint32_t /*timestamp*/, const CreateStreamCommand& /*cmd*/) { return Ok(); }
  virtual Status OnReleaseStream(uint32_t /*timestamp*/, const StreamNameCommand& /*cmd*/) { return Ok(); }
  virtual Status OnDeleteStream(uint32_t /*timestamp*/, const DeleteStreamCommand& /*cmd*/) { return Ok(); }
  virtual Status OnPublish(uint32_t /*stream_id*/, uint32_t /*timestamp*/, const PublishCommand& /*cmd*/) { return Ok(); }
  virtual Status OnPlay(uint32_t /*stream_id*/, uint32_t /*timestamp*/, const PlayCommand& /*cmd*/) { return Ok(); }
  virtual Status OnFCPublish(uint32_t /*timestamp*/, const StreamNameCommand& /*cmd*/) { return Ok(); }
  virtual Status OnFCUnpublish(uint32_t /*timestamp*/, const StreamNameCommand& /*cmd*/) { return Ok(); }
  // "@setDataFrame" on a publishing stream; payload is what follows the name.
  virtual Status OnSetDataFrame(uint32_t /*timestamp*/, std::span<const uint8_t> /*payload*/) { return Ok(); }
  // Media of a publishing stream. The payload is valid only during the call.
  virtual Status OnAudio(uint32_t /*timestamp*/, std::span<const uint8_t> /*payload*/) { return Ok(); }
  virtual Status OnVideo(uint32_t /*timestamp*/, std::span<const uint8_t> /*payload*/) { return Ok(); }
  virtual Status OnUnknownCommandMessage(const std::string& /*name*/, const std::vector<amf0::Value>& /*values*/) { return Ok(); }
  virtual Status OnUnknownDataMessage(const std::string& /*name*/, const Message& /*m*/) { return Ok(); }
  virtual Status OnUnknownMessage(const Message& /*m*/) { return Ok(); }
  // A publishing peer has sent nothing for ConnConfig::quiet_after: once per
  // silence, so that what waits for its next message can go now.
  virtual void OnQuiet() {}
  // Once, when the connection ends for any reason.
  virtual void OnClose() {}
};

}  // namespace plomb::rtmp
