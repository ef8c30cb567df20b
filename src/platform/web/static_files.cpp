#include "platform/web/static_files.h"

#include "platform/web/message.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace plomb::web {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ExtensionOf(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return Lower(name.substr(dot));
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The canonical path, or "" when it does not resolve.
std::string RealPath(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}

bool IsBelow(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The path the kernel gives an open file, whatever names led to it; "" when
// it gives none (no /proc, or no file of a directory tree).
std::string PathOf(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

enum class RangeResult { kNone, kOne, kUnsatisfiable };

bool ParseUint(std::string_view s, std::uint64_t& v) {
  if (s.empty() || s.size() > 19) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One range of "bytes=..."; several ranges or a malformed header are
// answered with the whole file, as a server may.
RangeResult ParseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = Trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || Lower(header.substr(0, kUnit.size())) != kUnit) return RangeResult::kNone;
  std::string_view spec = Trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return RangeResult::kNone;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  std::string_view a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last b bytes
    if (!ParseUint(b, last)) return RangeResult::kNone;
    if (last == 0 || size == 0) return RangeResult::kUnsatisfiable;
    std::uint64_t n = std::min(last, size);
    out = {size - n, n};
    return RangeResult::kOne;
  }
  if (!ParseUint(a, first)) return RangeResult::kNone;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!ParseUint(b, last) || last < first) return RangeResult::kNone;
    if (size > 0) last = std::min(last, size - 1);
  }
  if (first >= size) return RangeResult::kUnsatisfiable;
  out = {first, last - first + 1};
  return RangeResult::kOne;
}

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class FileServer {
 public:
  explicit FileServer(DirOptions o) : opts_(std::move(o)) {
    for (auto& e : opts_.extensions) e = Lower(e);
    for (auto& e : opts_.no_cache_extensions) e = Lower(e);
  }

  void Serve(Context& ctx) const {
    std::string rel = JoinBelowRoot("/", ctx.RouteRest());  // "" when refused
    if (rel.empty()) return ctx.NotFound();
    rel.erase(0, 1);  // "/a/b" -> "a/b"; "/" -> ""
    if (rel.empty()) rel.push_back('.');
    const bool may_block = ctx.MayBlock();
    if (no_openat2.load(std::memory_order_relaxed)) return ServeResolved(ctx);

    // The root is the directory its path names now, opened for this request
    // alone: a descriptor kept from one request to the next would keep
    // whatever is mounted there busy, and an operator could not unmount it.
    const Descriptor root(::open(opts_.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return OutOfDescriptors() ? Unavailable(ctx) : ctx.NotFound();
    std::string linked;  // the path of the file opened, when a link led to it
    int fd = OpenBeneath(root.get(), rel, may_block, linked);
    if (fd == kWouldBlock) return ctx.MoveToWorker();
    if (fd == kNoOpenat2) return ServeResolved(ctx);
    if (fd < 0) return OutOfDescriptors() ? Unavailable(ctx) : ctx.NotFound();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return ctx.NotFound();
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      if (opts_.index_file.empty()) return ctx.NotFound();
      if (rel == ".") rel.clear(); else rel.push_back('/');
      rel.append(opts_.index_file);
      linked.clear();
      fd = OpenBeneath(root.get(), rel, may_block, linked);
      if (fd == kWouldBlock) return ctx.MoveToWorker();
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        return ctx.NotFound();
      }
    }
    // A link is served for what it ends at: a name that would be served may
    // lead to one that never is (a segment's name to the encoder's log).
    const std::string ext = ExtensionOf(linked.empty() ? rel : linked);
    if (!S_ISREG(st.st_mode) || (!opts_.extensions.empty() && !Contains(opts_.extensions, ext))) {
      ::close(fd);
      return ctx.NotFound();
    }
    Answer(ctx, fd, st, ext);
    if (fd >= 0) ::close(fd);  // else the answer streams it
  }

 private:
  // After a failed open: the file may well exist, but the process has no
  // descriptor (or memory) for it now.
  static bool OutOfDescriptors() { return errno == EMFILE || errno == ENFILE || errno == ENOMEM; }

  // A passing shortage, not an absent file: a player must not take a 404
  // for a playlist that is there.
  static void Unavailable(Context& ctx) {
    ctx.SetStatus(503);
    ctx.SetHeader("Retry-After", "1");
    ctx.WriteText("Service Unavailable");
  }

  static constexpr int kNoOpenat2 = -2;
  static constexpr int kWouldBlock = -3;

  // Set once the kernel has shown it lacks openat2 (before 5.6), or its
  // cached-only lookup (before 5.12).
  static inline std::atomic<bool> no_openat2{false};
  static inline std::atomic<bool> no_cached_mode{false};

  // The file rel below the root; the kernel refuses any resolution that
  // leaves it (dot-dot, absolute or outward symbolic links). Unless
  // may_block, only a path whose every step is in the kernel's cache is
  // resolved; kWouldBlock when one would have to be read from the disk, or
  // a link followed. -1 when it cannot be opened, kNoOpenat2 when the kernel
  // has no openat2.
  //
  // A path without links, nearly every one, is opened once and its file is
  // the one rel names. Only a path with a link in it is opened again
  // following links, and linked is set to the path the kernel gives the
  // file it ended at: the name asked for says nothing of that file.
  static int OpenBeneath(int root_fd, const std::string& rel, bool may_block, std::string& linked) {
    int fd = Openat2(root_fd, rel, RESOLVE_NO_SYMLINKS, may_block);
    if (fd != -1 || errno != ELOOP) return fd;
    // The kernel follows no link in its cached-only lookup.
    if (!may_block && !no_cached_mode.load(std::memory_order_relaxed)) return kWouldBlock;
    fd = Openat2(root_fd, rel, RESOLVE_NO_MAGICLINKS, may_block);
    if (fd < 0) return fd;
    linked = PathOf(fd);
    if (linked.empty()) {  // what it is cannot be told, so it is not served
      ::close(fd);
      errno = ENOENT;
      return -1;
    }
    return fd;
  }

  static int Openat2(int root_fd, const std::string& rel, std::uint64_t resolve, bool may_block) {
    if (no_openat2.load(std::memory_order_relaxed)) return kNoOpenat2;
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | resolve;
    const bool cached_only = !may_block && !no_cached_mode.load(std::memory_order_relaxed);
    if (cached_only) how.resolve |= RESOLVE_CACHED;
    long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) {
      no_openat2.store(true, std::memory_order_relaxed);
      return kNoOpenat2;
    }
    if (fd < 0 && cached_only && errno == EAGAIN) return kWouldBlock;
    if (fd < 0 && cached_only && errno == EINVAL) {  // a kernel before 5.12
      no_cached_mode.store(true, std::memory_order_relaxed);
      return Openat2(root_fd, rel, resolve, may_block);
    }
    return fd < 0 ? -1 : static_cast<int>(fd);
  }

  // Reads a small file's region straight into the answer's body: one write
  // then carries header and body. On an I/O thread only what needs no disk
  // is read: what the page cache holds, or a file kept in memory; false (and
  // the body as it was) when the rest would have to wait for the disk.
  static bool ReadInline(Context& ctx, int fd, std::uint64_t offset, std::size_t length) {
    std::string& body = ctx.Res().msg.body();
    const std::size_t start = body.size();
    body.resize(start + length);
    std::size_t got = 0;
    bool nowait = !ctx.MayBlock();
    while (got < length) {
      iovec iov{body.data() + start + got, length - got};
      ssize_t n = nowait ? ::preadv2(fd, &iov, 1, static_cast<off_t>(offset + got), RWF_NOWAIT)
                         : ::preadv(fd, &iov, 1, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      // EOPNOTSUPP: the kernel cannot tell what is cached. A file system
      // that holds its files in memory has no disk to wait for; any other
      // (a network one, say) is read by a worker.
      if (n < 0 && errno == EOPNOTSUPP && nowait && HeldInMemory(fd)) {
        nowait = false;
        continue;
      }
      if (n < 0 && ((errno == EOPNOTSUPP && nowait) || errno == EAGAIN)) {
        body.resize(start);
        return false;
      }
      if (n <= 0) {
        if (nowait) {  // short: uncached, or the file shrank
          body.resize(start);
          return false;
        }
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    body.resize(start + got);
    return true;
  }

  static bool HeldInMemory(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
  }

  // The same by canonical paths, for kernels before 5.6. The path may
  // change between any look at it and the open, so what is served is judged
  // by the file opened: by the path the kernel gives it, which must lie
  // below the root and name a file of an allowed kind.
  void ServeResolved(Context& ctx) const {
    std::string root = RealPath(opts_.root);
    if (root.empty()) return ctx.NotFound();
    std::string joined = JoinBelowRoot(root, ctx.RouteRest());
    if (joined.empty()) return ctx.NotFound();
    std::string path;
    int fd = OpenBelow(root, joined, path);
    if (fd < 0) return OutOfDescriptors() ? Unavailable(ctx) : ctx.NotFound();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return ctx.NotFound();
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      if (opts_.index_file.empty()) return ctx.NotFound();
      fd = OpenBelow(root, path + "/" + opts_.index_file, path);
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        return ctx.NotFound();
      }
    }
    const std::string ext = ExtensionOf(path);
    if (!S_ISREG(st.st_mode) || (!opts_.extensions.empty() && !Contains(opts_.extensions, ext))) {
      ::close(fd);
      return ctx.NotFound();
    }
    Answer(ctx, fd, st, ext);
    if (fd >= 0) ::close(fd);
  }

  // The file at path, following links, with the path the kernel gives it
  // (opened); -1 unless that is the root or lies below it.
  static int OpenBelow(const std::string& root, const std::string& path, std::string& opened) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    opened = PathOf(fd);
    if (opened != root && !IsBelow(opened, root)) {
      ::close(fd);
      errno = ENOENT;
      return -1;
    }
    return fd;
  }

  // The answer for the open file fd. It closes nothing: fd is set to -1
  // when the answer took it over to stream it, else the caller still owns it.
  void Answer(Context& ctx, int& fd, const struct stat& st, const std::string& ext) const {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool cacheable = !Contains(opts_.no_cache_extensions, ext);
    const std::string modified = cacheable ? HttpDate(st.st_mtim.tv_sec) : std::string();

    ctx.SetHeader("Content-Type", ContentTypeOf(ext));
    ctx.SetHeader("Accept-Ranges", "bytes");
    if (cacheable) {
      ctx.SetHeader("Last-Modified", modified);
      long long since = 0;
      std::string_view ims = ctx.Header("If-Modified-Since");
      if (!ims.empty() && ParseHttpDate(ims, since) && st.st_mtim.tv_sec <= since) {
        ctx.RemoveHeader("Content-Type");
        ctx.SetStatus(304);
        return;
      }
    } else {
      ctx.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    }

    FileRegion region{fd, 0, size};
    std::string_view range = ctx.Header("Range");
    std::string_view if_range = ctx.Header("If-Range");
    bool use_range = !range.empty() && (if_range.empty() || (cacheable && Trim(if_range) == modified));
    if (use_range) {
      ByteRange r;
      switch (ParseRange(range, size, r)) {
        case RangeResult::kNone:
          break;
        case RangeResult::kUnsatisfiable:
          ctx.SetStatus(416);
          ctx.SetHeader("Content-Range", "bytes */" + std::to_string(size));
          ctx.RemoveHeader("Content-Type");
          return;
        case RangeResult::kOne:
          ctx.SetStatus(206);
          ctx.SetHeader("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                             std::to_string(r.first + r.length - 1) + "/" + std::to_string(size));
          region.offset = r.first;
          region.length = r.length;
          break;
      }
    }
    if (region.length <= kInlineLimit && !ctx.IsHead()) {
      if (!ReadInline(ctx, fd, region.offset, static_cast<std::size_t>(region.length))) ctx.MoveToWorker();
      return;
    }
    ctx.SendFile(region);
    fd = -1;
  }

  // Files up to this size are read into the answer rather than streamed.
  static constexpr std::uint64_t kInlineLimit = 64 * 1024;

  DirOptions opts_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Handler ServeDir(DirOptions options) {
  auto server = std::make_shared<const FileServer>(std::move(options));
  return [server](Context& ctx) { server->Serve(ctx); };
}

std::string_view ContentTypeOf(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},
      {".mp4", "video/mp4"},
      {".m4s", "video/iso.segment"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  std::string ext = name.find('.') == std::string_view::npos ? std::string() : ExtensionOf(name);
  if (ext.empty() && !name.empty() && name.front() == '.') ext = Lower(name);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string JoinBelowRoot(std::string_view root, std::string_view request_path) {
  std::string decoded;
  if (!PercentDecode(request_path, decoded)) return {};
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return {};
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") return {};
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(seg);
  }
  return out;
}

// Formatted by hand: gmtime_r takes the C library's time zone lock and
// strftime's names follow the locale, neither of which a header wants.
std::string HttpDate(long long unix_seconds) {
  static constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long long days = unix_seconds / 86400;
  long long secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const long long weekday = ((days % 7) + 7) % 7;
  // Civil date from days since the epoch (proleptic Gregorian calendar).
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s, %02lld %s %04lld %02lld:%02lld:%02lld GMT", kWeekdays[weekday], day,
                        kMonths[month - 1], year, secs / 3600, secs / 60 % 60, secs % 60);
  return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

bool ParseHttpDate(std::string_view text, long long& unix_seconds) {
  std::string s(Trim(text));
  static constexpr const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                             "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kFormats) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), f, &tm);
    if (end != nullptr && *end == '\0') {
      unix_seconds = static_cast<long long>(::timegm(&tm));
      return true;
    }
  }
  return false;
}

}  // namespace plomb::web
