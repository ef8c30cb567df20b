// plomb: the recording daemon's entry point.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "adapter/mqtt/mqtt.h"
#include "db/migrations_embedded/migrations_embedded.h"
#include "platform/log/log.h"
#include "service/api/api_router.h"
#include "service/api/helper_bridge/helper_commands.h"
#include "service/app/app.h"
#include "service/app/diagnostics.h"
#include "service/dao/dao.h"
#include "service/helper/helper.h"
#include "service/mqtt/mqtt_client.h"
#include "service/registry/grouper.h"
#include "service/rtmp/relay.h"
#include "service/rtmp/server.h"
#include "service/tools/instance_lock.h"
#include "service/tools/pidfile.h"

namespace {

using namespace plomb;

// Every live recorder holds a few descriptors (its log, the output pipe, the
// child's pidfd) besides the HTTP and RTMP connections: take the hard limit.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) log::Warning("raise open file limit failed: {}", std::strerror(errno));
}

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
  service::dao::Dao& store = service::dao::InitDao("mysql", db::EmbeddedMigrations());
  std::shared_ptr<service::rtmp::RelayService> relay = service::rtmp::NewRelayService();
  std::shared_ptr<service::registry::Grouper> grouper = service::registry::NewGrouper(store, relay);
  std::shared_ptr<service::helper::Helper> helper = service::helper::NewHelper(store, grouper, relay);

  wiring.services.push_back(std::make_shared<service::api::ApiRouter>(service::api::CommandsOf(helper)));
  wiring.services.push_back(service::mqtt::NewMqttClient(helper));
  wiring.services.push_back(std::shared_ptr<service::Service>(service::rtmp::NewRTMPServer(relay)));
  wiring.stop_recorders = [grouper] { grouper->Stop(); };
  wiring.keep_alive = {relay, grouper, helper};

  app::RegisterGauge("live_recorders", [grouper] { return static_cast<int64_t>(grouper->GetTempRecorderCount()); });
  app::RegisterGauge("archive_recorders",
                     [grouper] { return static_cast<int64_t>(grouper->GetArchiveRecorderCount()); });
  app::RegisterGauge("rtmp_streams", [relay] { return static_cast<int64_t>(relay->StreamCount()); });
  app::RegisterGauge("mqtt_queued_messages", [] { return static_cast<int64_t>(adapter::mqtt::QueueLength()); });
  return wiring;
}

}  // namespace

int main(int argc, char** argv) {
  app::CommandArgs args = app::initFlags(argc, argv);
  // Before the settings' folders, the database or any child is touched: a
  // second daemon leaves with everything as it found it. Held until exit.
  auto instance = service::tools::InstanceLock::Take(service::tools::kLockFile);
  if (!instance) log::Fatal("start refused: {}", instance.error());
  log::Info("log level: {}", args.log_level);
  log::Info("config path: {}", args.config);
  if (auto st = app::loadConfig(args); !st) log::Panic("load config error: {}", st.error());

  log::Info("Vantrel PLOMB Server Version: {}, Build: {}", PLOMB_VERSION, PLOMB_BUILD_STAMP);
  service::tools::IgnoreBrokenPipes();
  RaiseOpenFileLimit();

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
