/*
 * Maps error codes to their fixed texts and HTTP statuses, and builds an Error's text from its
 * code and cause.
 */
#include "toolkit/api/error.h"

#include <array>

namespace plomb::toolkit::api {

namespace {

// Index = code; written once here, only read afterwards.
constexpr std::array<std::string_view, 9> kTexts = {
    "", "服务器内部错误", "参数错误", "缺少必要参数", "参数无效", "访问令牌未找到", "未授权", "禁止访问", "未找到",
};

}  // namespace

// A code of 9 or more is past the table's end and gives an empty view.
std::string_view MessageText(ErrorCode code) { return code < kTexts.size() ? kTexts[code] : std::string_view(); }

int StatusCode(ErrorCode code) {
  switch (code) {
    case kParameterError:
    case kMissingParameter:
    case kInvalidParameter:
      return 400;
    case kUnauthorized:
      return 401;
    case kForbidden:
      return 403;
    case kNotFound:
      return 404;
    // Codes 1 and 5 and any unknown code give 500.
    default:
      return 500;
  }
}

std::string Error::Text() const {
  std::string out(MessageText(code_));
  // kNotFound wrapping an error "no row" gives "未找到: no row".
  if (wrapped_) {
    out.append(": ");
    out.append(wrapped_->What());
  }
  return out;
}

}  // namespace plomb::toolkit::api
