// AMF0 and FLV codecs.

#include <cmath>

#include <gtest/gtest.h>

#include "platform/rtmp/amf0.h"
#include "platform/rtmp/flv.h"

namespace plomb::rtmp {
namespace {

using amf0::Value;
using Bytes = std::vector<uint8_t>;

// Each value must decode back as the single value it was encoded from.
TEST(Amf0, RoundTripsEveryType) {
  const std::vector<Value> cases = {
      Value::Number(0),
      Value::Number(-1.5e300),
      Value::Bool(true),
      Value::String(""),
      Value::String("desktop"),
      Value::String(std::string(70000, 'x')),  // long string
      Value::Null(),
      Value::Undefined(),
      Value::Object({{"app", Value::String("desktop")}, {"n", Value::Number(3)}}),
      Value::EcmaArray({{"width", Value::Number(320)}, {"nested", Value::Object({{"a", Value::Bool(false)}})}}),
      Value::StrictArray({Value::Number(1), Value::String("two"), Value::Null()}),
  };
  for (const auto& v : cases) {
    Bytes b;
    amf0::Encode(v, b);
    auto all = amf0::DecodeAll(b);
    ASSERT_TRUE(all) << all.error().What();
    ASSERT_EQ(all->size(), 1u);
    Value got = all->front();
    Value want = v;
    // A 70000-byte string does not fit the 16-bit length of a short AMF0 string, so it is written
    // and read back as a long string. The expected type is switched to match, and all other fields
    // are compared unchanged.
    if (want.type == amf0::Type::kString && want.string.size() > 0xFFFF) want.type = amf0::Type::kLongString;
    // Only the first 80 characters of the text form are printed, so a failure on the
    // 70000-character string stays readable.
    EXPECT_EQ(got, want) << amf0::ToText(v).substr(0, 80);
  }
}

// Number 1 is marker 0x00 followed by the big-endian IEEE-754 double 0x3FF0000000000000. The
// object is marker 0x03, then the key "a" with a 16-bit length of 1, then null (0x05), then an
// empty key (0x0000) and the end marker 0x09.
TEST(Amf0, KnownBytes) {
  Bytes b;
  amf0::Encode(Value::Number(1), b);
  EXPECT_EQ(b, (Bytes{0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  b.clear();
  amf0::Encode(Value::Object({{"a", Value::Null()}}), b);
  EXPECT_EQ(b, (Bytes{0x03, 0x00, 0x01, 'a', 0x05, 0x00, 0x00, 0x09}));
}

// Each case is cut short or uses a marker the decoder does not accept: reference 0x07 and the AMF3
// switch 0x11. The strict array announces 0xFFFFFFFF elements but carries only one, and it must
// fail rather than trust the count.
TEST(Amf0, RejectsBadInput) {
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"truncated number", {0x00, 0x3F}},
      {"truncated string", {0x02, 0x00, 0x05, 'a'}},
      {"object without end", {0x03, 0x00, 0x01, 'a', 0x05}},
      {"reference", {0x07, 0x00, 0x01}},
      {"amf3 switch", {0x11, 0x01}},
      {"strict array longer than input", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}},
  };
  for (const auto& c : cases) EXPECT_FALSE(amf0::DecodeAll(c.in)) << c.name;
  Bytes deep;
  // Builds 100 nested strict arrays of one element each, ending in a single null. The bytes are
  // otherwise well formed, so the rejection can only come from the nesting depth.
  for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x0A, 0, 0, 0, 1});
  deep.push_back(0x05);
  EXPECT_FALSE(amf0::DecodeAll(deep)) << "nesting";
}

