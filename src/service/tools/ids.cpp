/*
 * Makes random identifiers from getrandom and stream ids that put the local time before one of
 * them.
 */
#include "service/tools/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/log/log.h"

namespace plomb::service::tools {

std::string UUID() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so reading goes on until all 16
  // are filled.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Panic("uuid: read random source failed: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two hex digits, high nibble first: 0x4f gives "4f".
  std::string out(32, '0');
  for (size_t i = 0; i < sizeof b; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0x0f];
  }
  return out;
}

std::string StreamID() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The format always yields 14 characters, which fit in 32.
  size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  return std::string(stamp, n) + "-" + UUID();
}

}  // namespace plomb::service::tools
