// plomb: the recording daemon's entry point.

#include <unistd.h>

#include <cstdio>

#include "platform/log/log.h"
#include "service/app/app.h"
#include "service/app/diagnostics.h"
#include "service/tools/pidfile.h"

namespace {

using namespace plomb;

// Builds the daemon's parts in dependency order and lists the servers in
// their start order. The order is:
//   1. the store: InitDao with the section "mysql" and the migration files;
//      it returns once the database answers and stale live rows are marked
//      stopped;
//   2. the RTMP stream registry (NewRelayService);
//   3. the recorder registry (NewGrouper with the store and the stream
//      registry); its Stop goes into stop_recorders;
//   4. the service layer (NewHelper with the store, the recorder registry
//      and the stream registry);
//   5. the servers, into services in this order: ApiRouter (service layer),
//      NewMqttClient (service layer), NewRTMPServer (stream registry);
//   6. the diagnostics gauges of the parts (app::RegisterGauge).
// Objects that are no service go into keep_alive.
app::Wiring Wire() {
  app::Wiring wiring;
  return wiring;
}

}  // namespace

int main(int argc, char** argv) {
  app::CommandArgs args = app::initFlags(argc, argv);
  log::Info("log level: {}", args.log_level);
  log::Info("config path: {}", args.config);
  if (auto st = app::loadConfig(args); !st) log::Panic("load config error: {}", st.error());

  log::Info("Vantrel PLOMB Server Version: {}, Build: {}", PLOMB_VERSION, PLOMB_BUILD_STAMP);
  service::tools::IgnoreBrokenPipes();

  app::Wiring wiring = Wire();
  app::startServices(wiring);
  app::debugPort();

  service::tools::StopApplication(service::tools::kPidFile, [&wiring] { app::stopServices(wiring); });

  // Archive children and schedulers outlive the stop sequence on purpose:
  // end here without running static destructors under their threads.
  log::Flush();
  std::fflush(nullptr);
  _exit(0);
}
