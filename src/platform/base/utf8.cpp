/*
 * Checks UTF-8 one sequence at a time. SeqLen looks at the lead byte and then checks the range of
 * each continuation byte. Valid steps through the string by those lengths and stops at the first
 * byte that starts no valid sequence.
 */
#include "platform/base/utf8.h"

namespace plomb::utf8 {

std::size_t SeqLen(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrower second-byte ranges after E0, ED, F0 and F4 reject overlong forms, surrogates and
  // code points above U+10FFFF.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

bool Valid(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    std::size_t n = SeqLen(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace plomb::utf8
