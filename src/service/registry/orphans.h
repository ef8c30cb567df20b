#pragma once
// Start-up clean-up of what an earlier run of the daemon left when it ended
// without its stop sequence (SIGKILL, out of memory, a fatal exit, a service
// manager that kills only the main process): ffmpeg children still
// recording into tmp_path with nobody to stop them, and their folders.

#include <string>

#include "platform/base/error.h"
#include "service/dao/dao.h"

namespace plomb::service::registry {

// For every stream-id folder under tmp_path that no archive row in state 0
// or 1 owns (those rows resume or are finished from their folders): ends
// every process whose arguments are exactly our own recording command for
// that folder and that is not our child, whoever its parent is (see
// NotOurChild); then removes the folder unless save_tmp or some other process
// works in it (names it in its arguments, stands in it or has a file in it
// open). Everything else is left alone. Does nothing when the rows cannot be
// read.
Status CleanOrphanRecordings(const dao::Dao& d, const std::string& tmp_path, bool save_tmp);

}  // namespace plomb::service::registry
