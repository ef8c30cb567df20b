#pragma once
#include <string>
#include <string_view>

namespace plomb::service::recorder {

// Hides the password of every URL in text: "scheme://user:secret@host"
// becomes "scheme://user:***@host". Everything else is kept.
std::string RedactUrls(std::string_view text);

}  // namespace plomb::service::recorder
