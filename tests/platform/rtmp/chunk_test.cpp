/*
 * Checks the RTMP chunk layer end to end: basic header encoding for each chunk stream id range,
 * and ChunkReader's reassembly across the four header types, extended timestamps, interleaved
 * streams, chunk size changes and aborts. It also checks that malformed input is rejected, and
 * that ChunkWriter's compressed headers, random round trips and shared chunks match whole writes.
 * ReadAll feeds input in slices of any size, so the reader must carry partial headers and payloads
 * between Feed calls.
 */
#include <map>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/rtmp/chunk.h"

namespace plomb::rtmp {
namespace {

using Bytes = std::vector<uint8_t>;

// Collects a copy of each message the reader hands the sink; step 0 means one Feed of the whole
// input.
std::vector<Message> ReadAll(ChunkReader& r, const Bytes& in, size_t step = 0) {
  std::vector<Message> out;
  auto sink = [&](Message& m) -> Status {
    out.push_back(m);
    return Ok();
  };
  if (step == 0) step = in.size();
  for (size_t i = 0; i < in.size(); i += step) {
    // The last slice may be shorter: 30 bytes in steps of 7 end with a 2-byte slice.
    auto s = r.Feed(std::span(in).subspan(i, std::min(step, in.size() - i)), sink);
    EXPECT_TRUE(s) << s.error().What();
  }
  return out;
}

// Ids 2 to 63 fit in the low six bits (63 with fmt 3 gives 0xFF). Ids 64 to 319 put 0 there and
// csid minus 64 in a second byte (319 gives 0xFF). Ids 320 to 65599 put 1 there and csid minus 64
// as low then high byte (320 gives 0x00 0x01).
TEST(ChunkBasicHeader, EncodesEachChunkStreamIdRange) {
  struct Case {
    uint32_t csid;
    uint8_t fmt;
    Bytes want;
  } cases[] = {
      {2, 0, {0x02}},
      {63, 3, {0xFF}},
      {64, 1, {0x40, 0x00}},
      {319, 0, {0x00, 0xFF}},
      {320, 2, {0x81, 0x00, 0x01}},
      {65599, 0, {0x01, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    Bytes out;
    PutBasicHeader(out, c.fmt, c.csid);
    EXPECT_EQ(out, c.want) << c.csid;
  }
}

TEST(ChunkReader, AppliesTheFourHeaderTypes) {
  // csid 4: type 0 (ts 1000, len 2, audio, stream 1), type 1 (delta 20, len 1),
  // type 2 (delta 30), type 3 (delta 30 again).
  Bytes in = {0x04, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x02, 0x08, 0x01, 0x00, 0x00, 0x00, 'a', 'b',
              0x44, 0x00, 0x00, 0x14, 0x00, 0x00, 0x01, 0x08, 'c',
              0x84, 0x00, 0x00, 0x1E, 'd',
              0xC4, 'e'};
  // 0x44, 0x84 and 0xC4 are fmt 1, 2 and 3 on csid 4. Type 1 adds delta 0x14 = 20 and inherits
  // stream 1. Type 2 adds 0x1E = 30. Type 3 repeats that delta: 1050 + 30 = 1080.
  ChunkReader r;
  auto msgs = ReadAll(r, in);
  ASSERT_EQ(msgs.size(), 4u);
  std::vector<uint32_t> ts;
  for (auto& m : msgs) {
    ts.push_back(m.timestamp);
    EXPECT_EQ(m.stream_id, 1u);
    EXPECT_EQ(m.type, kAudio);
    EXPECT_EQ(m.csid, 4u);
  }
  EXPECT_EQ(ts, (std::vector<uint32_t>{1000, 1020, 1050, 1080}));
  EXPECT_EQ(msgs[0].payload, (Bytes{'a', 'b'}));
  EXPECT_EQ(msgs[3].payload, (Bytes{'e'}));
}

TEST(ChunkReader, ReadsExtendedTimestampsAlsoRepeatedInContinuationChunks) {
  ChunkWriter w;
  Bytes out;
  Bytes payload(300, 7);
  // 0x01000000 exceeds the 3-byte field, so four extended bytes follow. 300 bytes at the default
  // 128 split as 128 + 128 + 44.
  w.Write(6, MessageHeader{kVideo, 0x01000000, 1}, payload, {}, out);
  // 12-byte header + 4 extended, then two continuation chunks of 1 + 4 bytes.
  ASSERT_EQ(out.size(), 12 + 4 + 300 + 2 * 5u);
  // Index 144 is just past the 16 header bytes and the first 128 payload bytes: the first
  // continuation header, fmt 3 on csid 6.
  EXPECT_EQ(out[1 + 128 + 15], 0xC6);
  ChunkReader r;
  // Steps of 7 bytes cut headers and extended fields across Feed calls.
  auto msgs = ReadAll(r, out, 7);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].timestamp, 0x01000000u);
  EXPECT_EQ(msgs[0].payload, payload);
}

TEST(ChunkReader, ReassemblesInterleavedStreamsAndFollowsChunkSizeChanges) {
  Bytes in;
  // Audio (csid 4) and video (csid 6) messages of 200 bytes, chunks interleaved.
  auto header = [&](uint8_t csid, uint8_t type, uint8_t fill) {
    // A type 0 header with timestamp 10, length 200 and little-endian stream id 1, then the first
    // 128-byte chunk; the other 72 bytes come later in type 3 chunks.
    in.insert(in.end(), {csid, 0, 0, 10, 0, 0, 200, type, 1, 0, 0, 0});
    in.insert(in.end(), 128, fill);
  };
  header(4, kAudio, 'A');
  header(6, kVideo, 'V');
  in.push_back(0xC4);
  in.insert(in.end(), 72, 'A');
  in.push_back(0xC6);
  in.insert(in.end(), 72, 'V');
  // Set Chunk Size 300, then a 250-byte message in one chunk.
  in.insert(in.end(), {0x02, 0, 0, 0, 0, 0, 4, kSetChunkSize, 0, 0, 0, 0, 0, 0, 0x01, 0x2C});
  in.insert(in.end(), {0x05, 0, 0, 0, 0, 0, 250, kDataAMF0, 0, 0, 0, 0});
  in.insert(in.end(), 250, 'D');
  ChunkReader r;
  auto msgs = ReadAll(r, in, 33);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].payload, Bytes(200, 'A'));
  EXPECT_EQ(msgs[1].payload, Bytes(200, 'V'));
  EXPECT_EQ(msgs[2].type, kSetChunkSize);
  EXPECT_EQ(r.ChunkSize(), 300u);
  EXPECT_EQ(msgs[3].payload, Bytes(250, 'D'));
}

