#include "service/recorder/recording_dir.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "service/recorder/paths.h"

namespace plomb::service::recorder {

Status RemoveTempDir(const Video& video) {
  if (settings::GetBool("save_tmp") || video.Uid.empty()) return Ok();
  const std::string dir = fmt::format("{}/{}", settings::GetString("tmp_path"), video.Uid);
  auto began = std::chrono::steady_clock::now();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // A recorder can close twice at once (a failed puller and Stop): entries
  // vanishing under the walk are the other removal's work, not a failure.
  if (ec == std::errc::no_such_file_or_directory) {
    ec.clear();
    std::filesystem::remove_all(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
  }
  if (ec) {
    log::Error("删除临时目录失败 [{}]: {}", dir, ec.message());
    return Fail(Error("删除临时目录失败：" + ec.message()));
  }
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  log::Info("临时目录已删除 [{}], 耗时: {:.3f}s", dir, took);
  return Ok();
}

}  // namespace plomb::service::recorder
