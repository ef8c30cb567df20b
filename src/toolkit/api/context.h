#pragma once
// The kit's request context: the framework's context (reachable through
// Web()) plus a small named-value store and a per-request log list. It is
// also the request's cancellation context.

#include <any>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/context.h"

namespace plomb::toolkit::api {

class Context {
 public:
  explicit Context(web::Context& web) : web_(&web) {}

  web::Context& Web() const { return *web_; }

  void Set(std::string name, std::any value) { web_->SetValue(std::move(name), std::move(value)); }
  // The value stored under name, or nullptr.
  const std::any* Get(std::string_view name) const { return web_->GetValue(name); }

  // Appends texts to the list kept under "context-log-content".
  void AddLog(std::initializer_list<std::string> texts);
  std::vector<std::string> GetLogs() const;

  template <typename T>
  plomb::Status ReadBody(T& out) const {
    return web_->ReadBody(out);
  }

  std::stop_token StopToken() const { return web_->StopToken(); }
  bool Done() const { return web_->Done(); }

 private:
  web::Context* web_;
};

}  // namespace plomb::toolkit::api
