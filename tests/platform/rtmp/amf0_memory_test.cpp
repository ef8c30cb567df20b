// What decoding AMF0 may hold: the cheapest encodings (one-byte nulls,
// three-byte properties) turn into values of a hundred bytes each, so the
// decoders must keep their memory linear in the input, whatever its shape.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "platform/rtmp/amf0.h"
#include "platform/rtmp/flv.h"

namespace plomb::rtmp {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::AllocCount;

void PutU32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Fills b with `unit` until it holds about n bytes, between a head and a tail.
Bytes Repeat(Bytes head, const Bytes& unit, const Bytes& tail, size_t n) {
  while (head.size() + unit.size() + tail.size() <= n) head.insert(head.end(), unit.begin(), unit.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct Shape {
  std::string name;
  std::function<Bytes(size_t)> make;
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"nulls", [](size_t n) { return Bytes(n, 0x05); }},
      {"strict array of nulls",
       [](size_t n) {
         Bytes b = {0x0A};
         PutU32(b, static_cast<uint32_t>(n - 5));
         return Repeat(b, {0x05}, {}, n);
       }},
      {"object of empty-named nulls", [](size_t n) { return Repeat({0x03}, {0x00, 0x00, 0x05}, {0x00, 0x00, 0x09}, n); }},
      {"empty strings", [](size_t n) { return Repeat({}, {0x02, 0x00, 0x00}, {}, n); }},
      {"empty objects", [](size_t n) { return Repeat({}, {0x03, 0x00, 0x00, 0x09}, {}, n); }},
      {"script data of nulls",
       [](size_t n) { return Repeat({0x02, 0x00, 0x01, 'a', 0x08, 0, 0, 0, 0}, {0x00, 0x01, 'k', 0x05}, {0x00, 0x00, 0x09}, n); }},
  };
  return shapes;
}

TEST(Amf0Memory, DecodingHoldsAtMostALinearMultipleOfTheInput) {
  constexpr size_t kFactor = 64;
  constexpr size_t kSlack = 1 << 20;
  for (const auto& shape : Shapes()) {
    for (size_t n : {size_t{4} << 10, size_t{64} << 10, size_t{1} << 20}) {
      Bytes in = shape.make(n);
      size_t peak_all, peak_script;
      {
        AllocCount count;
        (void)amf0::DecodeAll(in);
        peak_all = count.Peak();
      }
      {
        AllocCount count;
        (void)flv::DecodeScriptData(in);
        peak_script = count.Peak();
      }
      EXPECT_LE(peak_all, kFactor * in.size() + kSlack) << shape.name << ", " << in.size() << " bytes: DecodeAll";
      EXPECT_LE(peak_script, kFactor * in.size() + kSlack) << shape.name << ", " << in.size() << " bytes: script data";
    }
  }
}

TEST(Amf0Memory, RealCommandsAndMetadataFitTheBudget) {
  // A connect command and metadata with a long keyframe index, as file
  // publishers send it: both far denser in values than real traffic needs.
  Bytes b;
  amf0::Encode(amf0::Value::String("connect"), b);
  amf0::Encode(amf0::Value::Number(1), b);
  amf0::Encode(amf0::Value::Object({{"app", amf0::Value::String("desktop")},
                                    {"flashVer", amf0::Value::String("FMLE/3.0")},
                                    {"tcUrl", amf0::Value::String("rtmp://127.0.0.1:1935/desktop")},
                                    {"objectEncoding", amf0::Value::Number(0)}}),
               b);
  auto cmd = amf0::DecodeAll(b);
  ASSERT_TRUE(cmd) << cmd.error().What();
  EXPECT_EQ(cmd->size(), 3u);

  std::vector<amf0::Value> times;
  for (int i = 0; i < 7000; ++i) times.push_back(amf0::Value::Number(i * 2.0));
  flv::ScriptData meta = {{"onMetaData", amf0::Value::EcmaArray({{"width", amf0::Value::Number(1920)},
                                                                 {"times", amf0::Value::StrictArray(times)}})}};
  Bytes m;
  flv::EncodeScriptData(meta, m);
  ASSERT_LT(m.size(), 64u << 10);
  auto got = flv::DecodeScriptData(m);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->at(0).second.Get("times")->items.size(), 7000u);
}

}  // namespace
}  // namespace plomb::rtmp
