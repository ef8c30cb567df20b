#include "service/recorder/recording_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

Status RestoreRecordingDir(const std::string& dir, int& log_fd) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error("创建临时目录失败：" + fmt::format("mkdir {}: {}", dir, ec.message())));
  struct stat st{};
  if (log_fd >= 0 && ::fstat(log_fd, &st) == 0 && st.st_nlink > 0) return Ok();
  const std::string log_path = JoinPath(dir, kRecordingLogName);
  int fd = ::open(log_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error("创建日志文件失败：" + fmt::format("open {}: {}", log_path, std::strerror(errno))));
  if (log_fd >= 0) ::close(log_fd);
  log_fd = fd;
  log::Warning("录制目录已被删除，已重新创建: {}", dir);
  return Ok();
}

}  // namespace plomb::service::recorder
