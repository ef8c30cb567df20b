#pragma once
// The process-wide settings store: one YAML file found in a directory,
// watched for changes, with environment overrides. Keys match without regard
// to case; a dotted key ("rtmp.port") walks nested maps. Each lookup first
// asks the environment for the whole key in upper case with its dots
// ("RTMP.PORT"); a set, non-empty variable wins. Every key is read at use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "platform/base/error.h"

namespace plomb::settings {

// Texts, numbers and truth values; absent keys read as "", 0 and false.
// Truth values: true/false in any case, 1/0, t/f; anything else is false.
// A number that does not convert reads as 0.
std::string GetString(std::string_view key);
int64_t GetInt(std::string_view key);
bool GetBool(std::string_view key);

// The raw node under a key (a section such as "mysql"), or nullopt when
// absent. An environment override yields a scalar node holding its text.
std::optional<YAML::Node> Lookup(std::string_view key);

// Replaces the value of one key in memory (tests and start-up only).
void Set(std::string_view key, std::string value);
// Drops every value read from a file or Set (tests only).
void ResetForTest();

}  // namespace plomb::settings
