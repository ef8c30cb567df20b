#pragma once
// The recording a recorder works on. Until the shared model lands this folder
// keeps a stand-in with the same fields; only this header names it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"

namespace plomb::service::recorder {

// Video states.
inline constexpr int8_t kStateStarting = 0;
inline constexpr int8_t kStateRecording = 1;
inline constexpr int8_t kStateStopped = 2;
inline constexpr int8_t kStateFailed = 3;

struct Video {
  int64_t id = 0;
  std::string source_url;
  std::string index_path;
  std::string record_path;
  int8_t state = 0;
  int32_t pid = 0;
  std::string uid;
  int8_t archived = 0;
  int64_t started_at = 0;
  int64_t ended_at = 0;
  int32_t task_id = 0;
};

using VideoRef = std::shared_ptr<Video>;

}  // namespace plomb::service::recorder
