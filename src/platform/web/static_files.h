#pragma once
// Serving a directory tree read-only: streamed from disk, HEAD, one byte
// range, If-Modified-Since. A path that leaves the root (dot segments,
// encoded or not, symbolic links pointing outside) or names a directory is
// not found; directories are never listed. A symbolic link inside the root
// is served as the file it ends at, judged by that file's own name.

#include <string>
#include <string_view>
#include <vector>

#include "platform/web/context.h"

namespace plomb::web {

struct DirOptions {
  std::string root;
  // Lower-case extensions with their dot (".m3u8"); only these are served.
  // Empty: every regular file.
  std::vector<std::string> extensions;
  // Extensions of files that change in place: sent with "Cache-Control:
  // no-cache", without Last-Modified, never answered 304.
  std::vector<std::string> no_cache_extensions = {".m3u8"};
  // Served for a request of a directory when not empty ("index.html").
  std::string index_file;
};

// The handler that serves options.root for the rest of the path after the
// route's prefix.
Handler ServeDir(DirOptions options);

// The content type by a file name's extension; "application/octet-stream"
// when unknown.
std::string_view ContentTypeOf(std::string_view name);

// Decodes %XX escapes; false on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out);

// Resolves a request path below root into a file path, or "" when it must not
// be served: malformed escapes, NUL or backslash, "." or ".." segments.
// The result is not yet checked against symbolic links.
std::string JoinBelowRoot(std::string_view root, std::string_view request_path);

// RFC 7231 dates (IMF-fixdate; the two obsolete forms are read too).
std::string HttpDate(long long unix_seconds);
bool ParseHttpDate(std::string_view text, long long& unix_seconds);

}  // namespace plomb::web
