/*
 * Adapts the helper to the interface the JSON routes call. Each of the five calls passes the
 * request on unchanged and swaps the route's kit Context for an sql::Context. That context carries
 * only the request's stop token, so the helper's work is cancelled when the request ends. The
 * adapter is reachable only through CommandsOf.
 */
#include "service/api/helper_bridge/helper_commands.h"

namespace plomb::service::api {

namespace {

class HelperCommands final : public VideoCommands {
 public:
  explicit HelperCommands(std::shared_ptr<helper::Helper> h) : h_(std::move(h)) {}

  Result<protocol::PullVideoResp> PullVideo(toolkit::api::Context& ctx, const protocol::PullVideoReq& req) override {
    return h_->PullVideo(Of(ctx), req);
  }
  Status HealthCheck(toolkit::api::Context& ctx, const protocol::HealthCheckReq& req) override {
    return h_->HealthCheck(Of(ctx), req);
  }
  Result<model::Video> RecordVideo(toolkit::api::Context& ctx, const protocol::RecordVideoReq& req) override {
    return h_->RecordVideo(Of(ctx), req);
  }
  Result<protocol::ArchiveVideoResp> ArchiveVideo(toolkit::api::Context& ctx,
                                                  const protocol::ArchiveVideoReq& req) override {
    return h_->ArchiveVideo(Of(ctx), req);
  }
  Result<std::optional<model::Video>> GetVideo(toolkit::api::Context& ctx, const protocol::GetVideoReq& req) override {
    return h_->GetVideo(Of(ctx), req);
  }

 private:
  // Starts from a background context and adds only the stop token, so none of the request's values
  // reach the helper.
  static sql::Context Of(const toolkit::api::Context& ctx) {
    return sql::Context::Background().WithStop(ctx.StopToken());
  }

  std::shared_ptr<helper::Helper> h_;
};

}  // namespace

// The returned object shares ownership of the helper, which lives at least as long as any router
// holding it.
std::shared_ptr<VideoCommands> CommandsOf(std::shared_ptr<helper::Helper> h) {
  return std::make_shared<HelperCommands>(std::move(h));
}

}  // namespace plomb::service::api
