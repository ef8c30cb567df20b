#pragma once
// The FLV tag codec: audio and video tag headers, script data, and the FLV
// file framing (file header, tag headers, previous-tag sizes).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/rtmp/amf0.h"
#include "platform/rtmp/chunk.h"

namespace plomb::rtmp::flv {

enum class TagType : uint8_t { kAudio = 8, kVideo = 9, kScriptData = 18 };

constexpr uint8_t kSoundFormatAAC = 10;
constexpr uint8_t kCodecAVC = 7;
constexpr uint8_t kFrameTypeKey = 1;
constexpr uint8_t kPacketSequenceHeader = 0;

struct AudioTagHeader {
  uint8_t sound_format = 0;  // 4 bits; 10 is AAC
  uint8_t sound_rate = 0;    // 2 bits
  uint8_t sound_size = 0;    // 1 bit
  uint8_t sound_type = 0;    // 1 bit
  uint8_t aac_packet_type = 0;  // only for AAC; 0 is the configuration
  bool operator==(const AudioTagHeader&) const = default;
};

struct VideoTagHeader {
  uint8_t frame_type = 0;  // 4 bits; 1 is a key frame
  uint8_t codec_id = 0;    // 4 bits; 7 is AVC
  uint8_t avc_packet_type = 0;  // only for AVC; 0 is a sequence header
  int32_t composition_time = 0;  // signed 24 bits, only for AVC
  bool operator==(const VideoTagHeader&) const = default;
};

// Decodes the header at the start of an audio/video tag body and returns the
// number of bytes it took; an empty or short body is an error.
Result<size_t> DecodeAudioTagHeader(std::span<const uint8_t> body, AudioTagHeader& out);
Result<size_t> DecodeVideoTagHeader(std::span<const uint8_t> body, VideoTagHeader& out);
// Appends the header bytes (1 or 2 for audio, 1 or 5 for video).
void EncodeAudioTagHeader(const AudioTagHeader& h, std::vector<uint8_t>& out);
void EncodeVideoTagHeader(const VideoTagHeader& h, std::vector<uint8_t>& out);

// Script data: pairs of a name (AMF0 string) and a value (AMF0 ECMA array or
// object), in their order.
using ScriptData = std::vector<std::pair<std::string, amf0::Value>>;
Result<ScriptData> DecodeScriptData(std::span<const uint8_t> body);
void EncodeScriptData(const ScriptData& data, std::vector<uint8_t>& out);

// One tag as it passes through the relay. Body bytes are shared between
// copies; each copy has its own read position (offset).
struct Tag {
  TagType type = TagType::kAudio;
  uint32_t timestamp = 0;
  uint32_t stream_id = 0;
  AudioTagHeader audio;  // kAudio
  VideoTagHeader video;  // kVideo
  std::shared_ptr<const std::vector<uint8_t>> body;  // kAudio, kVideo: bytes after the header
  size_t offset = 0;
  std::shared_ptr<const ScriptData> script;  // kScriptData
  // The tag's message chunks, made once for every player it is relayed to;
  // copies share it.
  std::shared_ptr<SharedChunks> chunks;

  std::span<const uint8_t> Remaining() const {
    if (!body || offset >= body->size()) return {};
    return std::span<const uint8_t>(*body).subspan(offset);
  }
  bool IsVideoSequenceHeader() const {
    return type == TagType::kVideo && video.avc_packet_type == kPacketSequenceHeader;
  }
  bool IsKeyFrame() const { return type == TagType::kVideo && video.frame_type == kFrameTypeKey; }
  bool IsAudioSequenceHeader() const {
    return type == TagType::kAudio && audio.sound_format == kSoundFormatAAC &&
           audio.aac_packet_type == kPacketSequenceHeader;
  }
};

// Builds a tag from an RTMP audio or video message payload (the payload is copied).
Result<Tag> AudioTagFromPayload(uint32_t timestamp, std::span<const uint8_t> payload);
Result<Tag> VideoTagFromPayload(uint32_t timestamp, std::span<const uint8_t> payload);
// The message payload of an audio or video tag: header bytes then the body.
// The header is written into `head`; the body is Remaining().
void EncodeTagHead(const Tag& tag, std::vector<uint8_t>& head);

// FLV file framing.
struct FileHeader {
  uint8_t version = 1;
  bool has_audio = false;
  bool has_video = false;
  uint32_t data_offset = 9;
  bool operator==(const FileHeader&) const = default;
};
constexpr size_t kFileHeaderSize = 9;
constexpr size_t kTagHeaderSize = 11;

Result<FileHeader> DecodeFileHeader(std::span<const uint8_t> data);
void EncodeFileHeader(const FileHeader& h, std::vector<uint8_t>& out);

struct TagHeader {
  uint8_t type = 0;
  uint32_t data_size = 0;  // 24 bits
  uint32_t timestamp = 0;  // 24 bits plus the extension byte
  uint32_t stream_id = 0;  // 24 bits
  bool operator==(const TagHeader&) const = default;
};
Result<TagHeader> DecodeTagHeader(std::span<const uint8_t> data);
void EncodeTagHeader(const TagHeader& h, std::vector<uint8_t>& out);

// A whole FLV file split into raw tags (type, timestamp, data).
struct RawTag {
  TagHeader header;
  std::vector<uint8_t> data;
};
struct File {
  FileHeader header;
  std::vector<RawTag> tags;
};
Result<File> ParseFile(std::span<const uint8_t> data);
// Appends a tag with its trailing previous-tag size.
void AppendTag(const TagHeader& h, std::span<const uint8_t> data, std::vector<uint8_t>& out);

}  // namespace plomb::rtmp::flv
