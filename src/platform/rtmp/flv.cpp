/*
 * Encodes and decodes FLV audio and video tag headers, script data and file framing, with every
 * multi-byte field big-endian. Decoders check lengths and report truncation as an error, and
 * encoders append to the caller's vector so several pieces can share one buffer. The tag builders
 * decode a message's header and copy the bytes after it into a body that copies of the tag share.
 * EncodeTagHead writes those header bytes again, so for a fresh tag the head followed by
 * Remaining() is the original payload. ParseFile walks a whole file tag by tag over the
 * previous-tag sizes, and AppendTag writes one tag followed by its size.
 */
#include "platform/rtmp/flv.h"

namespace plomb::rtmp::flv {

namespace {
// Reads three bytes most significant first: the bytes 01 02 03 give 0x010203.
uint32_t U24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
void PutU24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// Writes the high 24 bits and then the low byte, so 0x11223344 comes out as 11 22 33 44.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU24(out, v >> 8);
  out.push_back(static_cast<uint8_t>(v));
}
}  // namespace

// The first byte packs four fields: format in the top nibble, then rate (2 bits), size (1 bit) and
// type (1 bit). The returned length lets callers slice off the header.
Result<size_t> DecodeAudioTagHeader(std::span<const uint8_t> body, AudioTagHeader& out) {
  if (body.empty()) return Fail("flv: audio tag without header");
  uint8_t b = body[0];
  out.sound_format = b >> 4;
  out.sound_rate = (b >> 2) & 3;
  out.sound_size = (b >> 1) & 1;
  out.sound_type = b & 1;
  // Reset so that an `out` reused from an earlier AAC tag does not keep its old packet type.
  out.aac_packet_type = 0;
  if (out.sound_format != kSoundFormatAAC) return size_t{1};
  if (body.size() < 2) return Fail("flv: AAC audio tag without packet type");
  out.aac_packet_type = body[1];
  return size_t{2};
}

Result<size_t> DecodeVideoTagHeader(std::span<const uint8_t> body, VideoTagHeader& out) {
  if (body.empty()) return Fail("flv: video tag without header");
  out.frame_type = body[0] >> 4;
  out.codec_id = body[0] & 0x0F;
  out.avc_packet_type = 0;
  out.composition_time = 0;
  // Only AVC carries a packet type and a 24-bit composition time, so its header is 5 bytes and
  // every other codec's is 1.
  if (out.codec_id != kCodecAVC) return size_t{1};
  if (body.size() < 5) return Fail("flv: AVC video tag header truncated");
  out.avc_packet_type = body[1];
  uint32_t ct = U24(&body[2]);
  // Shifting left 8 and then arithmetically right 8 copies bit 23 into the top byte: 0xFFFFFF
  // becomes -1, and 0x000100 stays 256.
  out.composition_time = static_cast<int32_t>(ct << 8) >> 8;  // sign-extend 24 bits
  return size_t{5};
}

void EncodeAudioTagHeader(const AudioTagHeader& h, std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>((h.sound_format << 4) | ((h.sound_rate & 3) << 2) |
                                     ((h.sound_size & 1) << 1) | (h.sound_type & 1)));
  // Mirrors the decoder, so a decoded header encoded again gives back the same bytes.
  if (h.sound_format == kSoundFormatAAC) out.push_back(h.aac_packet_type);
}

void EncodeVideoTagHeader(const VideoTagHeader& h, std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>((h.frame_type << 4) | (h.codec_id & 0x0F)));
  if (h.codec_id != kCodecAVC) return;
  out.push_back(h.avc_packet_type);
  // Negative times go out as the low 24 bits of their two's complement: -1 becomes FF FF FF, which
  // the decoder sign-extends back to -1.
  PutU24(out, static_cast<uint32_t>(h.composition_time) & 0xFFFFFF);
}

Result<ScriptData> DecodeScriptData(std::span<const uint8_t> body) {
  amf0::Decoder d(body);
  ScriptData out;
  // Pairs are read until the decoder is done. Any decode error, a name that is not a string, or a
  // value that is not object-like ends with an error, so a partial list is never returned.
  while (!d.Done()) {
    auto name = d.Next();
    if (!name) return tl::unexpected(name.error());
    if (!name->IsString()) return Fail("flv: script data name is not a string");
    auto value = d.Next();
    if (!value) return tl::unexpected(value.error());
    if (!value->IsObjectLike()) return Fail("flv: script data value is not an ECMA array");
    out.emplace_back(std::move(name->string), std::move(*value));
  }
  return out;
}

void EncodeScriptData(const ScriptData& data, std::vector<uint8_t>& out) {
  for (const auto& [name, value] : data) {
    amf0::EncodeString(name, out);
    // ECMA arrays are written unchanged. Any other value has its props rewrapped as an ECMA array,
    // so a decoded object is written back as an ECMA array.
    if (value.type == amf0::Type::kEcmaArray) {
      amf0::Encode(value, out);
    } else {
      amf0::Encode(amf0::Value::EcmaArray(value.props), out);
    }
  }
}

