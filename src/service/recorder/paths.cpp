#include "service/recorder/paths.h"

#include <filesystem>

#include <fmt/format.h>

namespace plomb::service::recorder {

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (!joined.empty() && !b.empty()) joined += '/';
  joined += b;
  if (joined.empty()) return "";
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinPath(JoinPath(a, b), c);
}

std::string IndexPathOf(std::string_view uid) { return fmt::format("/{}/index.m3u8", uid); }

std::string RecordPathOf(std::string_view id) { return fmt::format("/{}/index.mp4", id); }

}  // namespace plomb::service::recorder
