#pragma once
// The plain (digest-free) RTMP handshake. The server's S1 carries four zero
// version bytes, which tells clients such as ffmpeg not to validate digests.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"

namespace plomb::rtmp {

constexpr size_t kHandshakeSize = 1536;
constexpr uint8_t kRtmpVersion = 3;

// Given C0+C1 (1537 bytes), the server's S0+S1+S2 (3073 bytes); S2 echoes C1.
Result<std::vector<uint8_t>> ServerHandshakeReply(std::span<const uint8_t> c0c1);
// The client's C0+C1.
std::vector<uint8_t> ClientHandshakeStart();
// Given S0+S1+S2, the client's C2 (an echo of S1).
Result<std::vector<uint8_t>> ClientHandshakeFinish(std::span<const uint8_t> s0s1s2);

}  // namespace plomb::rtmp