// The audio byte packs format (4 bits), rate (2), size (1) and the last bit. For {10,3,1,1}:
// 0xA0|0x0C|0x02|0x01 = 0xAF. Only format 10 adds the fifth field as a second byte.
TEST(FlvTagHeader, AudioAndVideoHeadersRoundTrip) {
  struct AudioCase {
    flv::AudioTagHeader h;
    Bytes bytes;
  } audio[] = {
      {{10, 3, 1, 1, 0}, {0xAF, 0x00}},  // AAC configuration
      {{10, 3, 1, 0, 1}, {0xAE, 0x01}},
      {{2, 2, 1, 1, 0}, {0x2B}},  // MP3: no packet type
  };
  for (const auto& c : audio) {
    Bytes b;
    flv::EncodeAudioTagHeader(c.h, b);
    EXPECT_EQ(b, c.bytes);
    flv::AudioTagHeader got;
    auto n = flv::DecodeAudioTagHeader(c.bytes, got);
    ASSERT_TRUE(n);
    // The decoder returns how many header bytes it consumed: 2 for the AAC cases and 1 for MP3.
    EXPECT_EQ(*n, c.bytes.size());
    EXPECT_EQ(got, c.h);
  }
  // The video byte is frame type << 4 | codec. Codec 7 adds a packet-type byte and a signed 24-bit
  // composition time, so -40 is written as 0xFFFFD8.
  struct VideoCase {
    flv::VideoTagHeader h;
    Bytes bytes;
  } video[] = {
      {{1, 7, 0, 0}, {0x17, 0x00, 0, 0, 0}},
      {{2, 7, 1, 80}, {0x27, 0x01, 0, 0, 80}},
      {{2, 7, 1, -40}, {0x27, 0x01, 0xFF, 0xFF, 0xD8}},
      {{1, 2, 0, 0}, {0x12}},  // Sorenson: no AVC fields
  };
  for (const auto& c : video) {
    Bytes b;
    flv::EncodeVideoTagHeader(c.h, b);
    EXPECT_EQ(b, c.bytes);
    flv::VideoTagHeader got;
    auto n = flv::DecodeVideoTagHeader(c.bytes, got);
    ASSERT_TRUE(n);
    EXPECT_EQ(got, c.h);
  }
  flv::AudioTagHeader a;
  flv::VideoTagHeader v;
  // Rejected inputs: empty input, an AAC byte without its packet type, and an AVC header missing
  // its composition time.
  EXPECT_FALSE(flv::DecodeAudioTagHeader({}, a));
  EXPECT_FALSE(flv::DecodeAudioTagHeader(Bytes{0xAF}, a));
  EXPECT_FALSE(flv::DecodeVideoTagHeader(Bytes{0x17, 0x01}, v));
}

// The first five payload bytes parse into the tag head and the last three stay as the body. Frame
// type 2 makes the tag a non-key frame. Re-encoding the head and appending Remaining() must give
// back the exact payload.
TEST(FlvTag, PayloadKeepsTheBodyAndRebuildsTheHead) {
  Bytes payload = {0x27, 0x01, 0, 0, 40, 9, 8, 7};
  auto t = flv::VideoTagFromPayload(120, payload);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->timestamp, 120u);
  EXPECT_FALSE(t->IsKeyFrame());
  Bytes head;
  flv::EncodeTagHead(*t, head);
  head.insert(head.end(), t->Remaining().begin(), t->Remaining().end());
  EXPECT_EQ(head, payload);
}

// Script data is a sequence of name-then-value pairs. A leading number, where a string name is
// required, is rejected.
TEST(FlvScriptData, DecodesNamePairsAndRejectsOthers) {
  Bytes b;
  flv::ScriptData sd = {{"onMetaData", Value::EcmaArray({{"width", Value::Number(320)}})}};
  flv::EncodeScriptData(sd, b);
  auto got = flv::DecodeScriptData(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sd);
  Bytes bad;
  amf0::Encode(Value::Number(1), bad);
  EXPECT_FALSE(flv::DecodeScriptData(bad));
}

TEST(FlvFile, HeaderAndTagsRoundTrip) {
  Bytes f;
  // The flags byte 5 is the audio bit 0x04 plus the video bit 0x01. The trailing 9 is the header
  // length.
  flv::EncodeFileHeader({1, true, true, 9}, f);
  EXPECT_EQ(f, (Bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 9}));
  // The four zero bytes are the previous-tag-size field that comes before the first FLV tag.
  f.insert(f.end(), {0, 0, 0, 0});
  flv::AppendTag({9, 0, 0x01020304, 0}, Bytes{0x17, 0, 0, 0, 0}, f);
  flv::AppendTag({8, 0, 20, 0}, Bytes{0xAF, 1, 5}, f);
  auto parsed = flv::ParseFile(f);
  ASSERT_TRUE(parsed) << parsed.error().What();
  EXPECT_TRUE(parsed->header.has_audio && parsed->header.has_video);
  ASSERT_EQ(parsed->tags.size(), 2u);
  // Timestamp 0x01020304 needs more than 24 bits, so this round trip checks that the top byte is
  // kept in the extended timestamp byte.
  EXPECT_EQ(parsed->tags[0].header.timestamp, 0x01020304u);
  EXPECT_EQ(parsed->tags[1].data, (Bytes{0xAF, 1, 5}));
  // Rejected: a wrong signature, and a header cut after the signature.
  EXPECT_FALSE(flv::DecodeFileHeader(Bytes{'F', 'L', 'X', 1, 5, 0, 0, 0, 9}));
  EXPECT_FALSE(flv::DecodeFileHeader(Bytes{'F', 'L', 'V'}));
}

}  // namespace
}  // namespace plomb::rtmp
