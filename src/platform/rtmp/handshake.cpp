/*
 * Builds and checks the plain handshake messages: inputs must have the exact length and start with
 * version 3, and the random part of C1 and S1 comes from a per-thread generator.
 */
#include "platform/rtmp/handshake.h"

#include <random>

namespace plomb::rtmp {

namespace {
void FillRandom(uint8_t* p, size_t n) {
  // One generator per thread, seeded once, so concurrent handshakes never share its state. Each
  // output contributes its low byte.
  thread_local std::mt19937 rng{std::random_device{}()};
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}
}  // namespace

Result<std::vector<uint8_t>> ServerHandshakeReply(std::span<const uint8_t> c0c1) {
  if (c0c1.size() != 1 + kHandshakeSize) return Fail("rtmp handshake: short C0/C1");
  if (c0c1[0] != kRtmpVersion) return Failf("rtmp handshake: unsupported version {}", c0c1[0]);
  // Zero-filled, so the time and the four bytes after it in S1 stay zero.
  std::vector<uint8_t> out(1 + 2 * kHandshakeSize, 0);
  out[0] = kRtmpVersion;
  // S1: time 0, four zero bytes, then random bytes.
  FillRandom(out.data() + 1 + 8, kHandshakeSize - 8);
  // S2: echo of C1.
  std::copy(c0c1.begin() + 1, c0c1.end(), out.begin() + 1 + kHandshakeSize);
  return out;
}

std::vector<uint8_t> ClientHandshakeStart() {
  std::vector<uint8_t> out(1 + kHandshakeSize, 0);
  out[0] = kRtmpVersion;
  FillRandom(out.data() + 1 + 8, kHandshakeSize - 8);
  return out;
}

Result<std::vector<uint8_t>> ClientHandshakeFinish(std::span<const uint8_t> s0s1s2) {
  if (s0s1s2.size() != 1 + 2 * kHandshakeSize) return Fail("rtmp handshake: short S0/S1/S2");
  if (s0s1s2[0] != kRtmpVersion) return Failf("rtmp handshake: unsupported version {}", s0s1s2[0]);
  // C2 echoes S1; the contents of S2 are not checked.
  return std::vector<uint8_t>(s0s1s2.begin() + 1, s0s1s2.begin() + 1 + kHandshakeSize);
}

}  // namespace plomb::rtmp
