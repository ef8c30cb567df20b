#pragma once
// Run-time diagnostics on a loopback port: process memory, threads, open
// descriptors and the gauges that the running parts register (live and
// archive recorders, RTMP streams, queued MQTT messages, ...).
//
//   GET /  or /metrics   plain text, one "name value" a line
//   GET /debug/vars      the same as one JSON object

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"

namespace plomb::app {

inline constexpr const char* kDiagnosticsHost = "127.0.0.1";
inline constexpr uint16_t kDiagnosticsPort = 19091;

// Adds (or replaces) a gauge read at every request. `read` must be cheap,
// thread-safe and must not block; it runs on the diagnostics thread.
void RegisterGauge(const std::string& name, std::function<int64_t()> read);
void UnregisterGauge(const std::string& name);

struct ProcessStats {
  int64_t rss_bytes = 0;
  int64_t vm_bytes = 0;
  int64_t threads = 0;
  int64_t open_fds = 0;
  int64_t uptime_seconds = 0;
};
ProcessStats ReadProcessStats();

// The report in both forms.
std::string DiagnosticsText();
std::string DiagnosticsJson();

// A tiny HTTP/1.x server for the report on one thread. It serves up to 16
// connections at once; each must be answered within 2 s of its accept or it
// is closed, so a slow client holds up no one and nothing for long.
class DiagnosticsServer {
 public:
  DiagnosticsServer();
  ~DiagnosticsServer();
  DiagnosticsServer(const DiagnosticsServer&) = delete;
  DiagnosticsServer& operator=(const DiagnosticsServer&) = delete;

  // Binds host:port (port 0 picks a free one).
  Status Listen(const std::string& host, uint16_t port);
  uint16_t Port() const;
  // Serves until Close; returns an error only when it cannot go on.
  Status Serve();
  // Ends Serve from any thread.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves the diagnostics on 127.0.0.1:19091 on a thread of its own. When the
// server cannot run (the port is taken) it logs "init pprof failed" at
// warning level and the process goes on without it.
void debugPort();

}  // namespace plomb::app
