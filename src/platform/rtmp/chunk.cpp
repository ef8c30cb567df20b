/*
 * Reassembles RTMP messages from incoming chunks and splits outgoing messages into chunks.
 * ChunkReader::Feed buffers bytes and calls ParseChunk repeatedly. Each call either consumes one
 * whole chunk into its chunk stream's state or consumes nothing. A completed message passes
 * through HandleControl before the sink, so Set Chunk Size and Abort take effect for the very next
 * chunk. On the writing side, PutFirstHeader picks the most compact first header from the chunk
 * stream's previous message, and PutChunks lays the payload out behind type-3 continuation
 * headers; SharedChunks caches that continuation part per chunk stream id and chunk size.
 */
#include "platform/rtmp/chunk.h"

#include <algorithm>

namespace plomb::rtmp {

namespace {
// Big-endian readers for the 24- and 32-bit header fields; p must point at enough bytes, which
// ParseChunk checks before each call.
uint32_t U24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t U32BE(const uint8_t* p) { return (uint32_t{p[0]} << 24) | U24(p + 1); }
// The message stream id in a type-0 header is the one little-endian field of the chunk header.
uint32_t U32LE(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void PutU24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutU32BE(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  PutU24(out, v);
}
void PutU32LE(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
constexpr uint32_t kExtended = kExtendedTimestamp;
// Messages whose whole payload is decoded into values.
bool IsDecodedWhole(uint8_t type) {
  // Only these types count against max_command_ in ParseChunk; audio, video and the rest are
  // bounded by max_pending_ alone.
  return type == kCommandAMF0 || type == kCommandAMF3 || type == kDataAMF0 || type == kDataAMF3 ||
         type == kSharedObjectAMF0 || type == kSharedObjectAMF3;
}
}  // namespace

// A control payload shorter than four bytes reads as 0 rather than failing.
uint32_t ReadU32(std::span<const uint8_t> p) { return p.size() < 4 ? 0 : U32BE(p.data()); }

std::vector<uint8_t> U32Payload(uint32_t v) {
  std::vector<uint8_t> out;
  PutU32BE(out, v);
  return out;
}

std::vector<uint8_t> PeerBandwidthPayload(uint32_t size, uint8_t limit_type) {
  std::vector<uint8_t> out;
  PutU32BE(out, size);
  out.push_back(limit_type);
  return out;
}

// The event type as two big-endian bytes, then a four-byte big-endian value, six bytes in all.
std::vector<uint8_t> UserControlPayload(uint16_t event, uint32_t value) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(event >> 8));
  out.push_back(static_cast<uint8_t>(event));
  PutU32BE(out, value);
  return out;
}

// The 6-bit id field holds ids up to 63 directly; 0 marks a one-byte id of csid-64 and 1 a
// two-byte one, low byte first. For example csid 300 gives a second byte of 236, and csid 400
// gives three bytes ending 0x50, 0x01 (336 = 0x150).
void PutBasicHeader(std::vector<uint8_t>& out, uint8_t fmt, uint32_t csid) {
  if (csid < 64) {
    out.push_back(static_cast<uint8_t>((fmt << 6) | csid));
  } else if (csid < 320) {
    out.push_back(static_cast<uint8_t>(fmt << 6));
    out.push_back(static_cast<uint8_t>(csid - 64));
  } else {
    out.push_back(static_cast<uint8_t>((fmt << 6) | 1));
    out.push_back(static_cast<uint8_t>((csid - 64) & 0xFF));
    out.push_back(static_cast<uint8_t>((csid - 64) >> 8));
  }
}

// A failure is sticky: later calls fail at once, and their bytes are neither counted nor buffered.
Status ChunkReader::Feed(std::span<const uint8_t> data, const Sink& sink) {
  if (broken_) return Fail("rtmp: chunk stream already failed");
  // Counted on arrival, before parsing, so acknowledgements also cover bytes still held in buf_.
  bytes_read_ += data.size();
  buf_.insert(buf_.end(), data.begin(), data.end());
  // ParseChunk returns true after consuming one chunk, and false with nothing consumed when the
  // buffer stops short of a whole chunk; that leftover waits at pos_ for the next Feed.
  for (;;) {
    auto more = ParseChunk(sink);
    if (!more) {
      broken_ = true;
      return tl::unexpected(more.error());
    }
    if (!*more) break;
  }
  // The consumed prefix is dropped once per Feed rather than after each chunk.
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return Ok();
}

Result<bool> ChunkReader::ParseChunk(const Sink& sink) {
  // Nothing is committed to the stream state or pos_ until the whole chunk, header and body, is
  // buffered, so every early return of false can be retried later from the same byte.
  const size_t avail = buf_.size() - pos_;
  const uint8_t* p = buf_.data() + pos_;
  if (avail < 1) return false;
  uint8_t fmt = p[0] >> 6;
  uint32_t csid = p[0] & 0x3F;
  size_t n = 1;
  // Ids 0 and 1 select the 2- and 3-byte forms; the 3-byte form stores csid-64 low byte first, so
  // ids reach 64 + 65535 = 65599.
  if (csid == 0) {
    if (avail < 2) return false;
    csid = 64 + p[1];
    n = 2;
  } else if (csid == 1) {
    if (avail < 3) return false;
    csid = 64 + p[1] + (uint32_t{p[2]} << 8);
    n = 3;
  }
  // Message header sizes for types 0 to 3; an extended timestamp adds four more bytes after them.
  static constexpr size_t kHeaderSize[4] = {11, 7, 3, 0};
  const size_t mh = kHeaderSize[fmt];
  if (avail < n + mh) return false;

  auto it = streams_.find(csid);
  // A stream first seen must open with type 0, because the other types inherit fields from a
  // previous header.
  if (it == streams_.end()) {
    if (fmt != 0) return Failf("rtmp: chunk type {} on new chunk stream {}", fmt, csid);
    size_t open = 0;
    for (const auto& [id, st] : streams_) open += st.payload.empty() ? 0 : 1;
    // The open count matters only once the map holds 256 entries. With 64 or more partly received
    // messages the chunk is refused; otherwise every idle stream is erased, and its header state
    // goes too, so its next chunk must be type 0 again.
    if (streams_.size() >= 4 * kMaxOpenStreams && open >= kMaxOpenStreams)
      return Fail("rtmp: too many chunk streams");
    if (streams_.size() >= 4 * kMaxOpenStreams) {
      // Forget idle streams rather than grow without bound.
      for (auto i = streams_.begin(); i != streams_.end();) {
        i = i->second.payload.empty() ? streams_.erase(i) : std::next(i);
      }
    }
    it = streams_.emplace(csid, StreamState{}).first;
  }
  StreamState& st = it->second;

  uint32_t field = 0;
  if (fmt <= 2) field = U24(p + n);
  // A type-3 chunk carries an extended timestamp exactly when its stream's last header did; its
  // four bytes are then skipped, since type 3 takes its timing from the stored delta.
  bool ext = fmt <= 2 ? field == kExtended : st.extended;
  size_t hdr = n + mh + (ext ? 4 : 0);
  if (avail < hdr) return false;
  if (ext) field = U32BE(p + n + mh);

  const bool starting = st.payload.empty();
  uint32_t length = st.length;
  uint8_t type = st.type;
  if (fmt <= 1) {
    length = U24(p + n + 3);
    type = p[n + 6];
  }
  // A chunk of a new message header arriving in the middle of a message
  // starts over: the partial message is dropped.
  bool new_message = starting || fmt <= 2;
  // For a continuation, body is what the message still lacks, capped at the chunk size. For
  // example, a 300-byte message at chunk size 128 arrives as 128, 128 and 44 bytes.
  size_t have = new_message ? 0 : st.payload.size();
  size_t body = std::min<size_t>(chunk_size_, length - have);
  // Checked before the body arrives, so that nothing over the caps is held.
  if (IsDecodedWhole(type) && length > max_command_) {
    return Failf("rtmp: message of type {} and {} bytes is over the limit of {}", type, length, max_command_);
  }
  // The partial payload that a new header would drop is subtracted first, so a replaced message is
  // not counted twice.
  if (pending_ - (new_message ? st.payload.size() : 0) + body > max_pending_) {
    return Failf("rtmp: unfinished messages would take over {} bytes", max_pending_);
  }
  if (avail < hdr + body) return false;

  // Commit the header.
  st.extended = ext;
  // Type 0 sets an absolute timestamp and clears the delta, types 1 and 2 add their delta and keep
  // it, and type 3 reapplies the stored delta only when it starts a message. For example, type 0
  // at 1000, then type 2 with 40, then a type 3 starting a message gives 1000, 1040, 1080.
  switch (fmt) {
    case 0:
      st.timestamp = field;
      st.delta = 0;
      st.length = length;
      st.type = p[n + 6];
      st.stream_id = U32LE(p + n + 7);
      break;
    case 1:
      st.delta = field;
      st.timestamp += field;
      st.length = length;
      st.type = p[n + 6];
      break;
    case 2:
      st.delta = field;
      st.timestamp += field;
      break;
    default:
      if (starting) st.timestamp += st.delta;
      break;
  }
  st.has_header = true;
  // A type 0 to 2 header arriving mid-message drops the partial payload and its share of pending_
  // here.
  if (new_message) {
    pending_ -= st.payload.size();
    st.payload.clear();
  }
  st.payload.insert(st.payload.end(), p + hdr, p + hdr + body);
  pending_ += body;
  pos_ += hdr + body;

  // A zero-length message completes on its first chunk with an empty payload.
  if (st.payload.size() < st.length) return true;
  Message m;
  m.csid = csid;
  m.type = st.type;
  m.timestamp = st.timestamp;
  m.stream_id = st.stream_id;
  // The swap hands the buffer over without a copy; the reset leaves st.payload empty, so the next
  // chunk on this stream counts as starting.
  m.payload.swap(st.payload);
  st.payload = {};
  pending_ -= m.payload.size();
  // Control messages are applied before the sink sees them; a failure in either step makes Feed
  // mark the reader broken.
  if (auto s = HandleControl(m); !s) return tl::unexpected(s.error());
  if (auto s = sink(m); !s) return tl::unexpected(s.error());
  return true;
}

Status ChunkReader::HandleControl(const Message& m) {
  if (m.type == kSetChunkSize) {
    if (m.payload.size() < 4) return Fail("rtmp: short Set Chunk Size");
    // The top bit is masked off; a size of 0 or one above kMaxChunkSize fails the stream.
    uint32_t size = U32BE(m.payload.data()) & 0x7FFFFFFF;
    if (size == 0 || size > kMaxChunkSize) return Failf("rtmp: bad chunk size {}", size);
    chunk_size_ = size;
  } else if (m.type == kAbort) {
    if (m.payload.size() < 4) return Fail("rtmp: short Abort");
    // Abort names a chunk stream: its partial message is discarded and released from pending_,
    // while its header state stays. An unknown id is ignored.
    auto it = streams_.find(U32BE(m.payload.data()));
    if (it != streams_.end()) {
      pending_ -= it->second.payload.size();
      it->second.payload.clear();
    }
  }
  return Ok();
}

// Type 0 is written when the chunk stream has no previous message, the message stream id changed,
// or the timestamp went backwards. Otherwise the field is the delta: type 2 when length and type
// match, type 1 when not. For example, 1000/200 bytes/video followed by 1033/200 bytes/video gives
// type 2 with field 33.
uint32_t ChunkWriter::PutFirstHeader(uint32_t csid, const MessageHeader& h, uint32_t length,
                                     std::vector<uint8_t>& out) {
  auto it = last_.find(csid);
  uint8_t fmt = 0;
  uint32_t field = h.timestamp;
  if (it != last_.end() && it->second.stream_id == h.stream_id && h.timestamp >= it->second.timestamp) {
    field = h.timestamp - it->second.timestamp;
    fmt = (it->second.length == length && it->second.type == h.type) ? 2 : 1;
  }
  last_[csid] = Last{h.type, h.timestamp, length, h.stream_id};
  // A field of 0xFFFFFF or more is written as the 24-bit marker, with the full 32-bit value after
  // the message header, as ParseChunk reads it.
  const bool ext = field >= kExtended;
  PutBasicHeader(out, fmt, csid);
  PutU24(out, ext ? kExtended : field);
  if (fmt <= 1) {
    PutU24(out, length);
    out.push_back(h.type);
  }
  if (fmt == 0) PutU32LE(out, h.stream_id);
  if (ext) PutU32BE(out, field);
  return field;
}

void PutChunks(uint32_t csid, uint32_t chunk_size, bool extended, uint32_t field, std::span<const uint8_t> head,
               std::span<const uint8_t> body, std::vector<uint8_t>& out) {
  const size_t length = head.size() + body.size();
  // Growth is geometric, so appending many messages to one buffer never
  // copies what it already holds more than a few times over.
  const size_t need = out.size() + length + 16 + (length / chunk_size) * (extended ? 8 : 4);
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  size_t sent = 0;
  auto put = [&](size_t n) {
    // Copies n payload bytes starting at `sent` from head then body.
    while (n > 0) {
      if (sent < head.size()) {
        size_t k = std::min(n, head.size() - sent);
        out.insert(out.end(), head.begin() + static_cast<std::ptrdiff_t>(sent),
                   head.begin() + static_cast<std::ptrdiff_t>(sent + k));
        sent += k;
        n -= k;
      } else {
        size_t off = sent - head.size();
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(off),
                   body.begin() + static_cast<std::ptrdiff_t>(off + n));
        sent += n;
        n = 0;
      }
    }
  };
  // The caller has already written the first chunk's header, so payload follows at once; an empty
  // payload writes nothing.
  put(std::min<size_t>(chunk_size, length));
  while (sent < length) {
    PutBasicHeader(out, 3, csid);
    if (extended) PutU32BE(out, field);  // repeated in every continuation chunk
    put(std::min<size_t>(chunk_size, length - sent));
  }
}

