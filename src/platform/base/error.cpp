#include "platform/base/error.h"

namespace plomb {

namespace {
std::string Join(const std::string& message, std::string cause) {
  if (message.empty()) return cause;
  // Contexts written as "... failed: " already carry their separator.
  if (message.back() == ' ' || message.back() == ':' || message.back() == '\n') return message + cause;
  // A full-width colon ("失败：") is a separator too.
  if (message.size() >= 3 && message.compare(message.size() - 3, 3, "\xEF\xBC\x9A") == 0) return message + cause;
  return message + ": " + cause;
}
}  // namespace

std::string Error::What() const {
  if (!cause_ || quiet_) return message_;
  return Join(message_, cause_->What());
}

std::string Error::Full() const {
  if (!cause_) return message_;
  return Join(message_, cause_->Full());
}

bool Error::Is(std::string_view message) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->message_ == message) return true;
  }
  return false;
}

}  // namespace plomb
