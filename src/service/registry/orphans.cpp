#include "service/registry/orphans.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/sql/db.h"
#include "platform/sql/dialect.h"
#include "service/recorder/commands.h"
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

// A folder nobody will take over.
struct Folder {
  std::string uid;
  std::string path;  // as our commands name it
  std::string real;  // as the kernel shows it (links resolved)
  bool in_use = false;
};

bool Within(std::string_view path, std::string_view dir) {
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

bool Names(std::string_view arg, const std::string& dir) {
  return arg == dir || arg.find(dir + "/") != std::string_view::npos;
}

// Where a process works on disk: its folder and its open files.
std::vector<std::string> PlacesOf(pid_t pid) {
  std::vector<std::string> out;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  if (auto cwd = std::filesystem::read_symlink(proc + "/cwd", ec); !ec) out.push_back(cwd.string());
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && target.is_absolute()) out.push_back(target.string());
  }
  return out;
}

bool WorksIn(const std::vector<std::string>& args, const std::vector<std::string>& places, const Folder& f) {
  for (const auto& a : args) {
    if (Names(a, f.path) || Names(a, f.real)) return true;
  }
  for (const auto& p : places) {
    if (Within(p, f.real)) return true;
  }
  return false;
}

// Ends pid when it runs our recording command for `f` and is not our child.
// True when it no longer works there.
bool EndLeftoverOf(pid_t pid, const Folder& f, const std::string& tmp_path) {
  auto ours = [&](pid_t p) { return NotOurChild(p) && recorder::IsRecordingCommand(ProcessArgs(p), tmp_path, f.uid); };
  switch (KillWhenOurs(pid, ours, kKillWait)) {
    case StaleKill::kKilled:
      log::Info("已结束上次运行遗留的 FFmpeg 进程 {}: {}", pid, f.path);
      return true;
    case StaleKill::kStillAlive:
      log::Warning("上次运行遗留的 FFmpeg 进程 {} 仍未退出: {}", pid, f.path);
      return true;
    case StaleKill::kNone:  // it ended by itself meanwhile
      return true;
    case StaleKill::kForeign:
      break;
  }
  return false;
}

}  // namespace

Status CleanOrphanRecordings(const dao::Dao& d, const std::string& tmp_path, bool save_tmp) {
  if (tmp_path.empty()) return Ok();
  auto owned = UnfinishedArchiveUids(d);
  if (!owned) return FailWrap("获取未完成的归档视频失败：", owned.error());

  std::vector<Folder> folders;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tmp_path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string uid = it->path().filename().string();
    if (!IsStreamID(uid) || owned->count(uid) || !it->is_directory(ec)) continue;
    Folder f{uid, recorder::JoinPath(tmp_path, uid), "", false};
    std::error_code real_ec;
    f.real = std::filesystem::weakly_canonical(f.path, real_ec).string();
    if (real_ec) f.real = f.path;
    folders.push_back(std::move(f));
  }
  if (folders.empty()) return Ok();

  for (pid_t pid : AllPids()) {
    const auto args = ProcessArgs(pid);
    if (args.empty()) continue;  // gone, a zombie or a kernel thread
    const auto places = PlacesOf(pid);
    std::vector<Folder*> touched;
    for (auto& f : folders) {
      if (WorksIn(args, places, f)) touched.push_back(&f);
    }
    if (touched.empty()) continue;
    // Whoever took a killed run's child over (init, the service manager,
    // a container's init) may still run: the command decides, not the parent.
    bool ended = false;
    if (NotOurChild(pid)) {
      for (Folder* f : touched) {
        if (recorder::IsRecordingCommand(args, tmp_path, f->uid)) {
          ended = EndLeftoverOf(pid, *f, tmp_path);
          break;
        }
      }
    }
    if (ended) continue;
    for (Folder* f : touched) {
      if (f->in_use) continue;
      f->in_use = true;
      log::Info("临时目录仍被进程 {} 使用，保留: {}", pid, f->path);
    }
  }
  if (save_tmp) return Ok();
  for (const auto& f : folders) {
    if (f.in_use) continue;
    std::filesystem::remove_all(f.path, ec);
    if (ec) {
      log::Error("删除临时目录失败 [{}]: {}", f.path, ec.message());
    } else {
      log::Info("已删除上次运行遗留的临时目录: {}", f.path);
    }
  }
  return Ok();
}

}  // namespace plomb::service::registry
