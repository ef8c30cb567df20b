#pragma once
// A small blocking RTMP client: enough to publish, play and probe a server in
// tests and benchmarks. Not thread-safe; one thread per client.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/rtmp/amf0.h"
#include "platform/rtmp/chunk.h"

namespace plomb::rtmp {

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // TCP connect and handshake.
  Status Dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The connect command; a refusal fails with the server's description.
  Status Connect(const std::string& app);
  Result<uint32_t> CreateStream();
  // publish / play; succeed on NetStream.Publish.Start / NetStream.Play.Start,
  // fail with the onStatus code otherwise.
  Status Publish(uint32_t stream_id, const std::string& name);
  Status Play(uint32_t stream_id, const std::string& name);

  // Sends one message (the chunk stream is m.csid).
  Status Send(const Message& m);
  Status SendCommand(uint32_t csid, uint32_t stream_id, const std::vector<amf0::Value>& values);
  Status SendRaw(std::span<const uint8_t> bytes);
  Status SetChunkSize(uint32_t size);

  // The next message of any kind, or an error on time-out / close.
  Result<Message> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until a command message arrives (other messages are kept for Read
  // when keep is true); returns its decoded values.
  Result<std::vector<amf0::Value>> ReadCommand(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the server closes the connection (true) or the time is up.
  bool WaitClosed(std::chrono::milliseconds timeout);

  void Close();
  int fd() const { return fd_; }

 private:
  Status RecvSome(std::chrono::milliseconds timeout);
  Result<std::vector<amf0::Value>> AwaitStatus(uint32_t stream_id, const std::string& ok_code);

  int fd_ = -1;
  double next_tid_ = 1;
  ChunkReader reader_;
  ChunkWriter writer_;
  std::deque<Message> inbox_;
};

}  // namespace plomb::rtmp
