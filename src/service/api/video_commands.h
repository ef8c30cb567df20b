#pragma once
// What the JSON command routes ask of the service layer. The request's kit
// Context is each call's cancellation context (it ends when the client goes
// away or the request has been answered); GetVideo may also use it for the
// request's values.

#include <optional>

#include "platform/base/error.h"
#include "service/model/video.h"
#include "service/protocol/commands.h"
#include "toolkit/api/context.h"

namespace plomb::service::api {

class VideoCommands {
 public:
  virtual ~VideoCommands() = default;

  virtual Result<protocol::PullVideoResp> PullVideo(toolkit::api::Context& ctx, const protocol::PullVideoReq& req) = 0;
  virtual Status HealthCheck(toolkit::api::Context& ctx, const protocol::HealthCheckReq& req) = 0;
  // The clip's saved row.
  virtual Result<model::Video> RecordVideo(toolkit::api::Context& ctx, const protocol::RecordVideoReq& req) = 0;
  virtual Result<protocol::ArchiveVideoResp> ArchiveVideo(toolkit::api::Context& ctx,
                                                          const protocol::ArchiveVideoReq& req) = 0;
  // The row, or nullopt when the id has none.
  virtual Result<std::optional<model::Video>> GetVideo(toolkit::api::Context& ctx, const protocol::GetVideoReq& req) = 0;
};

}  // namespace plomb::service::api