// The extended flag comes from the returned field, so a delta or timestamp of 0xFFFFFF or more is
// repeated in every continuation header.
void ChunkWriter::Write(uint32_t csid, const MessageHeader& h, std::span<const uint8_t> head,
                        std::span<const uint8_t> body, std::vector<uint8_t>& out) {
  const uint32_t length = static_cast<uint32_t>(head.size() + body.size());
  const uint32_t field = PutFirstHeader(csid, h, length, out);
  PutChunks(csid, chunk_size_, field >= kExtended, field, head, body, out);
}

SharedChunks::Bytes ChunkWriter::WriteShared(uint32_t csid, const MessageHeader& h, std::span<const uint8_t> head,
                                             std::span<const uint8_t> body, SharedChunks& shared,
                                             std::vector<uint8_t>& out) {
  const uint32_t length = static_cast<uint32_t>(head.size() + body.size());
  const uint32_t field = PutFirstHeader(csid, h, length, out);
  // Shared bytes carry no extended timestamp, so only non-extended fields use them; out must be
  // sent before the returned bytes.
  if (field < kExtended) return shared.Get(csid, chunk_size_, head, body);
  PutChunks(csid, chunk_size_, true, field, head, body, out);
  return nullptr;
}

SharedChunks::Bytes SharedChunks::Get(uint32_t csid, uint32_t chunk_size, std::span<const uint8_t> head,
                                      std::span<const uint8_t> body) {
  std::lock_guard lock(mu_);
  // Entries are keyed by chunk stream id and chunk size alone; a hit returns the stored bytes
  // without reading head or body.
  for (const auto& m : made_) {
    if (m.csid == csid && m.chunk_size == chunk_size) return m.bytes;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  PutChunks(csid, chunk_size, false, 0, head, body, *bytes);
  // Past kMaxKinds entries, the chunks are built on every call and not kept.
  if (made_.size() < kMaxKinds) made_.push_back(Made{csid, chunk_size, bytes});
  return bytes;
}

}  // namespace plomb::rtmp
