#include "service/recorder/ids.h"

#include <ctime>
#include <random>

#include <fmt/format.h>

namespace plomb::service::recorder {

std::string NewStreamId() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}-{:016x}{:016x}", stamp, rng(), rng());
}

}  // namespace plomb::service::recorder
