#pragma once
// The service layer as the JSON routes see it: each call runs with a
// context that ends when the request's does.

#include <memory>

#include "service/api/video_commands.h"
#include "service/helper/helper.h"

namespace plomb::service::api {

std::shared_ptr<VideoCommands> CommandsOf(std::shared_ptr<helper::Helper> h);

}  // namespace plomb::service::api
