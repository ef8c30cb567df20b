#include "service/api/api_router.h"

#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "service/tools/worker_threads.h"
#include "toolkit/api/group.h"

namespace plomb::service::api {

namespace kit = toolkit::api;

namespace {

web::DirOptions Dir(std::string root, std::vector<std::string> extensions, std::string index_file = {}) {
  web::DirOptions o;
  o.root = std::move(root);
  o.extensions = std::move(extensions);
  o.index_file = std::move(index_file);
  return o;
}

// A body that cannot be read: too large is a parameter error, anything else
// (syntax, types, content type) an invalid parameter.
kit::Error BodyError(const Error& e) {
  return kit::NewError(e.Code() == web::kBodyTooLargeCode ? kit::kParameterError : kit::kInvalidParameter, e);
}

kit::Error NoServiceLayer() { return kit::NewError(kit::kInternalError, Error("service layer not available")); }

}  // namespace

ApiRouter::ApiRouter(std::shared_ptr<VideoCommands> h, ApiRouterOptions options)
    : h_(std::move(h)), options_(std::move(options)) {}

Status ApiRouter::Init() {
  web::ServerOptions server = options_.server;
  server.max_workers = tools::MaxWorkerThreads();
  app_ = web::App::Default(server);
  const web::Party& root = app_->Root();
  // Only what a viewer needs: the recorders' logs hold source URLs with
  // their credentials and sit in the same directories.
  root.HandleDir("/files", Dir(settings::GetString("tmp_path"), {".m3u8", ".ts"}));
  root.HandleDir("/records", Dir(settings::GetString("record_path"), {".mp4"}));
  if (settings::GetBool("debug")) {
    root.HandleDir("/static", Dir(options_.static_dir, {}, "index.html"));
    root.Use(kit::WithCORS());
    videoGroupRoute();
  }
  return Ok();
}

Status ApiRouter::Start() {
  if (!app_) return Fail("api router is not initialised");
  Status st = app_->Run(options_.address);
  if (!st && !web::IsServerClosed(st.error())) log::Fatal("api server run failed: {}", st.error());
  return Ok();
}

Status ApiRouter::Stop() {
  if (!app_) return Ok();
  return app_->Shutdown();
}

void ApiRouter::videoGroupRoute() {
  // A pull waits for its recording to start (up to 20 s) or for a desktop
  // to publish, a clip for ffmpeg, an archive request for a desktop's
  // stream: their own lane, so that health checks never queue behind them.
  kit::NewGroup(app_->Root(), "/videos")
      .PostWaiting("/pull", pullVideo())
      .Post("/health", healthCheck())
      .PostWaiting("/record", record())
      .PostWaiting("/archive", archiveVideo())
      .Post("/get", getVideo());
}

kit::Handler ApiRouter::pullVideo() {
  return [this](kit::Context& ctx) -> kit::Reply {
    protocol::PullVideoReq req;
    if (auto st = ctx.ReadBody(req); !st) return BodyError(st.error());
    if (!h_) return NoServiceLayer();
    auto resp = h_->PullVideo(ctx, req);
    if (!resp) return kit::NewError(kit::kInternalError, resp.error());
    return kit::Reply::Of(*resp);
  };
}

kit::Handler ApiRouter::healthCheck() {
  return [this](kit::Context& ctx) -> kit::Reply {
    protocol::HealthCheckReq req;
    if (auto st = ctx.ReadBody(req); !st) return BodyError(st.error());
    if (!h_) return NoServiceLayer();
    if (auto st = h_->HealthCheck(ctx, req); !st) return kit::NewError(kit::kInternalError, st.error());
    return kit::Reply();
  };
}

kit::Handler ApiRouter::record() {
  return [this](kit::Context& ctx) -> kit::Reply {
    protocol::RecordVideoReq req = protocol::RecordVideoReq::WithDefaults();
    if (auto st = ctx.ReadBody(req); !st) return BodyError(st.error());
    if (!h_) return NoServiceLayer();
    auto video = h_->RecordVideo(ctx, req);
    if (!video) return kit::NewError(kit::kInternalError, video.error());
    return kit::Reply::Of(*video);
  };
}

kit::Handler ApiRouter::archiveVideo() {
  return [this](kit::Context& ctx) -> kit::Reply {
    protocol::ArchiveVideoReq req;
    if (auto st = ctx.ReadBody(req); !st) return BodyError(st.error());
    if (!h_) return NoServiceLayer();
    auto resp = h_->ArchiveVideo(ctx, req);
    if (!resp) return kit::NewError(kit::kInternalError, resp.error());
    return kit::Reply::Of(*resp);
  };
}

kit::Handler ApiRouter::getVideo() {
  return [this](kit::Context& ctx) -> kit::Reply {
    protocol::GetVideoReq req;
    if (auto st = ctx.ReadBody(req); !st) return BodyError(st.error());
    if (req.Id == 0) return kit::NewError(kit::kMissingParameter);
    if (!h_) return NoServiceLayer();
    auto video = h_->GetVideo(ctx, req);
    if (!video) return kit::NewError(kit::kInternalError, video.error());
    if (!*video) return kit::Reply(kit::Data::Null());
    return kit::Reply::Of(**video);
  };
}

}  // namespace plomb::service::api
