#pragma once
// The process-wide settings store: one YAML file found in a directory,
// watched for changes, with environment overrides. Keys match without regard
// to case; a dotted key ("rtmp.port") walks nested maps. Each lookup first
// asks the environment for the whole key in upper case with its dots
// ("RTMP.PORT"); a set, non-empty variable wins. Every key is read at use.
//
// Values are kept as one immutable snapshot that a reload replaces as a
// whole, so readers on any thread see either the old or the new file, never
// a mix of both.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The node is a private copy: the caller may keep and change it.
std::optional<YAML::Node> Lookup(std::string_view key);

// The child of a map node whose key matches `key` without regard to case
// (an exact match wins), or nullopt. For reading a section into a record.
std::optional<YAML::Node> FindChild(const YAML::Node& map, std::string_view key);

// Replaces the value of one key in memory (tests and start-up only). It wins
// over the environment and the file, and survives a reload of the file.
void Set(std::string_view key, std::string value);
// Drops every value read from a file or Set, and forgets the file (tests only).
void ResetForTest();

// ---- Loading and watching (start-up) ----

// The names searched for in the settings directory, in order. Whatever the
// extension, the content is read as YAML.
const std::vector<std::string>& FileNames();

// The path of the first settings file that exists in `dir`, or an error.
Result<std::string> FindFile(const std::string& dir);

// Finds the settings file in `dir`, parses it as YAML and makes it the
// store's file layer. Remembers the path for Reload and Watch.
Status LoadFile(const std::string& dir);

// The path loaded by LoadFile, or "" before.
std::string FilePath();

// Parses the remembered file again and replaces the file layer as one
// snapshot. On failure every value stays as it was and the error is returned.
// Keys pinned with Pin keep their values; a changed pinned key is reported
// through the pin callback.
Status Reload();

// Keeps the current file values of `keys` across later reloads. When a
// reload finds a different value for one of them, `on_change(key)` is
// called (the process logs that a restart is needed).
void Pin(std::initializer_list<std::string_view> keys,
         std::function<void(const std::string& key)> on_change);

// Watches the directory of the loaded file on a thread of its own and calls
// Reload when the file is written, created again or renamed into place, or
// when a link to it starts pointing to another file. A failed reload logs a
// warning and keeps the values. The watch ends when the file is removed or
// StopWatch is called. Fails only when the system refuses the watch.
// `on_reload` (optional) runs after every reload attempt with its result.
Status Watch(std::function<void(const Status&)> on_reload = nullptr);
// Ends the watch and joins its thread (tests; the daemon never stops it).
void StopWatch();

}  // namespace plomb::settings