TEST(ChunkReader, AbortDropsThePartialMessage) {
  Bytes in = {0x04, 0, 0, 0, 0, 0, 200, kAudio, 1, 0, 0, 0};
  in.insert(in.end(), 128, 'x');
  // Abort names chunk stream 4, so the 72 missing bytes never come. The next type 0 on csid 4
  // starts a new message, and only the Abort and 'y' are delivered.
  in.insert(in.end(), {0x02, 0, 0, 0, 0, 0, 4, kAbort, 0, 0, 0, 0, 0, 0, 0, 4});
  in.insert(in.end(), {0x04, 0, 0, 0, 0, 0, 1, kAudio, 1, 0, 0, 0, 'y'});
  ChunkReader r;
  auto msgs = ReadAll(r, in);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].payload, Bytes{'y'});
}

TEST(ChunkReader, RejectsMalformedInput) {
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"type 3 on a new chunk stream", {0xC5, 0x01}},
      {"type 1 on a new chunk stream", {0x45, 0, 0, 0, 0, 0, 1, 8, 'a'}},
      {"chunk size 0", {0x02, 0, 0, 0, 0, 0, 4, kSetChunkSize, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"chunk size too big", {0x02, 0, 0, 0, 0, 0, 4, kSetChunkSize, 0, 0, 0, 0, 0x7F, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    ChunkReader r;
    auto s = r.Feed(c.in, [](Message&) { return Ok(); });
    EXPECT_FALSE(s) << c.name;
  }
}

// Chunk size 1 forces a continuation header per payload byte. Ids 4, 70 and 400 need one-, two-
// and three-byte basic headers. Message 100 pushes its stream past the 3-byte timestamp range.
TEST(ChunkWriter, CompressesHeadersAndRoundTripsRandomMessages) {
  std::mt19937 rng(42);
  for (uint32_t chunk : {1u, 128u, 4096u}) {
    ChunkWriter w;
    w.SetChunkSize(chunk);
    ChunkReader r;
    Bytes out;
    // The reader learns the writer's chunk size from the stream itself.
    if (chunk != 128) {
      Message m;
      m.csid = 2;
      m.type = kSetChunkSize;
      m.payload = U32Payload(chunk);
      // A fresh writer sends this at the default 128, the size the reader still expects; w would
      // already chunk it at the new size.
      ChunkWriter control;
      control.Write(m, out);
    }
    std::vector<Message> sent;
    uint32_t ts[3] = {0, 0, 0};
    for (int i = 0; i < 200; ++i) {
      Message m;
      int k = static_cast<int>(rng() % 3);
      m.csid = k == 0 ? 4 : (k == 1 ? 70 : 400);
      m.type = k == 0 ? kAudio : kVideo;
      m.stream_id = 1;
      ts[k] += static_cast<uint32_t>(rng() % 50) + (i == 100 ? 0x01000000u : 0u);
      m.timestamp = ts[k];
      m.payload.resize(rng() % 700);
      for (auto& b : m.payload) b = static_cast<uint8_t>(rng());
      w.Write(m, out);
      sent.push_back(m);
    }
    auto got = ReadAll(r, out, 1000);
    // Drops the Set Chunk Size message so indices line up with sent.
    if (chunk != 128) got.erase(got.begin());
    ASSERT_EQ(got.size(), sent.size()) << chunk;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].csid, sent[i].csid);
      EXPECT_EQ(got[i].timestamp, sent[i].timestamp) << i;
      EXPECT_EQ(got[i].payload, sent[i].payload) << i;
    }
  }
}

