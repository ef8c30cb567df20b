#include "platform/base/error.h"

namespace plomb {

std::string Error::What() const {
  if (!cause_) return message_;
  std::string cause = cause_->What();
  if (message_.empty()) return cause;
  // Contexts written as "... failed: " already carry their separator.
  if (message_.back() == ' ' || message_.back() == ':' || message_.back() == '\n') return message_ + cause;
  // A full-width colon ("失败：") is a separator too.
  if (message_.size() >= 3 && message_.compare(message_.size() - 3, 3, "\xEF\xBC\x9A") == 0) return message_ + cause;
  return message_ + ": " + cause;
}

bool Error::Is(std::string_view message) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->message_ == message) return true;
  }
  return false;
}

}  // namespace plomb
