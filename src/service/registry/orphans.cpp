#include "service/registry/orphans.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "platform/log/log.h"
#include "platform/sql/db.h"
#include "platform/sql/dialect.h"
#include "service/recorder/paths.h"
#include "service/registry/stale_child.h"
#include "service/registry/stream_id.h"

namespace plomb::service::registry {
namespace {

// A child that ignores SIGKILL for this long is stuck in the kernel; its
// folder goes all the same.
constexpr std::chrono::milliseconds kKillWait{3000};

Result<std::set<std::string>> UnfinishedArchiveUids(const dao::Dao& d) {
  if (!d.db()) return Fail("no video store");
  sql::Stmt s(d.db()->dialect());
  s.Raw("SELECT ").Ident("uid").Raw(" FROM ").Ident(model::Video::TableName());
  s.Raw(" WHERE ").Ident("archived").Raw(" = ").Bind(int64_t{model::kArchivedArchive});
  s.Raw(" AND ").Ident("state").Raw(" IN (").Bind(int64_t{model::kStateStarting}).Raw(", ");
  s.Bind(int64_t{model::kStateRecording}).Raw(")");
  auto rows = d.db()->Query(sql::Context::Background(), s);
  if (!rows) return tl::unexpected(rows.error());
  std::set<std::string> uids;
  for (const auto& r : rows->rows) uids.insert(r.Text(0));
  return uids;
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  const pid_t self = ::getpid();
  while (auto* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

}  // namespace

Status CleanOrphanRecordings(const dao::Dao& d, const std::string& tmp_path, bool save_tmp) {
  if (tmp_path.empty()) return Ok();
  auto owned = UnfinishedArchiveUids(d);
  if (!owned) return FailWrap("获取未完成的归档视频失败：", owned.error());

  // playlist path -> folder, for every folder nobody will take over.
  std::map<std::string, std::string> orphans;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tmp_path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string uid = it->path().filename().string();
    if (!IsStreamID(uid) || owned->count(uid) || !it->is_directory(ec)) continue;
    orphans[recorder::JoinPath(tmp_path, uid, recorder::kPlaylistName)] = recorder::JoinPath(tmp_path, uid);
  }
  if (orphans.empty()) return Ok();

  for (pid_t pid : AllPids()) {
    auto args = ProcessArgs(pid);
    for (size_t i = 1; i < args.size(); ++i) {
      if (!orphans.count(args[i])) continue;
      // KillStaleRecorder checks the program and the playlist again.
      if (KillStaleRecorder(pid, args[i], kKillWait) == StaleKill::kKilled)
        log::Info("已结束上次运行遗留的 FFmpeg 进程 {}: {}", pid, args[i]);
      break;
    }
  }
  if (save_tmp) return Ok();
  for (const auto& [playlist, dir] : orphans) {
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      log::Error("删除临时目录失败 [{}]: {}", dir, ec.message());
    } else {
      log::Info("已删除上次运行遗留的临时目录: {}", dir);
    }
  }
  return Ok();
}

}  // namespace plomb::service::registry
