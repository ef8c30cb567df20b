#pragma once
// One accepted RTMP connection on Boost.Asio: handshake, message reading,
// command dispatch to a Handler, and a writer that any thread may use.
//
// All socket work and every Handler callback of a connection run on its own
// strand. Writes from other threads append encoded chunks to the connection's
// output queue under a mutex and never block; the strand sends them.
//
// Everything a peer can make a connection hold is bounded: time until it
// publishes or plays (start_timeout), silence while it publishes
// (idle_timeout), unfinished incoming messages (max_pending_bytes), command
// and data messages (max_command_bytes), queued output (max_queue_bytes) and
// time without reading while output waits (stall_limit, also while closing
// after a flush).

#include <utility>  // before Asio on g++ 12

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "platform/base/error.h"
#include "platform/rtmp/chunk.h"
#include "platform/rtmp/handler.h"

namespace plomb::rtmp {

namespace asio = boost::asio;

// Chunk streams the library itself writes on; handlers use others (5 and up).
constexpr uint32_t kControlChunkStream = 2;
constexpr uint32_t kCommandChunkStream = 3;

// Error texts of a refused write.
inline constexpr const char* kErrClosed = "rtmp: connection closed";
inline constexpr const char* kErrBehind = "rtmp: write timed out, the peer is behind";

struct ConnConfig {
  std::shared_ptr<Handler> handler;
  // Announced after an accepted connect.
  uint32_t window_ack_size = 2147483647;
  uint32_t peer_bandwidth = 2500000;
  uint8_t peer_bandwidth_limit_type = 2;  // 0 hard, 1 soft, 2 dynamic
  // Outgoing chunk size; other than 128 it is announced after connect.
  uint32_t chunk_size = kDefaultChunkSize;
  size_t read_buffer_size = 4096;
  // A bounded write is refused when the oldest unsent byte has waited longer
  // than this, so a slow peer loses messages instead of growing the queue.
  std::chrono::milliseconds write_lag_limit{2000};
  // A peer that accepts nothing for this long while data waits is dropped,
  // whether or not more is written.
  std::chrono::milliseconds stall_limit{10000};
  // Hard cap of queued output bytes (every write, bounded or not).
  size_t max_queue_bytes = 32u << 20;
  // A write marked Urgency::kLater waits for the next write that goes out
  // now, or until the oldest waiting byte is this old, so small messages
  // (audio) share a system call with the next large one (video).
  std::chrono::milliseconds batch_delay{40};
  // A publisher silent for this long gets Handler::OnQuiet (0: never).
  std::chrono::milliseconds quiet_after{0};
  // From accept until a publish or play is accepted, handshake included.
  std::chrono::milliseconds start_timeout{10000};
  // A publisher that sends nothing for this long is dropped.
  std::chrono::milliseconds idle_timeout{30000};
  // Bytes of unfinished incoming messages held at once; also the largest
  // message a peer may send.
  size_t max_pending_bytes = 4u << 20;
  // Command and data messages are decoded whole, and real ones (connect,
  // publish, metadata) take a few hundred bytes: longer ones are refused
  // before they are read.
  size_t max_command_bytes = 64u << 10;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class Limit { kBounded, kUnbounded };
  enum class Urgency { kNow, kLater };

  Conn(asio::ip::tcp::socket socket, ConnConfig config);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the handshake and then the message loop; called once by the server.
  void Start();

  // Queues one message (payload = head then body). Thread-safe and
  // non-blocking. Fails with kErrClosed after the connection ended and, for
  // bounded writes, with kErrBehind when the peer lags (the message is dropped).
  // A message that other connections send too may bring `shared`, where its
  // chunks are made once for all of them; the bytes sent are the same.
  Status Write(uint32_t csid, const MessageHeader& h, std::span<const uint8_t> head,
               std::span<const uint8_t> body, Limit limit, Urgency urgency = Urgency::kNow,
               SharedChunks* shared = nullptr);
  // An onStatus command on a message stream (level, code, description).
  Status SendStatus(uint32_t stream_id, const std::string& level, const std::string& code,
                    const std::string& description);
  // Sends now what waits for a batch. Thread-safe and non-blocking.
  void Flush();
  // Ends the connection now (queued output is dropped).
  void Close();
  // Stops reading and ends the connection once queued output is sent.
  void CloseAfterFlush();

