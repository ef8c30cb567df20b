#pragma once
#include <chrono>

#include "service/desktop/desktop.h"

namespace plomb::service::registry {

// Timings of an archive recording (tests shorten them).
struct ArchiveRecorderOptions {
  std::chrono::milliseconds playlist_timeout{20000};  // no playlist by then: close and retry
  std::chrono::milliseconds playlist_poll{10};
  std::chrono::milliseconds retry_delay{5000};        // from a failed start to the next try
  std::chrono::milliseconds restart_min{1000};        // back-off after a child ends by itself
  std::chrono::milliseconds restart_max{30000};
  std::chrono::milliseconds restart_reset{60000};     // a child that ran this long resets it
  std::chrono::milliseconds stale_kill_wait{3000};    // for the child of an earlier run to go
  std::chrono::milliseconds stop_kill_wait{5000};     // for our child to end before converting
  desktop::WaitOptions desktop_wait;
};

}  // namespace plomb::service::registry
