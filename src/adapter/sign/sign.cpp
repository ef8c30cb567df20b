/*
 * Builds command signatures: Salt reads the configured salt and falls back to the built-in
 * default, Token hashes the salt, decimal time and topic with Md5, and GetString stamps the
 * current second before delegating to GetStringAt.
 */
#include "adapter/sign/sign.h"

#include <chrono>

#include <fmt/format.h>

#include "adapter/utils/utils.h"
#include "platform/settings/settings.h"

namespace plomb::adapter::sign {

namespace {

std::string Salt() {
  std::string s = settings::GetString(kSaltSetting);
  // An unset setting and an empty one both fall back to the default salt.
  if (s.empty()) return std::string(kDefaultSalt);
  return s;
}

}  // namespace

std::string Token(std::string_view salt, int64_t sign_time, std::string_view topic) {
  std::string text;
  // 20 bytes hold any int64 in decimal, sign included; salt "s", time 5 and topic "/t" hash
  // "s5/t".
  text.reserve(salt.size() + 20 + topic.size());
  text.append(salt);
  text.append(fmt::format("{}", sign_time));
  text.append(topic);
  return Md5(text);
}

Signature GetStringAt(std::string_view topic, int64_t sign_time) {
  return Signature{sign_time, Token(Salt(), sign_time, topic)};
}

Signature GetString(std::string_view topic) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return GetStringAt(topic, now.count());
}

}  // namespace plomb::adapter::sign