TEST(ChunkWriter, UsesTypeTwoWhenOnlyTheTimestampMoves) {
  ChunkWriter w;
  Bytes a, b, c;
  w.Write(5, MessageHeader{kAudio, 100, 1}, Bytes{1, 2}, {}, a);
  // Same length, type and stream, so only a 3-byte delta goes out: 0x85 is fmt 2 on csid 5, delta
  // 20.
  w.Write(5, MessageHeader{kAudio, 120, 1}, Bytes{3, 4}, {}, b);
  // The length changes to 3, so fmt 1 carries delta 30, length and type.
  w.Write(5, MessageHeader{kAudio, 150, 1}, Bytes{5, 6, 7}, {}, c);
  EXPECT_EQ(a.size(), 12u + 2);
  EXPECT_EQ(b, (Bytes{0x85, 0, 0, 20, 3, 4}));
  EXPECT_EQ(c, (Bytes{0x45, 0, 0, 30, 0, 0, 3, kAudio, 5, 6, 7}));
}

// Players that share a message's chunks get exactly the bytes a whole write
// of it gives them, whatever their own header state: joined at another time
// (other timestamps, a first header of type 0), another chunk size or one
// changed midway, timestamps and jumps that need the extended field.
TEST(ChunkWriter, SharedChunksGiveEachWriterTheBytesOfItsOwnWholeWrite) {
  struct Player {
    uint32_t chunk;
    uint32_t base;   // subtracted from the stream's timestamps (its start)
    size_t joins;    // the first message it gets
    size_t resize;   // from this message on its chunk size is 1000
    ChunkWriter whole, shared;
  };
  std::vector<Player> players;
  // Each tuple is chunk size, base, first message and resize point. A resize of 99 never happens
  // among twelve messages.
  for (auto [chunk, base, joins, resize] : std::vector<std::tuple<uint32_t, uint32_t, size_t, size_t>>{
           {128, 0x01000000, 0, 99}, {128, 0x01000000 - 5000, 4, 99}, {128, 0, 0, 99},
           {4096, 0x01000000, 2, 99}, {60, 0x01000000, 0, 6}, {128, 0x01000000, 1, 6}}) {
    players.push_back(Player{chunk, base, joins, resize, {}, {}});
    players.back().whole.SetChunkSize(chunk);
    players.back().shared.SetChunkSize(chunk);
  }
  struct Msg {
    uint32_t csid;
    uint8_t type;
    uint32_t ts;
    size_t size;
  };
  constexpr uint32_t t0 = 0x01000000;
  const Msg msgs[] = {
      {6, kVideo, t0, 40},                 // sequence header
      {5, kAudio, t0 + 23, 200},
      {6, kVideo, t0 + 40, 20000},
      {6, kVideo, t0 + 80, 20000},         // only the timestamp moves
      {8, kDataAMF0, t0 + 80, 300},
      {5, kAudio, t0 + 20, 200},           // back in time
      {6, kVideo, t0 + 120, 80000},
      {70, kVideo, t0 + 121, 5000},
      {400, kAudio, t0 + 122, 700},
      {6, kVideo, t0 + 120 + 0x02000000, 20000},  // a jump the extended field carries
      {6, kVideo, t0 + 160 + 0x02000000, 20000},
      {6, kVideo, t0 + 10, 3000},          // far back
  };
  std::mt19937 rng(7);
  size_t shared_count = 0, whole_count = 0;
  for (size_t i = 0; i < std::size(msgs); ++i) {
    const Msg& m = msgs[i];
    Bytes head = {static_cast<uint8_t>(i), 1};
    Bytes body(m.size - head.size());
    for (auto& b : body) b = static_cast<uint8_t>(rng());
    SharedChunks chunks;
    std::map<std::pair<uint32_t, uint32_t>, const Bytes*> made;
    for (auto& p : players) {
      if (i < p.joins) continue;
      if (i == p.resize) {
        p.whole.SetChunkSize(1000);
        p.shared.SetChunkSize(1000);
      }
      // A base of 0x01000000 - 5000 turns t0 into 5000, which fits in three bytes. A base of 0
      // keeps t0 and needs the extended field.
      const MessageHeader h{m.type, m.ts - p.base, 1};
      Bytes want, got;
      p.whole.Write(m.csid, h, head, body, want);
      // A null tail means this player got a whole write in got. Otherwise got holds only its own
      // header, and the shared tail is appended.
      auto tail = p.shared.WriteShared(m.csid, h, head, body, chunks, got);
      if (tail) {
        ++shared_count;
        got.insert(got.end(), tail->begin(), tail->end());
        auto [it, first] = made.emplace(std::pair(m.csid, p.shared.ChunkSize()), tail.get());
        // Players of one chunk size on one csid must get the same tail buffer, not a second
        // chunking.
        EXPECT_TRUE(first || it->second == tail.get()) << "message " << i << " chunked twice for one size";
      } else {
        ++whole_count;
      }
      EXPECT_EQ(got, want) << "message " << i << ", player of chunk size " << p.chunk << " and base " << p.base;
    }
  }
  // Both paths must run, with sharing the more common.
  EXPECT_GT(shared_count, whole_count);
  EXPECT_GT(whole_count, 0u) << "no extended timestamp met";
}

}  // namespace
}  // namespace plomb::rtmp
