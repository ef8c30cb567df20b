#pragma once
// Small utilities of the messaging adapter: its result code, the text
// splitter of the topic grammar, the MD5 text that signs device commands and
// the address-format check of the database bootstrap.

#include <string>
#include <string_view>
#include <vector>

namespace plomb::adapter {

// Result of the adapter's operations and of message handlers.
using RetCode = int;
inline constexpr RetCode kRetSuccess = 0;    // for a send: queued
inline constexpr RetCode kRetFailure = -1;
inline constexpr RetCode kRetBadInput = -2;  // an empty topic, an absent message

// s cut at every sep: "a//b" gives "a", "", "b"; "" gives one empty part;
// an empty sep cuts s into its UTF-8 characters.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The general splitter: at most n parts (n < 0: no limit; n == 0: none), each
// part but the last extended by the first keep bytes of sep.
std::vector<std::string> genSplit(std::string_view s, std::string_view sep, std::size_t keep, int n);

// s cut into UTF-8 characters, at most n parts (n < 0: all); the last part is
// the rest of s. A byte that starts no valid sequence is one character and
// becomes U+FFFD in its own part.
std::vector<std::string> explode(std::string_view s, int n);

// The MD5 digest of the bytes of text as 32 lower-case hex digits.
std::string Md5(std::string_view text);

// True exactly when text is a literal IPv4 address (four decimal numbers
// 0-255 without leading zeros) or an IPv6 address in an RFC 4291 text form;
// host names, ports, zones and the empty text give false.
bool CheckIPFormat(std::string_view text);

}  // namespace plomb::adapter