  bool Closed() const { return closed_.load(); }
  const asio::ip::tcp::endpoint& RemoteEndpoint() const { return remote_; }
  uint64_t Id() const { return id_; }
  // Bytes queued and not yet sent.
  size_t QueuedBytes();

 private:
  void ReadHandshake();
  void ReadLoop();
  Status OnBytes(std::span<const uint8_t> data);
  Status OnMessage(Message& m);
  Status OnCommand(const Message& m, std::span<const uint8_t> amf);
  Status OnData(const Message& m, std::span<const uint8_t> amf);
  Status Refuse(const Error& err);
  // Library writes: unbounded, on the library's chunk streams.
  void WriteControl(uint8_t type, std::vector<uint8_t> payload);
  void WriteCommand(uint32_t stream_id, const std::vector<amf0::Value>& values);
  Status WriteLocked(uint32_t csid, const MessageHeader& h, std::span<const uint8_t> head,
                     std::span<const uint8_t> body, Limit limit, bool held, Urgency urgency = Urgency::kNow,
                     SharedChunks* shared = nullptr);
  // Hands the queue, then `extra`, then `tail` (if any) to the kernel from
  // the writing thread, in one call that does not block; what the kernel
  // does not take is queued and left to the strand.
  void SendNowLocked(std::span<const uint8_t> extra, const SharedChunks::Bytes& tail,
                     std::chrono::steady_clock::time_point now);
  void PopSentLocked(size_t n);
  void EnqueueLocked(uint32_t csid, const MessageHeader& h, std::span<const uint8_t> head,
                     std::span<const uint8_t> body, SharedChunks* shared, std::chrono::steady_clock::time_point now);
  void KickWriterLocked();
  void DoWrite();
  void OnWritten(const boost::system::error_code& ec, size_t n);
  void WatchStall();
  // Watches a publisher for silence (Handler::OnQuiet).
  void WatchQuiet();
  // Arms the deadline of the connection's phase (start, or publisher idle).
  void ArmDeadline();
  // Ends the connection once: closes the socket and calls OnClose.
  void Finish(const std::string& why, bool flush);
  void CloseSocket();

  asio::ip::tcp::socket socket_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer stall_timer_;
  asio::steady_timer quiet_timer_;
  ConnConfig config_;
  asio::ip::tcp::endpoint remote_;
  uint64_t id_;

  // Reading side and timers, strand only.
  enum class Phase { kStarting, kPublishing, kPlaying };
  Phase phase_ = Phase::kStarting;
  std::chrono::steady_clock::time_point accepted_at_, last_read_;
  bool stall_watched_ = false;
  bool quiet_watched_ = false;
  std::vector<uint8_t> read_buf_;
  ChunkReader reader_;
  bool connected_ = false;
  bool finished_ = false;
  bool served_ = false;
  uint32_t next_stream_id_ = 0;
  std::set<uint32_t> streams_, publishing_, playing_;
  uint64_t peer_window_ = 0;
  uint64_t last_ack_ = 0;

  // Writing side, under mu_. Output waits as a queue of segments that are
  // appended to but never moved, so queueing costs the same however much a
  // lagging peer has left unread.
  // A segment owns its bytes, or refers to chunks shared with other
  // connections (never appended to).
  struct Segment {
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point since;  // when its first byte was queued
    SharedChunks::Bytes shared;
    std::span<const uint8_t> Data() const { return shared ? std::span<const uint8_t>(*shared) : bytes; }
  };
  // Buffers handed to the kernel in one call.
  static constexpr size_t kMaxGather = 16;
  // The buffer list of the strand's write in flight (one at a time).
  std::array<asio::const_buffer, kMaxGather> write_bufs_;

  std::mutex mu_;
  ChunkWriter writer_;
  std::deque<Segment> queue_;
  size_t front_sent_ = 0;    // bytes of queue_.front() already sent
  size_t in_flight_ = 0;     // front segments a socket write is reading: not appended to
  size_t queued_bytes_ = 0;  // unsent bytes in queue_
  std::vector<uint8_t> held_;  // media written while a play is being answered
  bool holding_ = false;
  bool write_in_progress_ = false;
  bool close_after_flush_ = false;
  bool socket_open_ = true;  // false once the strand has closed the socket
  // The peer last took bytes (or output began to wait) at this time.
  std::chrono::steady_clock::time_point last_progress_;
  std::atomic<bool> closed_{false};
};

}  // namespace plomb::rtmp
