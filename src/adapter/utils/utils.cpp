/*
 * Implements the adapter's text helpers: genSplit cuts at a separator under a part limit and hands
 * an empty separator to explode, explode walks UTF-8 sequences, Md5 hashes through OpenSSL's EVP
 * interface and renders hex, and CheckIPFormat copies the text to a terminated buffer for
 * inet_pton.
 */
#include "adapter/utils/utils.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cstring>

#include "platform/base/utf8.h"

namespace plomb::adapter {

namespace {

std::size_t CountOf(std::string_view s, std::string_view sep) {
  std::size_t n = 0;
  // The search resumes after each match, so matches never overlap: "aaa" holds "aa" once.
  for (std::size_t pos = s.find(sep); pos != std::string_view::npos; pos = s.find(sep, pos + sep.size())) ++n;
  return n;
}

}  // namespace

std::vector<std::string> explode(std::string_view s, int n) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  std::size_t chars = 0;
  // A byte that starts no valid sequence counts as one character and advances one byte.
  for (auto* q = p; q < end; ++chars) {
    std::size_t len = utf8::SeqLen(q, end);
    q += len == 0 ? 1 : len;
  }
  // A negative n, or one above the character count, means one part per character.
  std::size_t count = n >= 0 && static_cast<std::size_t>(n) <= chars ? static_cast<std::size_t>(n) : chars;
  std::vector<std::string> parts;
  if (count == 0) return parts;
  parts.reserve(count);
  // The loop stops one part short so the last part takes the rest: "abc" with n 2 gives "a", "bc".
  for (std::size_t i = 0; i + 1 < count; ++i) {
    std::size_t len = utf8::SeqLen(p, end);
    if (len == 0) {
      parts.emplace_back("\xEF\xBF\xBD");
      ++p;
    } else {
      parts.emplace_back(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  parts.emplace_back(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  return parts;
}

std::vector<std::string> genSplit(std::string_view s, std::string_view sep, std::size_t keep, int n) {
  if (n == 0) return {};
  if (sep.empty()) return explode(s, n);
  // Without a limit, one more part than separators is the most the loop can produce.
  std::size_t limit = n < 0 ? CountOf(s, sep) + 1 : static_cast<std::size_t>(n);
  if (keep > sep.size()) keep = sep.size();
  std::vector<std::string> parts;
  // The reservation is capped so a huge n does not allocate up front.
  parts.reserve(limit < 64 ? limit : 64);
  // Stopping one short leaves the remainder for the last part: "a/b/c" gives "a", "b", then "c".
  while (parts.size() + 1 < limit) {
    std::size_t pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    parts.emplace_back(s.substr(0, pos + keep));
    s.remove_prefix(pos + sep.size());
  }
  parts.emplace_back(s);
  return parts;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return genSplit(s, sep, 0, -1); }

std::string Md5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest yields an empty string, not hex.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(len) * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0x3f becomes "3f".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

bool CheckIPFormat(std::string_view text) {
  // inet_pton takes a C string; longer texts are no address anyway.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char addr[sizeof(struct in6_addr)];
  // A colon selects the IPv6 parser; anything else must parse as IPv4.
  if (text.find(':') != std::string_view::npos) return inet_pton(AF_INET6, buf, addr) == 1;
  return inet_pton(AF_INET, buf, addr) == 1;
}

}  // namespace plomb::adapter
