#pragma once
// The pid file and the wait for a stop signal.

#include <functional>
#include <string>

namespace plomb::service::tools {

inline constexpr const char* kPidFile = "/var/run/plomb.pid";

// Writes the decimal process id, without a newline, into `path` (created or
// truncated, mode 0666 before the umask). A failure is fatal:
// "create pid failed: ..." or "write pid failed: ...".
void CreatePidFile(const std::string& path);

// Removes `path`; a failure is fatal ("remove pid file failed: ...").
void RemovePidFile(const std::string& path);

// Catches SIGINT and SIGTERM, writes the pid file, waits for one of them,
// runs `stop`, then restores the signals' default effect and removes the pid
// file. Until the wait begins both signals keep their default effect; from then on until
// `stop` has returned they only wake the wait (a signal during `stop` is
// not acted on). Nothing is left blocked, so children spawned at any time
// start with the default signal state.
void StopApplication(const std::string& pid_path, const std::function<void()>& stop);

// Makes a write to a closed socket or pipe fail with EPIPE instead of ending
// the process. Children start with the default again (process::Spawn resets
// every signal), unless they ask to keep SIGPIPE ignored.
void IgnoreBrokenPipes();

}  // namespace plomb::service::tools
