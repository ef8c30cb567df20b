#pragma once
// RTMP chunk streams: the reader reassembles messages from chunks of all four
// header types (with extended timestamps, Set Chunk Size and Abort applied as
// they arrive); the writer splits messages into chunks and compresses their
// headers against the previous message of the same chunk stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"

namespace plomb::rtmp {

// Message type ids.
enum MessageType : uint8_t {
  kSetChunkSize = 1,
  kAbort = 2,
  kAcknowledgement = 3,
  kUserControl = 4,
  kWindowAckSize = 5,
  kSetPeerBandwidth = 6,
  kAudio = 8,
  kVideo = 9,
  kDataAMF3 = 15,
  kSharedObjectAMF3 = 16,
  kCommandAMF3 = 17,
  kDataAMF0 = 18,
  kSharedObjectAMF0 = 19,
  kCommandAMF0 = 20,
  kAggregate = 22,
};

// User control event types.
enum UserControlEvent : uint16_t {
  kStreamBegin = 0,
  kStreamEOF = 1,
  kStreamDry = 2,
  kSetBufferLength = 3,
  kStreamIsRecorded = 4,
  kPingRequest = 6,
  kPingResponse = 7,
};

struct Message {
  uint32_t csid = 0;        // chunk stream id it arrived on / goes out on
  uint8_t type = 0;
  uint32_t timestamp = 0;
  uint32_t stream_id = 0;   // message stream id
  std::vector<uint8_t> payload;
};

constexpr uint32_t kDefaultChunkSize = 128;
// Larger chunk sizes are accepted from peers up to this bound; one chunk is
// buffered whole before it is consumed.
constexpr uint32_t kMaxChunkSize = 1 << 24;
constexpr uint32_t kMaxChunkStreamId = 65599;

class ChunkReader {
 public:
  using Sink = std::function<Status(Message&)>;

  // Consumes bytes, handing every completed message to sink in order. An
  // error (malformed chunk, or the sink's own) leaves the reader unusable.
  Status Feed(std::span<const uint8_t> data, const Sink& sink);

  uint32_t ChunkSize() const { return chunk_size_; }
  // Bytes fed so far (for acknowledgements), modulo 2^32 as the protocol counts.
  uint64_t BytesRead() const { return bytes_read_; }
  // Streams with a message partly received; bounded.
  static constexpr size_t kMaxOpenStreams = 64;

  // Bytes of unfinished messages held at once, over all chunk streams (also
  // the longest message), and the longest command or data message. Both are
  // checked as soon as a chunk header announces a length, so a peer never
  // makes us hold more than the cap.
  void SetLimits(size_t max_pending_bytes, size_t max_command_bytes) {
    max_pending_ = max_pending_bytes;
    max_command_ = max_command_bytes;
  }

 private:
  struct StreamState {
    bool has_header = false;
    bool extended = false;  // the last header carried an extended timestamp
    uint8_t type = 0;
    uint32_t timestamp = 0;
    uint32_t delta = 0;
    uint32_t length = 0;
    uint32_t stream_id = 0;
    std::vector<uint8_t> payload;  // the message being assembled
  };
  // Parses one chunk at buf_[pos_]; returns false when more bytes are needed.
  Result<bool> ParseChunk(const Sink& sink);
  Status HandleControl(const Message& m);

  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  uint32_t chunk_size_ = kDefaultChunkSize;
  uint64_t bytes_read_ = 0;
  std::unordered_map<uint32_t, StreamState> streams_;
  size_t pending_ = 0;
  size_t max_pending_ = 4u << 20;
  size_t max_command_ = 64u << 10;
  bool broken_ = false;
};

struct MessageHeader {
  uint8_t type = 0;
  uint32_t timestamp = 0;
  uint32_t stream_id = 0;
};

// The chunks of one message after its first chunk header, made once for all
// the connections that send the message: every connection with the same
// chunk size and chunk stream gets the same bytes there (continuation headers
// and payload), whatever its own first header is. A connection whose first
// header needs the extended timestamp, which each continuation header then
// repeats, chunks the message itself. Thread-safe; head and body must be the
// same bytes on every call.
class SharedChunks {
 public:
  using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
  Bytes Get(uint32_t csid, uint32_t chunk_size, std::span<const uint8_t> head, std::span<const uint8_t> body);

 private:
  struct Made {
    uint32_t csid = 0;
    uint32_t chunk_size = 0;
    Bytes bytes;
  };
  // Connections differ in chunk size only by configuration: a few kinds at most.
  static constexpr size_t kMaxKinds = 4;
  std::mutex mu_;
  std::vector<Made> made_;
};

class ChunkWriter {
 public:
  // Applies to messages written afterwards. Send the Set Chunk Size message
  // first (it goes out in the old size).
  void SetChunkSize(uint32_t size) { chunk_size_ = size == 0 ? 1 : size; }
  uint32_t ChunkSize() const { return chunk_size_; }

  // Appends the chunks of one message whose payload is head followed by body.
  void Write(uint32_t csid, const MessageHeader& h, std::span<const uint8_t> head,
             std::span<const uint8_t> body, std::vector<uint8_t>& out);
  void Write(const Message& m, std::vector<uint8_t>& out) {
    Write(m.csid, MessageHeader{m.type, m.timestamp, m.stream_id}, m.payload, {}, out);
  }
  // Writes the same bytes as Write, but where the message's chunks after its
  // first header can come from `shared`, appends only that header and returns
  // the rest; otherwise appends the whole message and returns null.
  SharedChunks::Bytes WriteShared(uint32_t csid, const MessageHeader& h, std::span<const uint8_t> head,
                                  std::span<const uint8_t> body, SharedChunks& shared, std::vector<uint8_t>& out);

 private:
  // Appends the first chunk's header and moves the chunk stream's state on;
  // returns the timestamp field, extended when it is kExtendedTimestamp or more.
  uint32_t PutFirstHeader(uint32_t csid, const MessageHeader& h, uint32_t length, std::vector<uint8_t>& out);

  struct Last {
    uint8_t type = 0;
    uint32_t timestamp = 0;
    uint32_t length = 0;
    uint32_t stream_id = 0;
  };
  uint32_t chunk_size_ = kDefaultChunkSize;
  std::unordered_map<uint32_t, Last> last_;
};

// Timestamp fields from this value on go in the extended field.
constexpr uint32_t kExtendedTimestamp = 0xFFFFFF;

// Appends a message's payload (head then body) as chunks of chunk_size, the
// first without a header and each next one behind a type-3 header, which
// repeats the extended timestamp when `extended` is set.
void PutChunks(uint32_t csid, uint32_t chunk_size, bool extended, uint32_t field, std::span<const uint8_t> head,
               std::span<const uint8_t> body, std::vector<uint8_t>& out);

// Appends a chunk basic header (1, 2 or 3 bytes).
void PutBasicHeader(std::vector<uint8_t>& out, uint8_t fmt, uint32_t csid);

// Payloads of protocol control and user control messages.
std::vector<uint8_t> U32Payload(uint32_t v);
std::vector<uint8_t> PeerBandwidthPayload(uint32_t size, uint8_t limit_type);
std::vector<uint8_t> UserControlPayload(uint16_t event, uint32_t value);
uint32_t ReadU32(std::span<const uint8_t> p);  // big-endian; 0 when short

}  // namespace plomb::rtmp
