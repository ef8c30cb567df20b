/*
 * Start-up and shutdown steps of the daemon. Flags are read first, then the settings file, which
 * also creates the record and tmp directory trees. Each wired service is then initialised in order
 * and started on its own detached thread. Stopping blocks new queued commands, stops the services
 * in the same order and finally stops the recorders.
 */
#include "service/app/app.h"

#include <filesystem>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "service/tools/stop_begun.h"

namespace plomb::app {

Result<CommandArgs> ParseFlags(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CommandArgs args;
  // The help text's program name is argv[0]'s file name, for example "/usr/bin/plomb" gives
  // "plomb". It is "plomb" when there is no argv[0].
  CLI::App cli{"", argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "plomb"};
  cli.add_option("-l,--log", args.log_level, "log level")->capture_default_str();
  cli.add_option("-c,--config", args.config, "config file path")->capture_default_str();
  // Arguments that are no option are taken and ignored.
  std::vector<std::string> ignored;
  // An empty group keeps this catch-all option out of the help text.
  cli.add_option("args", ignored)->group("");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help is printed to out, but it still returns a failure, so initFlags panics after printing
    // it.
    cli.exit(e, out, err);
    return Fail("help requested");
  } catch (const CLI::ParseError& e) {
    cli.exit(e, out, err);
    return Fail(e.what());
  }
  return args;
}

CommandArgs initFlags(int argc, const char* const* argv) {
  auto args = ParseFlags(argc, argv, std::cout, std::cerr);
  // The help or usage text is flushed before a possible Panic.
  std::cout.flush();
  if (!args) log::Panic("parse flags error: {}", args.error());
  return *args;
}

namespace {

// Keys shown at debug level at start-up; secrets and the database section
// are left out.
constexpr const char* kShownKeys[] = {"record_path", "tmp_path", "save_tmp", "debug", "rtmp.port", "mqtt.broker"};

Status MakeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Failf("mkdir {}: {}", path, ec.message());
  // This catches a path that already exists but is not a directory.
  if (!std::filesystem::is_directory(path, ec)) return Failf("mkdir {}: not a directory", path);
  return Ok();
}

}  // namespace

Status loadConfig(const CommandArgs& args) {
  if (auto st = settings::LoadFile(args.config); !st) {
    log::Error("{}", st.error());
    return st;
  }
  // Recorders and the HTTP front must agree on the two roots for the
  // process's whole life.
  settings::Pin({"record_path", "tmp_path"}, [](const std::string& key) {
    log::Warning("setting {} changed in the settings file; it takes effect after a restart", key);
  });
  if (auto st = settings::Watch(); !st) log::Fatal("watch settings file failed: {}", st.error());
  // The level is set only after the file has loaded, so load errors are logged at the level in
  // force before.
  log::SetLevel(log::ParseLevel(args.log_level));
  log::Debug("settings file: {}", settings::FilePath());
  for (const char* key : kShownKeys) log::Debug("setting {}: {}", key, settings::GetString(key));
  return initConfig();
}

Status initConfig() {
  std::string record_path = settings::GetString("record_path");
  if (record_path.empty()) {
    log::Error("record path is empty");
    // An empty record path is only logged, and tmp_path is then neither checked nor created.
    return Ok();
  }
  if (auto st = MakeTree(record_path); !st) {
    log::Error("{}", st.error());
    return st;
  }
  std::string tmp_path = settings::GetString("tmp_path");
  if (tmp_path.empty()) {
    log::Error("tmp path is empty");
    return Ok();
  }
  if (auto st = MakeTree(tmp_path); !st) {
    log::Error("{}", st.error());
    return st;
  }
  return Ok();
}

void startServices(const Wiring& wiring) {
  for (const auto& svc : wiring.services) {
    // Init runs here, in wiring order, and a failure is fatal. Start gets its own thread because a
    // service such as the API router blocks in it.
    if (auto st = svc->Init(); !st) log::Fatal("Service Init Failed: {}", st.error());
    std::thread([svc] {
      try {
        if (auto st = svc->Start(); !st) log::Error("Service Start Failed: {}", st.error());
      } catch (const std::exception& e) {
        log::Error("Service Start Failed: {}", e.what());
      }
    }).detach();
  }
}

void stopServices(const Wiring& wiring) {
  // Before the first Stop, which waits for the HTTP requests in progress:
  // meanwhile no queued command may start anywhere.
  service::tools::BeginStop();
  for (const auto& svc : wiring.services) {
    // A failed Stop is fatal, and the recorders are stopped only after every service.
    if (auto st = svc->Stop(); !st) log::Fatal("Service Stop Failed: {}", st.error());
  }
  if (wiring.stop_recorders) wiring.stop_recorders();
  log::Info("PLOMB Server Stopped");
}

}  // namespace plomb::app
