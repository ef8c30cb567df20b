#pragma once
// ApiRouter: the daemon's web server. In every mode it serves the HLS
// playlists and segments of the tmp_path tree under "/files" and the MP4
// files of the record_path tree under "/records"; with the setting "debug" it
// also serves a directory of web pages under "/static" and the JSON command
// routes POST /videos/{pull,health,record,archive,get} over the service layer.
//
//   auto router = std::make_shared<api::ApiRouter>(commands);
//   router->Init();    // reads tmp_path, record_path, debug; builds the routes
//   router->Start();   // blocks, serving 0.0.0.0:19090, until Stop
//   router->Stop();    // graceful: requests in progress are answered first

#include <memory>
#include <string>

#include "platform/web/app.h"
#include "service/api/video_commands.h"
#include "service/tools/service.h"
#include "toolkit/api/handler.h"

namespace plomb::service::api {

struct ApiRouterOptions {
  std::string address = "0.0.0.0:19090";
  std::string static_dir = "/root/vantrel/plomb/html";
  web::ServerOptions server;
};

class ApiRouter final : public Service {
 public:
  explicit ApiRouter(std::shared_ptr<VideoCommands> h, ApiRouterOptions options = {});

  // Builds the application and its routes from the settings as they are now.
  Status Init() override;
  // Serves until Stop. A failure to serve (the port taken) is fatal.
  Status Start() override;
  // Stops accepting and waits, without a time limit, for the requests in
  // progress.
  Status Stop() override;

  // The application (after Init).
  web::App& App() { return *app_; }

 private:
  void videoGroupRoute();
  toolkit::api::Handler pullVideo();
  toolkit::api::Handler healthCheck();
  toolkit::api::Handler record();
  toolkit::api::Handler archiveVideo();
  toolkit::api::Handler getVideo();

  std::unique_ptr<web::App> app_;
  std::shared_ptr<VideoCommands> h_;
  ApiRouterOptions options_;
};

}  // namespace plomb::service::api
