#pragma once
// Signing of device commands. The token is the MD5 text of the salt, the
// signing time in decimal and the topic the command is published on; a
// desktop computer holding the same salt recomputes it from "ts" and the
// topic. The salt is the setting "mqtt.sign_salt" (default below); it is
// never sent and never logged.

#include <cstdint>
#include <string>
#include <string_view>

namespace plomb::adapter::sign {

// The salt the desktop computers are deployed with unless the setting
// "mqtt.sign_salt" names another.
inline constexpr std::string_view kDefaultSalt = "plomb@vantrel";
inline constexpr std::string_view kSaltSetting = "mqtt.sign_salt";

struct Signature {
  int64_t sign_time = 0;  // Unix seconds
  std::string token;      // 32 lower-case hex digits
};

// Md5(salt + decimal(sign_time) + topic) as lower-case hex.
std::string Token(std::string_view salt, int64_t sign_time, std::string_view topic);

// Signs for the topic at the current wall-clock second with the configured salt.
Signature GetString(std::string_view topic);

// The same at a given second (tests, replays).
Signature GetStringAt(std::string_view topic, int64_t sign_time);

}  // namespace plomb::adapter::sign
