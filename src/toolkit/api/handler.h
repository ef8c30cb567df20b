#pragma once
// JSON routes written as plain functions. A Handler returns a Reply: nothing,
// a result ("data"), or a coded Error; JSONHandler writes the one envelope
//   {"data":<result>,"message":"success","status":0}   (no "data" without a result)
//   {"message":"<code text>[: <cause>]","status":<code>}
// always with HTTP status 200.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/json/json.h"
#include "platform/web/context.h"
#include "toolkit/api/context.h"
#include "toolkit/api/error.h"

namespace plomb::toolkit::api {

// A handler's result, already encoded by the JSON rules.
class Data {
 public:
  template <typename T>
  static Data Of(const T& value) {
    return Data(json::Encode(value));
  }
  // A result that is written as null (a typed empty reference).
  static Data Null() { return Data("null"); }
  // Already encoded JSON, taken as it stands.
  static Data Encoded(std::string json) { return Data(std::move(json)); }

  const std::string& Json() const { return json_; }

 private:
  explicit Data(std::string json) : json_(std::move(json)) {}
  std::string json_;
};

class Reply {
 public:
  Reply() = default;  // neither a result nor an error
  Reply(Data data) : data_(std::move(data)) {}      // NOLINT: implicit on purpose
  Reply(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  template <typename T>
  static Reply Of(const T& value) {
    return Reply(Data::Of(value));
  }

  const std::optional<Data>& Result() const { return data_; }
  const std::optional<Error>& Failure() const { return error_; }

 private:
  std::optional<Data> data_;
  std::optional<Error> error_;
};

using Handler = std::function<Reply(Context&)>;
// None lets the chain go on.
using MiddlewareHandler = std::function<std::optional<Error>(Context&)>;

// The envelope of a reply (keys in sorted order, compact).
std::string Envelope(const Reply& reply);

// A route handler that answers with the envelope; on success it passes
// control to the next handler of the chain.
web::Handler JSONHandler(Handler handler);

// A route handler that runs the middleware: on an Error it answers that
// code's HTTP status with the error's text as plain text and stops the chain.
web::Handler CreateMiddleware(MiddlewareHandler middleware);

// Adds "Access-Control-Allow-Methods: POST, OPTIONS" and
// "Access-Control-Allow-Headers: Token" to what is there, and
// "Access-Control-Allow-Origin: *" only when no Allow-Origin is set yet
// (browsers refuse an answer with two).
web::Handler WithCORS();

}  // namespace plomb::toolkit::api
