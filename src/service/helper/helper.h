#pragma once
// Helper: the one service layer behind both command fronts. It turns pulls,
// heartbeats, clips, archive requests and lookups into calls on the recorder
// registry and the store, resolves desktop sources ("remote://<device id>")
// into our relay URL, and builds the playlist addresses handed to viewers.
//
// Every operation takes the caller's cancellation context: the MQTT front
// passes one that never ends, the HTTP front the request's. Calls run on the
// callers' threads; the layer keeps no state of its own besides its
// collaborators, which are safe for concurrent use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sql/sql.h"
#include "service/dao/dao.h"
#include "service/desktop/desktop.h"
#include "service/model/video.h"
#include "service/protocol/commands.h"
#include "service/registry/grouper.h"
#include "service/rtmp/relay.h"

namespace plomb::service::helper {

inline constexpr int kHttpPort = 19090;

class Helper {
 public:
  Helper(dao::Dao d, std::shared_ptr<registry::Grouper> g, std::shared_ptr<rtmp::RelayService> rs,
         desktop::WaitOptions wait = {});

  Result<protocol::PullVideoResp> PullVideo(const sql::Context& ctx, const protocol::PullVideoReq& req);
  Status HealthCheck(const sql::Context& ctx, const protocol::HealthCheckReq& req);
  // The clip's row, saved.
  Result<model::Video> RecordVideo(const sql::Context& ctx, const protocol::RecordVideoReq& req);
  Result<protocol::ArchiveVideoResp> ArchiveVideo(const sql::Context& ctx, const protocol::ArchiveVideoReq& req);
  // Starts the archive recording of a stored row (the scheduled job).
  Status StartArchiveRecord(const sql::Context& ctx, int64_t id);
  Result<std::optional<model::Video>> GetVideo(const sql::Context& ctx, const protocol::GetVideoReq& req);
  // Asks a desktop to push its screen to our relay; its relay URL once it
  // does. The device may publish while `hold` lasts.
  Result<std::string> GetDesktopStream(const sql::Context& ctx, std::string_view device_id,
                                       desktop::RequestHold& hold);

  // The store's queries, offered as the layer's own.
  const dao::Dao& Dao() const { return d_; }
  registry::Grouper& Grouper() { return *g_; }

 private:
  // A desktop source's permission is held by `hold` until the request ends;
  // the recording it starts holds its own.
  Result<std::string> getTargetSourceURL(const sql::Context& ctx, const std::string& source_url,
                                         desktop::RequestHold& hold);

  dao::Dao d_;
  std::shared_ptr<registry::Grouper> g_;
  std::shared_ptr<rtmp::RelayService> rs_;
  desktop::WaitOptions wait_;
};

std::shared_ptr<Helper> NewHelper(dao::Dao d, std::shared_ptr<registry::Grouper> g,
                                  std::shared_ptr<rtmp::RelayService> rs);

}  // namespace plomb::service::helper
