#pragma once
// The process frame: command line, settings, directories, the list of
// services with their start and stop sequences.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "service/tools/service.h"

namespace plomb::app {

inline constexpr const char* kDefaultConfigDir = "/etc/vantrel/plomb";

struct CommandArgs {
  std::string log_level = "info";           // -l, --log
  std::string config = kDefaultConfigDir;   // -c, --config: the directory searched for the settings file
};

// Parses the process arguments. The help request and bad options are errors;
// the help goes to `out`, a bad option's message to `err`. Arguments that are
// no option are ignored.
Result<CommandArgs> ParseFlags(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// ParseFlags on standard output and error; any error ends the process with
// the panic line "parse flags error: ...".
CommandArgs initFlags(int argc, const char* const* argv);

// Reads the settings file (always as YAML), pins `record_path` and
// `tmp_path` to their start-up values, starts watching the file (a refused
// watch ends the process with status 1 after saying why), sets the log level
// from args.log_level and runs initConfig.
Status loadConfig(const CommandArgs& args);

// Creates the `record_path` and `tmp_path` trees (mode 0777 before the
// umask). An empty `record_path` logs "record path is empty" and makes
// neither; an empty `tmp_path` logs "tmp path is empty".
Status initConfig();

// What the entry point wires together. Everything in it lives until the
// process ends (the process never tears its objects down).
struct Wiring {
  // The long-running servers in start and stop order: ApiRouter,
  // MqttClient, RTMPServer.
  std::vector<std::shared_ptr<service::Service>> services;
  // Runs after every service has stopped: the recorder registry's Stop
  // (stops live recorders, marks running temporary rows stopped). Archive
  // recorders and schedulers are left running on purpose.
  std::function<void()> stop_recorders;
  // The collaborators the services were built from (store, stream registry,
  // recorder registry, service layer), kept alive for the process's life.
  std::vector<std::shared_ptr<void>> keep_alive;
};

// For each service in order: Init (an error is fatal: "Service Init Failed:
// ..."), then Start on a thread of its own, without waiting for it.
void startServices(const Wiring& wiring);

// The stop sequence on the calling thread: marks the stop begun (commands
// still waiting for a thread are dropped from then on), Stop of each service in order
// (an error is fatal at once: "Service Stop Failed: ..."), then
// stop_recorders, then "PLOMB Server Stopped".
void stopServices(const Wiring& wiring);

}  // namespace plomb::app
