#pragma once
// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace plomb::utf8 {

// Length of the valid sequence that starts at p (1 for ASCII, 2 to 4), or 0
// when the byte at p starts none. p < end.
std::size_t SeqLen(const unsigned char* p, const unsigned char* end);

// True when every byte of s belongs to a valid sequence.
bool Valid(std::string_view s);

}  // namespace plomb::utf8
