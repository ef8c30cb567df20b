#pragma once
// Whether the daemon's stop sequence has begun. The stop waits for the
// commands that run, never for those still waiting for a worker thread: at
// a small thread cap those could keep it going for minutes, past what a
// service manager allows before it kills the process. A front looks here
// before it runs a command and drops the command once the stop has begun.

namespace plomb::service::tools {

// Called first thing in the stop sequence; there is no way back.
void BeginStop();
bool StopBegun();

}  // namespace plomb::service::tools
