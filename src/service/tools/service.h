#pragma once
// A long-running server of the daemon. Init prepares it (an error ends
// start-up), Start serves and blocks until the server is closed (a close by
// Stop returns without error), Stop closes it.

#include "platform/base/error.h"

namespace plomb::service {

class Service {
 public:
  virtual ~Service() = default;
  virtual Status Init() = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

}  // namespace plomb::service
