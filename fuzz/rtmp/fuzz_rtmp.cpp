// Feeds arbitrary bytes to the chunk reader (in pieces, as a socket would
// deliver them, decoding every command and data message it completes) or,
// by the first byte, straight to the AMF0 and FLV decoders. In the large
// mode the input is repeated up to 1 MiB before it is decoded, so that
// small inputs reach the sizes where decoded values outgrow their bytes;
// fuzz/rtmp/flags caps single allocations low enough to catch that.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/rtmp/amf0.h"
#include "platform/rtmp/chunk.h"
#include "platform/rtmp/flv.h"

using namespace plomb::rtmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<uint8_t> large;
  if ((mode & 7) == 7) {
    constexpr size_t kLarge = 1u << 20;
    large.reserve(kLarge);
    while (large.size() + in.size() <= kLarge) large.insert(large.end(), in.begin(), in.end());
    in = large;
  }
  if (mode & 1) {
    (void)amf0::DecodeAll(in);
    (void)flv::DecodeScriptData(in);
    flv::AudioTagHeader a;
    flv::VideoTagHeader v;
    (void)flv::DecodeAudioTagHeader(in, a);
    (void)flv::DecodeVideoTagHeader(in, v);
    (void)flv::ParseFile(in);
    return 0;
  }
  const size_t step = 1 + (mode >> 1) * 7;
  ChunkReader reader;
  auto sink = [](Message& m) -> plomb::Status {
    if (m.type == kCommandAMF0 || m.type == kDataAMF0) (void)amf0::DecodeAll(m.payload);
    return plomb::Ok();
  };
  for (size_t i = 0; i < in.size(); i += step) {
    if (!reader.Feed(in.subspan(i, std::min(step, in.size() - i)), sink)) break;
  }
  return 0;
}
