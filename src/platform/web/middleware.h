#pragma once
// The handlers App::Default runs on every request before routing.

#include <string>

#include "platform/web/context.h"

namespace plomb::web {

// Puts the request's own "X-Request-Id" value, or a new random UUID, into the
// response header "X-Request-Id".
Handler RequestID();

// A failure (exception) escaping a later handler is logged and answered with
// status 500; the server goes on.
Handler Recovery();

// Allows every origin with credentials (the request's Origin, else "*") and
// answers every OPTIONS request at once with 204; OPTIONS reaches no route.
Handler PermissiveCORS();

// A random (version 4) UUID in its hyphenated lower-case form.
std::string NewUUID();

}  // namespace plomb::web
