/*
 * Registers JSON POST routes on a framework party and opens groups behind wrapped middleware.
 */
#include "toolkit/api/group.h"

namespace plomb::toolkit::api {

Group& Group::Post(std::string_view path, Handler handler, std::vector<std::string> names) {
  web::Route& route = party_.Post(path, {JSONHandler(std::move(handler))});
  // Only the first name is used; later ones are ignored, and an empty list leaves the route
  // unnamed.
  if (!names.empty()) route.Name(std::move(names.front()));
  return *this;
}

Group& Group::PostWaiting(std::string_view path, Handler handler, std::vector<std::string> names) {
  web::Route& route = party_.Post(path, {JSONHandler(std::move(handler))});
  // The route is marked as one that may wait long before any name is set.
  route.Waits();
  if (!names.empty()) route.Name(std::move(names.front()));
  return *this;
}

Group NewGroup(const web::Party& party, std::string_view relative_path, std::vector<MiddlewareHandler> middlewares) {
  web::Handlers handlers;
  handlers.reserve(middlewares.size());
  for (auto& m : middlewares) handlers.push_back(CreateMiddleware(std::move(m)));
  // The sub-party gets the wrapped handlers in the order the middlewares were given.
  return Group(party.Sub(relative_path, std::move(handlers)));
}

}  // namespace plomb::toolkit::api
