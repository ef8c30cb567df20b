/*
 * Writes an ffmpeg concat list line by line with a retrying write loop, keeping the first error.
 */
#include "service/recorder/concat_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace plomb::service::recorder {

Status WriteConcatList(const std::string& list_file, const std::vector<std::string>& files) {
  int fd = ::open(list_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Failf("open {}: {}", list_file, std::strerror(errno));
  Status result = Ok();
  std::string line;
  for (const auto& f : files) {
    std::error_code ec;
    // If the path cannot be made absolute, it is written as given.
    std::string path = std::filesystem::absolute(f, ec).string();
    if (ec) path = f;
    line = "file '";
    for (char c : path) {
      if (c == '\'') {
        // The quote is closed, written escaped, then reopened: a'b becomes 'a'\''b'.
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += "'\n";
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // Only the first error is kept; the break drops the rest of this line, but the loop goes
        // on with the next file.
        if (result) result = Failf("write {}: {}", list_file, std::strerror(errno));
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace plomb::service::recorder
