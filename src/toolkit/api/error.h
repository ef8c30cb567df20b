#pragma once
// Coded errors of the JSON routes: a code with a fixed message text and an
// HTTP status, optionally wrapping the error that caused it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace plomb::toolkit::api {

using ErrorCode = std::uint32_t;

inline constexpr ErrorCode kInternalError = 1;        // "服务器内部错误"
inline constexpr ErrorCode kParameterError = 2;       // "参数错误"
inline constexpr ErrorCode kMissingParameter = 3;     // "缺少必要参数"
inline constexpr ErrorCode kInvalidParameter = 4;     // "参数无效"
inline constexpr ErrorCode kAccessTokenNotFound = 5;  // "访问令牌未找到"
inline constexpr ErrorCode kUnauthorized = 6;         // "未授权"
inline constexpr ErrorCode kForbidden = 7;            // "禁止访问"
inline constexpr ErrorCode kNotFound = 8;             // "未找到"

// The fixed text of a code; "" for a code outside the table.
std::string_view MessageText(ErrorCode code);
// The HTTP status of a code: 400 for 2-4, 401, 403, 404 for 6-8, else 500.
int StatusCode(ErrorCode code);

class Error {
 public:
  explicit Error(ErrorCode code, std::optional<plomb::Error> wrapped = std::nullopt)
      : code_(code), wrapped_(std::move(wrapped)) {}

  ErrorCode Code() const { return code_; }
  const plomb::Error* Wrapped() const { return wrapped_ ? &*wrapped_ : nullptr; }
  // The code's text, followed by ": " and the wrapped error's text when there
  // is one.
  std::string Text() const;
  int StatusCode() const { return api::StatusCode(code_); }

 private:
  ErrorCode code_;
  std::optional<plomb::Error> wrapped_;
};

inline Error NewError(ErrorCode code) { return Error(code); }
inline Error NewError(ErrorCode code, plomb::Error wrapped) { return Error(code, std::move(wrapped)); }

}  // namespace plomb::toolkit::api
