#pragma once
// Form bodies: application/x-www-form-urlencoded and multipart/form-data,
// read into their fields (name and text) in the order sent. File parts of a
// multipart form are no fields and are left out.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace plomb::web {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y&c=%2F": '+' is a blank, %XX an escaped byte; a name without
// '=' has the empty text; empty pieces are skipped.
Result<FormFields> ParseURLEncodedForm(std::string_view body);

// The parts of a multipart/form-data body; content_type is the request's
// whole Content-Type value, which names the boundary.
Result<FormFields> ParseMultipartForm(std::string_view content_type, std::string_view body);

}  // namespace plomb::web
