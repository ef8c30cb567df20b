#pragma once
// A route group: POST routes under a path prefix, each answering with the
// kit's envelope, behind the group's own middleware.

#include <string>
#include <string_view>
#include <vector>

#include "platform/web/app.h"
#include "toolkit/api/handler.h"

namespace plomb::toolkit::api {

class Group {
 public:
  explicit Group(web::Party party) : party_(std::move(party)) {}

  // The framework's party behind the group, for everything else it offers.
  const web::Party& Party() const { return party_; }

  // Registers POST path with JSONHandler(handler); the first name, if any,
  // names the route.
  Group& Post(std::string_view path, Handler handler, std::vector<std::string> names = {});
  // Post for a handler that may wait long on something outside the process
  // (a stream that has to start, a device): see web::Route::Waits.
  Group& PostWaiting(std::string_view path, Handler handler, std::vector<std::string> names = {});

 private:
  web::Party party_;
};

// Opens the sub-party relative_path of party behind the middlewares (each
// wrapped with CreateMiddleware, in order).
Group NewGroup(const web::Party& party, std::string_view relative_path, std::vector<MiddlewareHandler> middlewares = {});

}  // namespace plomb::toolkit::api
