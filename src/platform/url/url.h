#pragma once
// URL parsing for source URLs: scheme (lower-cased), user info, host, port,
// path (percent-decoded), query and fragment, following the generic syntax
// scheme://user:password@host:port/path?query#fragment.
//
// Error texts name the URL with its password hidden, since source URLs of
// cameras carry credentials and errors end up in logs and replies.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace plomb::url {

struct URL {
  std::string scheme;    // lower case; "" for a relative reference
  std::string user;      // decoded
  std::optional<std::string> password;
  std::string host;      // as written: "name", "name:port", "[v6]:port"
  std::string path;      // decoded
  std::string raw_query;
  std::string fragment;
  bool has_authority = false;  // "//" followed the scheme

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port text, "" when none.
  std::string Port() const;
};

Result<URL> Parse(std::string_view raw);

// The text with the password of its user info replaced by "***"
// ("rtsp://admin:***@cam/"); texts without one come back unchanged. Works on
// any text that holds URLs, such as a command line.
std::string Redact(std::string_view text);

}  // namespace plomb::url
