#pragma once
// What an archive recorder needs from the registry that made it: the retry
// of a failed start and the relay of desktop streams. Kept apart so the
// recorder does not depend on the registry's whole interface.

#include <cstdint>
#include <stop_token>

#include "service/recorder/video.h"
#include "service/rtmp/relay.h"

namespace plomb::service::registry {

class ArchiveHost {
 public:
  virtual ~ArchiveHost() = default;
  // Makes, starts and registers a new recorder for the row (a retry).
  virtual void RecoverRecorder(recorder::VideoRef v) = 0;
  // Marks that the row's next start is a pending retry (or no longer is).
  virtual void SetRetryPending(int64_t id, bool pending) = 0;
  // The relay that desktops push to; nullptr when there is none.
  virtual rtmp::RelayService* Relay() = 0;
  // Asked for when the service stops: joins still running end with it.
  virtual std::stop_token StopToken() const { return {}; }
};

}  // namespace plomb::service::registry
