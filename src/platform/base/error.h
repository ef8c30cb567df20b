#pragma once
// Errors as values. An Error carries its own message and, when it wraps
// another error, that cause; What() is the whole chain as one text, the way a
// wrapped error prints ("get desktop stream failed: " + cause).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace plomb {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // This error's own text, without the cause.
  const std::string& Message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& Root() const { return cause_ ? cause_->Root() : *this; }

  // The full text: the own message followed by the cause's full text. A
  // message that ends with a placeholder-free prefix (such as "x failed: ")
  // is joined directly; otherwise ": " is put between them.
  std::string What() const;
  // The whole chain including causes kept quiet (see QuietCause): for the log
  // line that reports a failure, not for replies.
  std::string Full() const;

  // Keeps the cause for diagnosis (Is, Code lookups, Full) but prints this
  // error as its own text alone: a translated error ("duplicated key not
  // allowed") reads the same whatever the server said.
  Error& QuietCause() & { quiet_ = true; return *this; }
  Error&& QuietCause() && { quiet_ = true; return std::move(*this); }

  // True when this error or any of its causes has exactly this message.
  bool Is(std::string_view message) const;

  // An optional code for callers that dispatch on a kind (database error
  // numbers, SQLSTATE classes, ...). 0 means none.
  int Code() const { return code_; }
  Error& WithCode(int code) & { code_ = code; return *this; }
  Error&& WithCode(int code) && { code_ = code; return std::move(*this); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int code_ = 0;
  bool quiet_ = false;
};

template <typename T = void>
using Result = tl::expected<T, Error>;

using Status = Result<void>;

inline tl::unexpected<Error> Fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Formats a new error. Use for texts without a wrapped cause.
template <typename... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps cause under a context, like "%w" in a format: Wrap("open db failed: ", e)
// prints "open db failed: <cause>". The context is kept verbatim.
inline Error Wrap(std::string context, Error cause) { return Error(std::move(context), std::move(cause)); }

inline tl::unexpected<Error> FailWrap(std::string context, Error cause) {
  return tl::unexpected<Error>(Wrap(std::move(context), std::move(cause)));
}

inline Status Ok() { return {}; }

}  // namespace plomb

template <>
struct fmt::formatter<plomb::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const plomb::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