Result<Tag> AudioTagFromPayload(uint32_t timestamp, std::span<const uint8_t> payload) {
  Tag t;
  t.type = TagType::kAudio;
  t.timestamp = timestamp;
  auto n = DecodeAudioTagHeader(payload, t.audio);
  if (!n) return tl::unexpected(n.error());
  // Only the bytes after the header are kept: a 100-byte AAC payload gives a 98-byte body.
  t.body = std::make_shared<const std::vector<uint8_t>>(payload.begin() + static_cast<std::ptrdiff_t>(*n), payload.end());
  return t;
}

Result<Tag> VideoTagFromPayload(uint32_t timestamp, std::span<const uint8_t> payload) {
  Tag t;
  t.type = TagType::kVideo;
  t.timestamp = timestamp;
  auto n = DecodeVideoTagHeader(payload, t.video);
  if (!n) return tl::unexpected(n.error());
  t.body = std::make_shared<const std::vector<uint8_t>>(payload.begin() + static_cast<std::ptrdiff_t>(*n), payload.end());
  return t;
}

// Script data tags get no head here; only audio and video headers are written.
void EncodeTagHead(const Tag& tag, std::vector<uint8_t>& head) {
  if (tag.type == TagType::kAudio) EncodeAudioTagHeader(tag.audio, head);
  if (tag.type == TagType::kVideo) EncodeVideoTagHeader(tag.video, head);
}

Result<FileHeader> DecodeFileHeader(std::span<const uint8_t> data) {
  if (data.size() < kFileHeaderSize) return Fail("flv: file header truncated");
  if (data[0] != 'F' || data[1] != 'L' || data[2] != 'V') return Fail("flv: bad signature");
  FileHeader h;
  h.version = data[3];
  h.has_audio = (data[4] & 0x04) != 0;
  h.has_video = (data[4] & 0x01) != 0;
  // The data offset is 32 bits: byte 5 is the high byte and bytes 6–8 the rest. An offset below 9
  // would point inside the header itself, so it is refused.
  h.data_offset = (uint32_t{data[5]} << 24) | U24(&data[6]);
  if (h.data_offset < kFileHeaderSize) return Fail("flv: bad data offset");
  return h;
}

void EncodeFileHeader(const FileHeader& h, std::vector<uint8_t>& out) {
  out.insert(out.end(), {'F', 'L', 'V', h.version});
  out.push_back(static_cast<uint8_t>((h.has_audio ? 4 : 0) | (h.has_video ? 1 : 0)));
  PutU32(out, h.data_offset);
}

Result<TagHeader> DecodeTagHeader(std::span<const uint8_t> data) {
  if (data.size() < kTagHeaderSize) return Fail("flv: tag header truncated");
  TagHeader h;
  // Only the low 5 bits are the type; the bits above them are dropped.
  h.type = data[0] & 0x1F;
  h.data_size = U24(&data[1]);
  // Bytes 4–6 hold the low 24 bits and byte 7 the high byte, so 0x01000000 is stored as 00 00 00
  // 01.
  h.timestamp = U24(&data[4]) | (uint32_t{data[7]} << 24);
  h.stream_id = U24(&data[8]);
  return h;
}

void EncodeTagHeader(const TagHeader& h, std::vector<uint8_t>& out) {
  out.push_back(h.type);
  PutU24(out, h.data_size);
  PutU24(out, h.timestamp & 0xFFFFFF);
  out.push_back(static_cast<uint8_t>(h.timestamp >> 24));
  PutU24(out, h.stream_id);
}

Result<File> ParseFile(std::span<const uint8_t> data) {
  auto fh = DecodeFileHeader(data);
  if (!fh) return tl::unexpected(fh.error());
  File f;
  f.header = *fh;
  size_t pos = fh->data_offset;
  // A file that ends at the data offset, or before the first previous-tag size, gives a header
  // with no tags, not an error.
  if (pos + 4 > data.size()) return f;
  pos += 4;  // previous tag size 0
  // Fewer than 11 bytes left ends the walk without an error, while a tag whose data runs past the
  // end fails below.
  while (pos + kTagHeaderSize <= data.size()) {
    auto th = DecodeTagHeader(data.subspan(pos));
    if (!th) return tl::unexpected(th.error());
    pos += kTagHeaderSize;
    // Compared against the remaining length, so a huge data_size cannot overflow pos; pos is at
    // most data.size() here.
    if (th->data_size > data.size() - pos) return Fail("flv: tag data truncated");
    RawTag t;
    t.header = *th;
    t.data.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                  data.begin() + static_cast<std::ptrdiff_t>(pos + th->data_size));
    f.tags.push_back(std::move(t));
    pos += th->data_size;
    // A last tag with no trailing size is still kept.
    if (pos + 4 > data.size()) break;
    pos += 4;
  }
  return f;
}

void AppendTag(const TagHeader& h, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  TagHeader hh = h;
  // The size comes from `data`, not from `h`. The trailing size is header plus data: 100 data
  // bytes give 111.
  hh.data_size = static_cast<uint32_t>(data.size());
  EncodeTagHeader(hh, out);
  out.insert(out.end(), data.begin(), data.end());
  PutU32(out, static_cast<uint32_t>(kTagHeaderSize + data.size()));
}

}  // namespace plomb::rtmp::flv
