/*
 * Keeps the process's settings as one immutable snapshot reached through a shared pointer. The
 * snapshot holds a file layer flattened from YAML into lower-case dotted keys, in-memory
 * overrides, and the loaded path. Readers copy the pointer under g_mu and then read without locks.
 * LoadFile, Set and Reload each copy the current snapshot, change the copy and swap the pointer.
 * Reload first puts the old values of pinned keys back into the new layer, then reports them
 * outside the locks. Watch starts one thread that polls an inotify descriptor on the file's
 * directory together with an eventfd; StopWatch writes to the eventfd to end that thread.
 */
#include "platform/settings/settings.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/log/log.h"

namespace plomb::settings {
namespace {

constexpr const char* kDefaultDir = "/etc/vantrel/plomb";

// One key of the file, flattened to its lower-case dotted path.
struct Entry {
  // Needed beside text because text is "" both for an empty scalar and for null, maps and lists;
  // SameEntry compares both fields.
  bool scalar = false;
  std::string text;  // the scalar's text; "" for null, maps and lists
  YAML::Node node;   // never changed after the layer is built
};
using Layer = std::map<std::string, Entry>;

// Install, Set and Reload each build a new Snapshot and never change one that g_snap already
// points to, so a reader holding an old pointer keeps a consistent view.
struct Snapshot {
  std::shared_ptr<const Layer> file = std::make_shared<Layer>();
  std::map<std::string, std::string> overrides;
  std::string path;
};

std::mutex g_mu;  // guards g_snap (the pointer, not what it points to)
std::shared_ptr<const Snapshot> g_snap = std::make_shared<Snapshot>();
// yaml-cpp nodes share reference-counted internals; copies of them are made
// under this lock only.
std::mutex g_yaml_mu;

// Guards g_pinned and g_on_pin_change. Reload takes it before g_mu, so any code that needs both
// must lock them in that order.
std::mutex g_pin_mu;
std::set<std::string> g_pinned;
std::function<void(const std::string&)> g_on_pin_change;

// Returns a copy of the pointer, so the snapshot stays alive after the lock is released even if a
// reload replaces g_snap meanwhile.
std::shared_ptr<const Snapshot> Current() {
  std::lock_guard lock(g_mu);
  return g_snap;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::optional<std::string> EnvOverride(std::string_view key) {
  // An empty variable counts as unset, so the lookup falls through to the file layer.
  const char* v = std::getenv(Upper(key).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// An alias can make a section its own child ("a: &x {b: *x}") and aliases
// of aliases can multiply a small file into millions of keys; both bounds
// turn such a file into an error instead of endless recursion.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxKeys = 100000;

// Each key is stored under prefix plus its lower-cased name. A map is stored as its own entry
// (scalar false, text "") and is also walked with "name." as the new prefix, so "rtmp: {port:
// 1935}" gives the keys "rtmp" and "rtmp.port", the latter with text "1935". A list is stored as
// one entry and is not walked.
Status Flatten(const YAML::Node& map, const std::string& prefix, Layer& out, int depth = 0) {
  if (depth >= kMaxDepth) return Failf("sections nested more than {} deep (an alias that refers to itself?)", kMaxDepth);
  for (const auto& kv : map) {
    // out is shared by every level of the recursion, so this cap counts keys across the whole
    // file.
    if (out.size() >= kMaxKeys) return Failf("more than {} keys", kMaxKeys);
    // A key that does not convert to a string takes the fallback "", which leaves only the prefix
    // as its name.
    std::string name = prefix + Lower(kv.first.as<std::string>(""));
    const YAML::Node& value = kv.second;
    Entry e;
    e.node = value;
    e.scalar = value.IsScalar();
    if (e.scalar) e.text = value.Scalar();
    // The first spelling of a key wins over later ones that differ in case.
    bool inserted = out.emplace(name, e).second;
    // Only a map that was newly inserted is walked, so a later key that differs only in case is
    // skipped together with everything below it.
    if (inserted && value.IsMap()) {
      if (auto st = Flatten(value, name + ".", out, depth + 1); !st) return st;
    }
  }
  return Ok();
}

// Reads the whole file, parses it and flattens it into a new layer without installing it, so a
// failure here changes nothing. yaml-cpp exceptions are turned into errors.
Result<std::shared_ptr<Layer>> ParseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open settings file {} failed: {}", path, std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Failf("read settings file {} failed", path);
  YAML::Node root;
  try {
    root = YAML::Load(buf.str());
  } catch (const std::exception& e) {
    return Failf("parse settings file {} failed: {}", path, e.what());
  }
  // An empty file is most often one caught half written (or truncated): read
  // as "no keys" it would silently zero every setting, so it is refused.
  if (root.IsNull()) return Failf("parse settings file {} failed: the file is empty", path);
  auto layer = std::make_shared<Layer>();
  if (!root.IsMap()) return Failf("parse settings file {} failed: the top level is not a map of keys", path);
  try {
    // Flatten also converts keys through yaml-cpp, which can throw, so the exception is caught
    // here as well.
    if (auto st = Flatten(root, "", *layer); !st)
      return FailWrap(fmt::format("parse settings file {} failed: ", path), st.error());
  } catch (const std::exception& e) {
    return Failf("parse settings file {} failed: {}", path, e.what());
  }
  return layer;
}

// The text of a key after the in-memory, environment and file layers, or
// nullopt when none has it.
std::optional<std::string> Text(std::string_view key) {
  // One snapshot serves the whole lookup, so the override and file layers both come from the same
  // install.
  auto snap = Current();
  std::string k = Lower(key);
  if (auto it = snap->overrides.find(k); it != snap->overrides.end()) return it->second;
  if (auto env = EnvOverride(key)) return env;
  // A map or list key returns "" here rather than nullopt, so reading a section gives "" from
  // GetString and 0 from GetInt.
  if (auto it = snap->file->find(k); it != snap->file->end()) return it->second.text;
  return std::nullopt;
}

// The text is lower-cased before comparing, so "TRUE" and "T" are true, while "yes" and "on" are
// false.
bool ParseBool(std::string_view text) {
  std::string t = Lower(text);
  return t == "true" || t == "1" || t == "t";
}

// Examples: "12.000" gives 12, "12.5" and "12." give 0, "+7" gives 7, "-3" gives -3, and "1e3", "
// 12", "" and any value outside int64 give 0.
int64_t ParseInt(std::string_view text) {
  // "12.000" reads as 12, as a whole number written as a decimal.
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    std::string_view frac = text.substr(dot + 1);
    if (frac.empty() || frac.find_first_not_of('0') != std::string_view::npos) return 0;
    text = text.substr(0, dot);
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return 0;
  return v;
}

// Carries over the current overrides and replaces only the file layer and the path. Pins are not
// applied here.
void Install(std::shared_ptr<const Layer> file, const std::string& path) {
  std::lock_guard lock(g_mu);
  auto next = std::make_shared<Snapshot>(*g_snap);
  next->file = std::move(file);
  next->path = path;
  g_snap = std::move(next);
}

// A key absent from both layers counts as the same, and a key absent from only one counts as
// changed. A map entry equals any other map entry, because its children are separate keys.
bool SameEntry(const Layer& a, const Layer& b, const std::string& key) {
  auto ia = a.find(key);
  auto ib = b.find(key);
  if (ia == a.end() || ib == b.end()) return (ia == a.end()) == (ib == b.end());
  return ia->second.scalar == ib->second.scalar && ia->second.text == ib->second.text;
}

// ---- the watch ----

struct Watcher {
  // Both descriptors are closed by StopWatch, and only after the thread has been joined.
  int inotify_fd = -1;
  int stop_fd = -1;
  std::thread thread;
};
std::mutex g_watch_mu;
std::unique_ptr<Watcher> g_watcher;

// Returns "" when the path cannot be resolved, for example while the file is being replaced.
// WatchLoop treats "" as unknown rather than as a change.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// lstat does not follow the link, so this reports whether the path itself is a link.
bool IsSymlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Runs until the stop eventfd becomes readable, poll or read fails, or a removal is seen. real
// holds the resolved path from the last batch that resolved.
void WatchLoop(int ifd, int sfd, std::string file, std::string real,
               std::function<void(const Status&)> on_reload) {
  std::string base = std::filesystem::path(file).filename().string();
  alignas(inotify_event) char buf[64 * 1024];
  // An exception from Reload becomes an error Status, so it cannot end the thread. on_reload
  // receives the result whether the reload worked or failed.
  auto reload = [&] {
    Status st;
    try {
      st = Reload();
    } catch (const std::exception& e) {
      st = Failf("reload settings failed: {}", e.what());
    }
    if (!st) {
      log::Warning("read settings file {} again failed, keeping the current values: {}", file, st.error());
    } else {
      log::Info("settings file {} read again", file);
    }
    if (on_reload) on_reload(st);
  };
  for (;;) {
    // Waits with no timeout. The stop descriptor is checked before the inotify one is read, so a
    // stop request wins even when events are pending.
    pollfd fds[2] = {{ifd, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Error("settings watch failed: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    // ifd is non-blocking, so a wakeup with nothing left to read gives EAGAIN and goes back to
    // poll instead of hanging.
    ssize_t n = read(ifd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      log::Error("settings watch failed: {}", std::strerror(errno));
      return;
    }
    bool changed = false;
    bool removed = false;
    // Each record is the fixed header followed by len bytes of null-padded name, so p moves on by
    // both.
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      // IN_IGNORED and IN_DELETE_SELF concern the watch on the directory itself, so they end the
      // watch whatever name they carry.
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF)) removed = true;
      std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      // Events for other files in the directory are skipped; names are compared with the base name
      // of the loaded path.
      if (name != base) continue;
      if (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) changed = true;
      // A plain create is followed by the writes' close; a link made in place
      // is complete at once.
      if ((ev->mask & IN_CREATE) && IsSymlink(file)) changed = true;
      if (ev->mask & IN_DELETE) removed = true;
    }
    // A link to the file, or a link above it, now points elsewhere.
    std::string now = RealPath(file);
    if (!now.empty() && !real.empty() && now != real) changed = true;
    // An unresolved path keeps the previous value, so a file that is briefly missing does not
    // register as a change until it resolves to a different target.
    if (!now.empty()) real = now;
    // A batch that both changes and removes the file only ends the watch; it does not reload.
    if (changed && !removed) reload();
    if (removed) {
      log::Warning("settings file {} removed, no longer watching it", file);
      return;
    }
  }
}

}  // namespace

// A missing key and a key with an empty or non-converting value give the same "", 0 or false, so
// callers cannot tell them apart.
std::string GetString(std::string_view key) { return Text(key).value_or(""); }

int64_t GetInt(std::string_view key) {
  auto t = Text(key);
  return t ? ParseInt(*t) : 0;
}

bool GetBool(std::string_view key) {
  auto t = Text(key);
  return t ? ParseBool(*t) : false;
}

// An override or environment value becomes a fresh scalar node holding its text; it is not parsed
// as YAML, so it cannot supply a section. A file node is cloned under g_yaml_mu, so the caller's
// changes never reach the layer.
std::optional<YAML::Node> Lookup(std::string_view key) {
  auto snap = Current();
  std::string k = Lower(key);
  std::lock_guard lock(g_yaml_mu);
  if (auto it = snap->overrides.find(k); it != snap->overrides.end()) return YAML::Node(it->second);
  if (auto env = EnvOverride(key)) return YAML::Node(*env);
  if (auto it = snap->file->find(k); it != snap->file->end()) return YAML::Clone(it->second.node);
  return std::nullopt;
}

// A key with the exact spelling is returned at once. Otherwise the first case-insensitive match in
// the map's order is returned. A node that is not a map gives nullopt.
std::optional<YAML::Node> FindChild(const YAML::Node& map, std::string_view key) {
  if (!map.IsMap()) return std::nullopt;
  std::optional<YAML::Node> folded;
  std::string k = Lower(key);
  for (const auto& kv : map) {
    std::string name = kv.first.as<std::string>("");
    if (name == key) return kv.second;
    if (!folded && Lower(name) == k) folded = kv.second;
  }
  return folded;
}

// Copies the snapshot in the same way as Install. Install and Reload copy *g_snap, so overrides
// survive both. The key is lower-cased, and even an empty value shadows the environment and the
// file.
void Set(std::string_view key, std::string value) {
  std::lock_guard lock(g_mu);
  auto next = std::make_shared<Snapshot>(*g_snap);
  next->overrides[Lower(key)] = std::move(value);
  g_snap = std::move(next);
}

// Installs a fresh empty snapshot, so FilePath returns "" and Reload fails until LoadFile runs
// again. Pins and the pin callback are cleared too.
void ResetForTest() {
  {
    std::lock_guard lock(g_mu);
    g_snap = std::make_shared<Snapshot>();
  }
  std::lock_guard lock(g_pin_mu);
  g_pinned.clear();
  g_on_pin_change = nullptr;
}

// The static local is built once, on first call, and is thread-safe to initialize.
const std::vector<std::string>& FileNames() {
  static const std::vector<std::string> names = {
      "config.json", "config.toml",  "config.yaml",   "config.yml",    "config.properties",
      "config.props", "config.prop", "config.hcl",    "config.tfvars", "config.dotenv",
      "config.env",  "config.ini",   "config"};
  return names;
}

// Returns the first name, in FileNames order, that exists and is not a directory. stat follows
// links, so a link to a file counts and a dangling link does not. An empty dir means the default
// directory.
Result<std::string> FindFile(const std::string& dir) {
  std::string d = dir.empty() ? kDefaultDir : dir;
  for (const auto& name : FileNames()) {
    std::string path = (std::filesystem::path(d) / name).string();
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
  }
  return Failf("Config File \"config\" Not Found in \"[{}]\"", d);
}

// On any failure the installed snapshot stays untouched. Pins are not applied, because LoadFile
// replaces the whole file layer.
Status LoadFile(const std::string& dir) {
  auto path = FindFile(dir);
  if (!path) return Fail(path.error());
  auto layer = ParseFile(*path);
  if (!layer) return Fail(layer.error());
  Install(std::move(*layer), *path);
  return Ok();
}

std::string FilePath() { return Current()->path; }

// Parses outside every lock. Then, holding g_pin_mu and then g_mu, it compares each pinned key
// between the installed layer and the new one. For a changed key, it moves that key's old entries
// into the new layer. Example: pinned "rtmp.port" changes from "1935" to "1936"; the new layer
// gets "1935" back and the key is reported. The callback runs after both locks are released, so it
// can read settings without deadlocking on g_mu.
Status Reload() {
  std::string path = FilePath();
  if (path.empty()) return Fail("no settings file loaded");
  auto parsed = ParseFile(path);
  if (!parsed) return Fail(parsed.error());
  std::shared_ptr<Layer> layer = std::move(*parsed);

  std::vector<std::string> changed;
  std::function<void(const std::string&)> on_change;
  {
    std::lock_guard pin_lock(g_pin_mu);
    on_change = g_on_pin_change;
    std::lock_guard lock(g_mu);
    const Layer& old = *g_snap->file;
    for (const auto& key : g_pinned) {
      if (SameEntry(old, *layer, key)) continue;
      changed.push_back(key);
      // Keep the pinned key and everything below it as loaded at start-up.
      for (auto it = layer->lower_bound(key); it != layer->end() && (it->first == key || it->first.rfind(key + ".", 0) == 0);)
        it = layer->erase(it);
      for (auto it = old.lower_bound(key); it != old.end() && (it->first == key || it->first.rfind(key + ".", 0) == 0); ++it)
        layer->insert(*it);
    }
    // Copies the whole snapshot, so overrides and path carry over and only the file layer changes.
    auto next = std::make_shared<Snapshot>(*g_snap);
    next->file = std::move(layer);
    g_snap = std::move(next);
  }
  if (on_change) {
    for (const auto& key : changed) on_change(key);
  }
  return Ok();
}

// Keys add to the pinned set across calls, but each call replaces the callback, which then applies
// to every pinned key. Keys are lower-cased so they match layer keys.
void Pin(std::initializer_list<std::string_view> keys, std::function<void(const std::string& key)> on_change) {
  std::lock_guard lock(g_pin_mu);
  for (auto k : keys) g_pinned.insert(Lower(k));
  g_on_pin_change = std::move(on_change);
}

// Watches the directory rather than the file, so a file replaced by rename or recreated by an
// editor under a new inode is still seen. Only one watch exists at a time. After the loop ends on
// its own, g_watcher is still set, so a new Watch fails until StopWatch clears it.
Status Watch(std::function<void(const Status&)> on_reload) {
  std::string file = FilePath();
  if (file.empty()) return Fail("watch settings failed: no settings file loaded");
  std::lock_guard lock(g_watch_mu);
  if (g_watcher) return Fail("watch settings failed: already watching");
  std::string dir = std::filesystem::path(file).parent_path().string();
  if (dir.empty()) dir = ".";
  int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ifd < 0) return Failf("create settings watcher failed: {}", std::strerror(errno));
  uint32_t mask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF;
  if (inotify_add_watch(ifd, dir.c_str(), mask) < 0) {
    int err = errno;
    close(ifd);
    return Failf("watch settings directory {} failed: {}", dir, std::strerror(err));
  }
  // The stop signal: StopWatch writes to it, which makes it readable for the loop's poll.
  int sfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sfd < 0) {
    int err = errno;
    close(ifd);
    return Failf("create settings watcher failed: {}", std::strerror(err));
  }
  auto w = std::make_unique<Watcher>();
  w->inotify_fd = ifd;
  w->stop_fd = sfd;
  // Taken before the thread runs, so that a change made right after Watch
  // returns is still seen as a change.
  std::string real = RealPath(file);
  // The thread gets its own copies of the descriptors and strings. Catching the exception keeps it
  // from escaping the thread function, which would end the process through std::terminate.
  w->thread = std::thread([ifd, sfd, file, real, on_reload = std::move(on_reload)] {
    try {
      WatchLoop(ifd, sfd, file, real, on_reload);
    } catch (const std::exception& e) {
      log::Error("settings watch failed: {}", e.what());
    }
  });
  // Stored while g_watch_mu is still held, so a concurrent StopWatch sees either no watcher or one
  // whose thread is already running.
  g_watcher = std::move(w);
  return Ok();
}

// Takes the watcher out under the lock, then signals and joins without holding it. The descriptors
// are closed only after the join, so the loop never polls a closed one. If the thread has already
// ended, the write is harmless and the join returns at once.
void StopWatch() {
  std::unique_ptr<Watcher> w;
  {
    std::lock_guard lock(g_watch_mu);
    w = std::move(g_watcher);
  }
  if (!w) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = write(w->stop_fd, &one, sizeof one);
  if (w->thread.joinable()) w->thread.join();
  close(w->inotify_fd);
  close(w->stop_fd);
}

}  // namespace plomb::settings
