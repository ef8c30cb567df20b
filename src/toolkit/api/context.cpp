/*
 * Keeps a request's log list as a vector of strings in the framework's value store under one key.
 */
#include "toolkit/api/context.h"

namespace plomb::toolkit::api {

namespace {
constexpr std::string_view kLogKey = "context-log-content";
}

void Context::AddLog(std::initializer_list<std::string> texts) {
  // Copies the list, appends and stores it back; a value of another type under the key is
  // replaced.
  std::vector<std::string> logs = GetLogs();
  logs.insert(logs.end(), texts.begin(), texts.end());
  Set(std::string(kLogKey), std::move(logs));
}

std::vector<std::string> Context::GetLogs() const {
  const std::any* v = Get(kLogKey);
  if (v == nullptr) return {};
  if (const auto* list = std::any_cast<std::vector<std::string>>(v)) return *list;
  return {};
}

}  // namespace plomb::toolkit::api
