#pragma once
// The wire messages behind a Context (Beast types; only the server and the
// framework's own handlers look inside).

#include <utility>  // before Asio headers on g++ 12

#include <optional>
#include <unistd.h>

#include <boost/beast/http.hpp>

#include "platform/web/context.h"

namespace plomb::web {

namespace http = boost::beast::http;

struct Request {
  http::request<http::string_body> msg;
};

struct Response {
  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response() { DropFile(); }

  void DropFile() {
    if (file && file->fd >= 0) ::close(file->fd);
    file.reset();
  }

  http::response<http::string_body> msg{http::status::ok, 11};
  std::optional<FileRegion> file;
};

}  // namespace plomb::web
