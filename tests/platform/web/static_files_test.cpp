#include "platform/web/static_files.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/web/app.h"
#include "platform/web/test_client.h"
#include "support/servers.h"

namespace plomb::web {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::Running;
using testing::Value;
using testing::http::verb;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

DirOptions Dir(std::string root, std::vector<std::string> extensions) {
  DirOptions o;
  o.root = std::move(root);
  o.extensions = std::move(extensions);
  return o;
}

// What this process holds open (under /proc/self/fd) of dir or below it.
std::vector<std::string> OpenBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(it->path(), link_ec).string();
    if (!link_ec && (target == dir || target.rfind(dir + "/", 0) == 0)) out.push_back(target);
  }
  return out;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class StaticFiles : public ::testing::Test {
 public:
  // The fixture's trees on app: /files, /records and /site.
  void Routes(App& app) const {
    app.Root().HandleDir("/files", Dir(tmp_root_, {".m3u8", ".ts"}));
    app.Root().HandleDir("/records", Dir(base_ + "/rec", {".mp4"}));
    DirOptions site = Dir(base_ + "/site", {".html"});
    site.index_file = "index.html";
    app.Root().HandleDir("/site", site);
  }

 protected:
  void SetUp() override {
    base_ = tmp_.path();
    tmp_root_ = base_ + "/tmp";
    WriteFile(tmp_root_ + "/s1/index.m3u8", "#EXTM3U\n");
    WriteFile(tmp_root_ + "/s1/index0.ts", "segment");
    WriteFile(tmp_root_ + "/s1/ffmpeg.log", "rtsp://admin:secret@cam");
    WriteFile(tmp_root_ + "/s1/file_list.txt", "file 'index0.ts'");
    WriteFile(tmp_root_ + "/s1/a b.ts", "blank");
    WriteFile(base_ + "/outside/secret.m3u8", "secret");
    WriteFile(base_ + "/outside/secret.ts", "secret");
    fs::create_symlink(base_ + "/outside/secret.m3u8", tmp_root_ + "/escape.m3u8");
    fs::create_symlink(base_ + "/outside", tmp_root_ + "/outdir");
    fs::create_symlink("s1/index0.ts", tmp_root_ + "/inside.ts");
    fs::create_symlink(tmp_root_ + "/s1/index0.ts", tmp_root_ + "/absolute.ts");
    mp4_ = Pattern(100000);
    WriteFile(base_ + "/rec/r1/index.mp4", mp4_);
    WriteFile(base_ + "/rec/r1/record.log", "rtsp://admin:secret@cam");
    big_ = Pattern(8 << 20);
    WriteFile(base_ + "/rec/big/index.mp4", big_);
    // Links that stay inside the root, some ending at a file that is never
    // served, behind a name that would be.
    fs::create_symlink("ffmpeg.log", tmp_root_ + "/s1/alias.ts");
    fs::create_symlink("file_list.txt", tmp_root_ + "/s1/alias.m3u8");
    fs::create_symlink("alias.ts", tmp_root_ + "/s1/chain.ts");
    fs::create_symlink("index.m3u8", tmp_root_ + "/s1/again.m3u8");
    fs::create_directory_symlink("s1", tmp_root_ + "/linked");
    fs::create_directories(tmp_root_ + "/s2");
    fs::create_symlink("../linked/ffmpeg.log", tmp_root_ + "/s2/alias.ts");
    fs::create_symlink("../linked/index0.ts", tmp_root_ + "/s2/index0.ts");
    fs::create_symlink("record.log", base_ + "/rec/r1/alias.mp4");
    // A site whose folders are answered with their index page.
    WriteFile(base_ + "/site/index.html", "home");
    WriteFile(base_ + "/site/sub/index.html", "sub");
    WriteFile(base_ + "/site/notes.txt", "notes");
    fs::create_directory_symlink("sub", base_ + "/site/linked");
    fs::create_directories(base_ + "/site/trap");
    fs::create_symlink("../notes.txt", base_ + "/site/trap/index.html");

    Routes(app_);
    run_ = std::make_unique<Running>(app_);
  }

  void TearDown() override {
    run_.reset();
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  plomb::testing::TempDir tmp_;
  std::string base_, tmp_root_, mp4_, big_;
  std::vector<std::string> mounted_;
  int moved_ = 0;
  App app_;
  std::unique_ptr<Running> run_;
};

TEST_F(StaticFiles, ServesPlaylistsSegmentsAndRecordingsWithTheirTypes) {
  Client c(run_->port());
  struct Case {
    std::string target, type, body;
  } cases[] = {
      {"/files/s1/index.m3u8", "application/vnd.apple.mpegurl", "#EXTM3U\n"},
      {"/files/s1/index0.ts", "video/mp2t", "segment"},
      {"/files/s1/a%20b.ts?cache=1", "video/mp2t", "blank"},
      {"/files//s1/index0.ts", "video/mp2t", "segment"},
      {"/files/inside.ts", "video/mp2t", "segment"},
      {"/records/r1/index.mp4", "video/mp4", mp4_},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = c.Get(k.target);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(Value(r, "Content-Type"), k.type);
    EXPECT_EQ(r.body(), k.body);
  }
}

TEST_F(StaticFiles, RefusesPathsOutsideTheRootDirectoriesAndOtherFiles) {
  Client c(run_->port());
  const std::string cases[] = {
      "/files/../outside/secret.m3u8",
      "/files/%2e%2e/outside/secret.m3u8",
      "/files/s1/%2E%2E/%2e%2e/outside/secret.m3u8",
      "/files/s1/..%2f..%2foutside%2fsecret.m3u8",
      "/files/./s1/index.m3u8",
      "/files/escape.m3u8",
      "/files/outdir/secret.ts",
      "/files/absolute.ts",  // absolute links are refused even when they point inside
      "/files/s1/..%5c..%5coutside%5csecret.ts",
      "/files/s1/index.m3u8%00.ts",
      "/files/s1/%zz.ts",
      "/files",
      "/files/",
      "/files/s1",
      "/files/s1/",
      "/files/s1/ffmpeg.log",
      "/files/s1/file_list.txt",
      "/files/s1/missing.ts",
      "/filesx/s1/index.m3u8",
      "/records/r1/record.log",
      "/records/r1/",
      "/records/../tmp/s1/index.m3u8",
  };
  for (const auto& target : cases) {
    SCOPED_TRACE(target);
    auto r = c.Get(target);
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), "Not Found");
  }
}

struct LinkCase {
  std::string target;
  unsigned status;
  std::string body;
};

// What a link serves is decided by the file it ends at, under that file's
// own name: a link that stays inside the root and ends at a file of an
// allowed kind is served; one that ends at any other file is not, whatever
// its own name.
const std::vector<LinkCase>& LinkCases() {
  static const std::vector<LinkCase> cases = {
      {"/files/inside.ts", 200, "segment"},
      {"/files/s1/again.m3u8", 200, "#EXTM3U\n"},
      {"/files/linked/index0.ts", 200, "segment"},
      {"/files/s2/index0.ts", 200, "segment"},
      {"/site/", 200, "home"},
      {"/site/sub", 200, "sub"},
      {"/site/linked", 200, "sub"},
      {"/site/linked/index.html", 200, "sub"},
      {"/files/s1/alias.ts", 404, "Not Found"},
      {"/files/s1/alias.m3u8", 404, "Not Found"},
      {"/files/s1/chain.ts", 404, "Not Found"},
      {"/files/linked/alias.ts", 404, "Not Found"},
      {"/files/linked/ffmpeg.log", 404, "Not Found"},
      {"/files/s2/alias.ts", 404, "Not Found"},
      {"/records/r1/alias.mp4", 404, "Not Found"},
      {"/site/notes.txt", 404, "Not Found"},
      {"/site/trap", 404, "Not Found"},
      {"/site/trap/index.html", 404, "Not Found"},
      {"/files/escape.m3u8", 404, "Not Found"},
      {"/files/outdir/secret.ts", 404, "Not Found"},
  };
  return cases;
}

// The answers of LinkCases that differ from the expected ones, one a line.
std::string WrongLinkAnswers(Client& c) {
  std::string wrong;
  for (const auto& k : LinkCases()) {
    auto r = c.Get(k.target);
    if (r.result_int() != k.status || r.body() != k.body) {
      wrong += k.target + ": " + std::to_string(r.result_int()) + " \"" + r.body() + "\", want " +
               std::to_string(k.status) + " \"" + k.body + "\"\n";
    }
  }
  return wrong;
}

TEST_F(StaticFiles, ALinkIsJudgedByTheFileItEndsAt) {
  Client c(run_->port());
  EXPECT_EQ(WrongLinkAnswers(c), "");
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;  // no filter written for this one
#endif

// Makes the calling thread, and the threads it starts from now on, see a
// kernel before 5.6: openat2 fails with ENOSYS. Each openat they make waits
// for the returned listener to let it go on. -1 (errno set) when the kernel
// takes no such filter.
int WithoutOpenat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  if (kAuditArch == 0) {
    errno = ENOTSUP;
    return -1;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// Lets each open held by the listener go on once on_open has seen its
// path; until the listener fails.
void LetOpensGoOn(int listener, const std::function<void(std::string_view path)>& on_open) {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  std::vector<std::uint64_t> req_buf(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)) / 8 + 1);
  std::vector<std::uint64_t> resp_buf(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)) / 8 +
                                      1);
  auto* req = reinterpret_cast<seccomp_notif*>(req_buf.data());
  auto* resp = reinterpret_cast<seccomp_notif_resp*>(resp_buf.data());
  for (;;) {
    std::fill(req_buf.begin(), req_buf.end(), 0);
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    // The opener is a thread of this process, stopped in the call: its
    // path is in our own memory.
    on_open(reinterpret_cast<const char*>(req->data.args[1]));
    std::fill(resp_buf.begin(), resp_buf.end(), 0);
    resp->id = req->id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);  // ENOENT: the opener is gone
  }
}

// Whether WithoutOpenat2 works here, tried in a child process.
bool CanGoWithoutOpenat2() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(WithoutOpenat2() >= 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Run in a child process: serves the trees again from threads that have no
// openat2, and exits with 0 when the link cases are answered as with it,
// and a folder swapped for a link out of the root while a file in it is
// being opened is not served from there. Else the wrong answers go to
// standard error.
[[noreturn]] void CheckWithoutOpenat2(const StaticFiles& fixture, const std::string& base,
                                      const std::string& tmp_root) {
  WriteFile(base + "/outside/s1/index0.ts", "outside");
  std::atomic<bool> armed{false}, swapped{false};
  auto on_open = [&](std::string_view path) {
    constexpr std::string_view kSwapped = "/s1/index0.ts";
    if (path.size() < kSwapped.size() || path.substr(path.size() - kSwapped.size()) != kSwapped) return;
    if (!armed.exchange(false)) return;
    std::error_code ec;
    fs::rename(tmp_root + "/s1", tmp_root + "/s1.away", ec);
    if (!ec) fs::create_directory_symlink(base + "/outside/s1", tmp_root + "/s1", ec);
    swapped = !ec;
  };
  std::promise<int> listener;
  std::string wrong;
  std::thread server([&] {
    const int fd = WithoutOpenat2();
    listener.set_value(fd < 0 ? -errno : fd);
    if (fd < 0) return;
    App app;
    fixture.Routes(app);
    Running run(app);
    Client c(run.port());
    wrong = WrongLinkAnswers(c);
    armed = true;
    auto r = c.Get("/files/s1/index0.ts");
    if (!swapped) wrong += "the folder was not swapped while the file was opened\n";
    if (r.result_int() != 404) {
      wrong += "/files/s1/index0.ts, its folder swapped for a link out of the root: " +
               std::to_string(r.result_int()) + " \"" + r.body() + "\", want 404\n";
    }
  });
  const int fd = listener.get_future().get();
  if (fd < 0) {
    wrong = std::string("seccomp: ") + std::strerror(-fd);
  } else {
    std::thread(LetOpensGoOn, fd, on_open).detach();
  }
  server.join();
  std::error_code ec;
  fs::remove_all(base, ec);  // the fixture's TearDown does not run here
  std::cerr << wrong << std::flush;
  std::_Exit(wrong.empty() ? 0 : 1);
}

// On a kernel before 5.6 (no openat2) the same: what is served is judged by
// the file opened, not by the name looked at before it was opened.
TEST_F(StaticFiles, WithoutOpenat2ALinkIsJudgedByTheFileOpened) {
  if (!CanGoWithoutOpenat2()) GTEST_SKIP() << "no seccomp filter with a listener here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckWithoutOpenat2(*this, base_, tmp_root_), ::testing::ExitedWithCode(0), "");
}

TEST_F(StaticFiles, AnswersByteRangesOfAnMp4) {
  Client c(run_->port());
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::size_t first, length;
  } cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/100000", 0, 100},
      {"bytes=99990-", 206, "bytes 99990-99999/100000", 99990, 10},
      {"bytes=-5", 206, "bytes 99995-99999/100000", 99995, 5},
      {"bytes=99999-200000", 206, "bytes 99999-99999/100000", 99999, 1},
      {"bytes=0-1,5-6", 200, "", 0, 100000},
      {"items=0-1", 200, "", 0, 100000},
      {"bytes=100000-", 416, "bytes */100000", 0, 0},
      {"bytes=-0", 416, "bytes */100000", 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    auto r = c.Get("/records/r1/index.mp4", {{"Range", k.range}});
    EXPECT_EQ(r.result_int(), k.status);
    EXPECT_EQ(Value(r, "Content-Range"), k.content_range);
    if (k.status != 416) {
      EXPECT_EQ(r.body(), mp4_.substr(k.first, k.length));
    }
    EXPECT_EQ(Value(r, "Content-Length"), std::to_string(k.status == 416 ? 0 : k.length));
  }
}

TEST_F(StaticFiles, HeadGivesTheHeadersWithoutTheBody) {
  Client c(run_->port());
  auto r = c.Send(verb::head, "/records/r1/index.mp4");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(Value(r, "Content-Length"), "100000");
  EXPECT_EQ(Value(r, "Accept-Ranges"), "bytes");
  EXPECT_EQ(Value(r, "Content-Type"), "video/mp4");
  auto ranged = c.Send(verb::head, "/records/r1/index.mp4", {}, {{"Range", "bytes=10-19"}});
  EXPECT_EQ(ranged.result_int(), 206);
  EXPECT_EQ(Value(ranged, "Content-Length"), "10");
  // The connection is still in step: the next answer is read whole.
  EXPECT_EQ(c.Get("/files/s1/index0.ts").body(), "segment");
}

TEST_F(StaticFiles, IfModifiedSinceAnswers304ExceptForPlaylists) {
  Client c(run_->port());
  auto first = c.Get("/records/r1/index.mp4");
  std::string modified = Value(first, "Last-Modified");
  ASSERT_FALSE(modified.empty());
  auto again = c.Get("/records/r1/index.mp4", {{"If-Modified-Since", modified}});
  EXPECT_EQ(again.result_int(), 304);
  EXPECT_EQ(again.body(), "");
  // A 304's length would have to be the 200's; none is sent.
  EXPECT_EQ(testing::Values(again, "Content-Length"), std::vector<std::string>{});
  auto older = c.Get("/records/r1/index.mp4", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:01 GMT"}});
  EXPECT_EQ(older.result_int(), 200);

  auto playlist = c.Get("/files/s1/index.m3u8", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
  EXPECT_EQ(playlist.result_int(), 200);
  EXPECT_EQ(Value(playlist, "Last-Modified"), "");
  EXPECT_EQ(Value(playlist, "Cache-Control"), "no-cache, no-store, must-revalidate");
}

// A connection keeps its buffers from one request to the next; no answer
// may carry anything over from the one before. Each answer on one keep-alive connection must equal that of a
// fresh connection, while the playlist is rewritten in place, replaced,
// grows and shrinks, goes away, and its folder is swapped for a link that
// leaves the root.
TEST_F(StaticFiles, EachAnswerOnAKeepAliveConnectionIsThatOfAFreshOne) {
  const std::string playlist = tmp_root_ + "/s1/index.m3u8";
  std::string big_headers;  // more header bytes than a connection keeps at hand
  for (int i = 0; i < 40; ++i) big_headers += "X-Padding-" + std::to_string(i) + ": " + std::string(200, 'p') + "\r\n";
  const std::string pl = "/files/s1/index.m3u8", rec = "/records/r1/index.mp4";
  auto same = [] {};
  struct Step {
    std::string name;
    std::function<void()> before;
    verb method;
    std::string target, extra_headers;
    int status;
  } steps[] = {
      {"first", same, verb::get, pl, "", 200},
      {"rewritten in place, longer", [&] { WriteFile(playlist, Pattern(3000)); }, verb::get, pl, "", 200},
      {"rewritten in place, shorter", [&] { WriteFile(playlist, "#EXTM3U\n#EXT-X-ENDLIST\n"); }, verb::get, pl, "", 200},
      {"replaced by a rename",
       [&] {
         WriteFile(playlist + ".tmp", "#EXTM3U\n#EXTINF:2.0,\nindex0.ts\n");
         fs::rename(playlist + ".tmp", playlist);
       },
       verb::get, pl, "", 200},
      {"a recording above the inline size", same, verb::get, rec, "", 200},
      {"the playlist after it", same, verb::get, pl, "", 200},
      {"a request with many headers", same, verb::get, pl, big_headers, 200},
      {"a plain one after it", same, verb::get, pl, "", 200},
      {"head", same, verb::head, pl, "", 200},
      {"missing", same, verb::get, "/files/s1/missing.m3u8", "", 404},
      {"a range of the recording", same, verb::get, rec, "Range: bytes=5-15\r\n", 206},
      {"its folder replaced by a link out of the root",
       [&] {
         WriteFile(base_ + "/outside/s1/index.m3u8", "outside");
         fs::rename(tmp_root_ + "/s1", tmp_root_ + "/s1.away");
         fs::create_directory_symlink(base_ + "/outside/s1", tmp_root_ + "/s1");
       },
       verb::get, pl, "", 404},
      {"its folder back",
       [&] {
         fs::remove(tmp_root_ + "/s1");
         fs::rename(tmp_root_ + "/s1.away", tmp_root_ + "/s1");
       },
       verb::get, pl, "", 200},
      {"removed", [&] { fs::remove(playlist); }, verb::get, pl, "", 404},
      {"made again", [&] { WriteFile(playlist, "#EXTM3U\n"); }, verb::get, pl, "", 200},
  };
  Client kept(run_->port());
  auto ask = [](Client& c, const Step& k) {
    c.WriteRaw(std::string(testing::http::to_string(k.method)) + " " + k.target + " HTTP/1.1\r\nHost: x\r\n" +
               k.extra_headers + "\r\n");
    return c.Read(k.method == verb::head);
  };
  for (const auto& k : steps) {
    SCOPED_TRACE(k.name);
    k.before();
    auto on_kept = ask(kept, k);
    Client fresh(run_->port());
    auto on_fresh = ask(fresh, k);
    EXPECT_EQ(on_kept.result_int(), k.status);
    EXPECT_EQ(on_fresh.result_int(), k.status);
    EXPECT_EQ(on_kept.body(), on_fresh.body());
    std::vector<std::string> kept_fields, fresh_fields;
    for (const auto& f : on_kept) kept_fields.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    for (const auto& f : on_fresh) fresh_fields.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    EXPECT_EQ(kept_fields, fresh_fields);
  }
  // And the playlist is the file as it stands now, not as first read.
  EXPECT_EQ(kept.Get("/files/s1/index.m3u8").body(), "#EXTM3U\n");
}

TEST_F(StaticFiles, StreamsALargeFileWholeAndKeepsTheConnection) {
  Client c(run_->port());
  for (int i = 0; i < 2; ++i) {
    auto r = c.Get("/records/big/index.mp4");
    ASSERT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body().size(), big_.size());
    EXPECT_TRUE(r.body() == big_);
  }
}

// The served tree is the one at the root's path now, not the directory that
// was there when the first request came: a folder removed and made again,
// moved away and replaced, or covered by a mount.
TEST_F(StaticFiles, ARootReplacedAtItsPathIsServedFromTheNewDirectory) {
  struct Case {
    std::string name;
    std::function<bool(const std::string& root)> replace;  // false: cannot here
  } cases[] = {
      {"removed and made again",
       [](const std::string& root) {
         fs::remove_all(root);
         fs::create_directories(root);
         return true;
       }},
      {"moved away and made again",
       [this](const std::string& root) {
         fs::rename(root, base_ + "/old-" + std::to_string(::getpid()) + "-" + std::to_string(++moved_));
         fs::create_directories(root);
         return true;
       }},
      {"covered by a bind mount",
       [this](const std::string& root) {
         std::string other = base_ + "/mounted-" + std::to_string(++moved_);
         fs::create_directories(other);
         if (::mount(other.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
         mounted_.push_back(root);
         return true;
       }},
  };
  Client c(run_->port());
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string old_name = "/s1/old" + std::to_string(n) + ".ts", new_name = "/s1/new" + std::to_string(n) + ".ts";
    ++n;
    WriteFile(tmp_root_ + old_name, "old");
    ASSERT_EQ(c.Get("/files" + old_name).result_int(), 200);
    if (!k.replace(tmp_root_)) {
      std::cout << "skipped (no permission): " << k.name << "\n";
      continue;
    }
    WriteFile(tmp_root_ + new_name, "new");
    auto fresh = c.Get("/files" + new_name);
    EXPECT_EQ(fresh.result_int(), 200);
    EXPECT_EQ(fresh.body(), "new");
    EXPECT_EQ(c.Get("/files" + old_name).result_int(), 404);
  }
}

// An operator must be able to unmount what is mounted over a served tree
// while the server runs: between requests nothing of a root, or of the files
// below it, stays open. Small files, streamed files, ranges, folders and
// missing files alike.
TEST_F(StaticFiles, NothingOfATreeStaysOpenBetweenRequests) {
  Client c(run_->port());
  const std::pair<std::string, int> asked[] = {
      {"/files/s1/index.m3u8", 200}, {"/files/s1/index.m3u8", 200}, {"/files/s1/index0.ts", 200},
      {"/files/s1", 404},            {"/files/s1/missing.ts", 404}, {"/records/r1/index.mp4", 200},
      {"/records/big/index.mp4", 200}, {"/files/inside.ts", 200},   {"/files/s1/alias.ts", 404},
  };
  for (const auto& [target, status] : asked) EXPECT_EQ(c.Get(target).result_int(), status) << target;
  EXPECT_EQ(c.Get("/records/r1/index.mp4", {{"Range", "bytes=10-19"}}).result_int(), 206);
  // A streamed file is closed once its last byte has gone, which may be
  // just after the client has it.
  std::vector<std::string> left;
  EXPECT_TRUE(WaitFor(
      [&] {
        left = OpenBelow(tmp_root_);
        auto rec = OpenBelow(base_ + "/rec");
        left.insert(left.end(), rec.begin(), rec.end());
        return left.empty();
      },
      std::chrono::seconds(5)))
      << ::testing::PrintToString(left);
}

// A bind mount over the root, served from while it is there, unmounts
// between requests; the next request is served from what the path names
// then.
TEST_F(StaticFiles, ABindMountOverTheRootUnmountsBetweenRequests) {
  WriteFile(tmp_root_ + "/s1/which.m3u8", "under");
  const std::string over = base_ + "/over";
  WriteFile(over + "/s1/which.m3u8", "over");
  if (::mount(over.c_str(), tmp_root_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no permission to mount here";
  }
  mounted_.push_back(tmp_root_);
  Client c(run_->port());
  ASSERT_EQ(c.Get("/files/s1/which.m3u8").body(), "over");
  ASSERT_EQ(c.Get("/files/s1/which.m3u8").body(), "over");
  int err = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        if (::umount2(tmp_root_.c_str(), 0) == 0) return true;
        err = errno;
        return false;
      },
      std::chrono::seconds(5)))
      << "umount: " << std::strerror(err);
  EXPECT_EQ(c.Get("/files/s1/which.m3u8").body(), "under");
}

// The thread that called Run lives on after it, and holds nothing of a tree
// it served.
TEST(StaticFilesKept, NoServedFileStaysOpenOnceRunReturns) {
  plomb::testing::TempDir tmp;
  WriteFile(tmp.path() + "/s1/index.m3u8", "#EXTM3U\n");
  ServerOptions o;
  o.io_threads = 1;  // the only I/O thread is the one that calls Run
  App app(o);
  app.Root().HandleDir("/files", Dir(tmp.path(), {".m3u8"}));
  std::promise<void> ran;
  std::promise<void> checked;
  std::thread runner([&] {
    (void)app.Run("127.0.0.1:0");
    ran.set_value();
    checked.get_future().wait();  // alive while the test looks
  });
  auto port = app.WaitListening(std::chrono::seconds(10));
  ASSERT_NE(port, 0);
  {
    Client c(port);
    EXPECT_EQ(c.Get("/files/s1/index.m3u8").body(), "#EXTM3U\n");
    EXPECT_EQ(c.Get("/files/s1/index.m3u8").body(), "#EXTM3U\n");
  }
  (void)app.Shutdown();
  ran.get_future().wait();
  EXPECT_EQ(OpenBelow(tmp.path()), std::vector<std::string>{});
  checked.set_value();
  runner.join();
}

// Drops a file's pages from the page cache, so that reading it must wait
// for the disk.
void Evict(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Files that are not in the page cache are read by worker threads, never
// the I/O threads; the answers are the same.
TEST_F(StaticFiles, FilesNotInThePageCacheAreServedWhole) {
  Client c(run_->port());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "cold" : "cached");
    if (round == 0) {
      Evict(tmp_root_ + "/s1/index.m3u8");
      Evict(base_ + "/rec/r1/index.mp4");
      Evict(base_ + "/rec/big/index.mp4");
    }
    auto playlist = c.Get("/files/s1/index.m3u8");
    EXPECT_EQ(playlist.result_int(), 200);
    EXPECT_EQ(playlist.body(), "#EXTM3U\n");
    auto ranged = c.Get("/records/r1/index.mp4", {{"Range", "bytes=99990-"}});
    EXPECT_EQ(ranged.result_int(), 206);
    EXPECT_EQ(ranged.body(), mp4_.substr(99990));
    auto big = c.Get("/records/big/index.mp4");
    EXPECT_EQ(big.result_int(), 200);
    EXPECT_TRUE(big.body() == big_);
    auto head = c.Send(verb::head, "/records/big/index.mp4");
    EXPECT_EQ(Value(head, "Content-Length"), std::to_string(big_.size()));
  }
}

// Whether any page of a file is in the page cache; looking reads none in.
bool AnyPageCached(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size + page - 1) / page);
  const bool looked = ::mincore(map, size, in.data()) == 0;
  ::munmap(map, size);
  return looked && std::any_of(in.begin(), in.end(), [](unsigned char v) { return (v & 1) != 0; });
}

bool OnTmpfs(const std::string& path) {
  struct statfs s {};
  return ::statfs(path.c_str(), &s) == 0 && s.f_type == TMPFS_MAGIC;
}

// A folder on tmpfs for the test: below /dev/shm where that is one, else a
// tmpfs mounted for it; empty when neither can be had.
class MemoryFolder {
 public:
  explicit MemoryFolder(const std::string& scratch) {
    if (OnTmpfs("/dev/shm")) {
      char name[] = "/dev/shm/plomb-web-XXXXXX";
      if (::mkdtemp(name) != nullptr) path_ = name;
    } else if (fs::create_directories(scratch + "/mem") &&
               ::mount("tmpfs", (scratch + "/mem").c_str(), "tmpfs", 0, nullptr) == 0) {
      path_ = scratch + "/mem";
      mounted_ = true;
    }
  }
  ~MemoryFolder() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    else if (!path_.empty()) fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// An I/O thread reads a small file itself whenever that cannot wait for a
// disk: from the page cache, or from a file system that holds its files in
// memory (tmpfs, where the kernel will not say what is cached). Only a file
// that must come from the disk goes to a worker thread.
TEST(StaticFilesIo, ASmallFileGoesToAWorkerOnlyWhenItMustComeFromTheDisk) {
  plomb::testing::TempDir scratch;
  MemoryFolder mem(scratch.path());
  const std::string disk = scratch.path() + "/disk";
  const bool on_disk = !OnTmpfs(scratch.path());
  std::atomic<int> on_worker{0};
  App app;
  app.UseRouter([&](Context& c) {
    if (c.MayBlock()) on_worker.fetch_add(1);
    c.Next();
  });
  if (!mem.path().empty()) app.Root().HandleDir("/mem", Dir(mem.path(), {".m3u8"}));
  app.Root().HandleDir("/disk", Dir(disk, {".m3u8"}));
  Running run(app);
  Client c(run.port());

  struct Case {
    std::string name, root, file;
    bool usable;
    bool evict;
    int on_worker;
  } cases[] = {
      {"tmpfs", mem.path(), "/mem/s1/index.m3u8", !mem.path().empty(), false, 0},
      {"a disk, in the page cache", disk, "/disk/s1/warm.m3u8", on_disk, false, 0},
      {"a disk, not in the page cache", disk, "/disk/s1/cold.m3u8", on_disk, true, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (!k.usable) {
      std::cout << "skipped (no such folder here): " << k.name << "\n";
      continue;
    }
    const std::string rel = k.file.substr(k.file.find('/', 1));
    const std::string content = "#EXTM3U\n#" + k.name + "\n";
    WriteFile(k.root + rel, content);
    if (k.evict) {
      Evict(k.root + rel);
      if (AnyPageCached(k.root + rel)) {
        std::cout << "skipped (the page cache kept the file): " << k.name << "\n";
        continue;
      }
    }
    on_worker = 0;
    auto r = c.Get(k.file);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), content);
    EXPECT_EQ(on_worker.load(), k.on_worker);
  }
}

TEST(StaticFileHelpers, JoinBelowRootRefusesDotSegmentsAndBadEscapes) {
  struct Case {
    std::string path, joined;
  } cases[] = {
      {"/a/b.ts", "/r/a/b.ts"},    {"a//b.ts", "/r/a/b.ts"},      {"/%61.ts", "/r/a.ts"},
      {"/a/../b.ts", ""},          {"/a/%2e%2E/b.ts", ""},        {"/./a.ts", ""},
      {"/a%2fb.ts", "/r/a/b.ts"},  {"/a%5c..%5cb", ""},           {"/a%00b", ""},
      {"/a%2", ""},                {"", "/r"},
  };
  for (const auto& k : cases) EXPECT_EQ(JoinBelowRoot("/r", k.path), k.joined) << k.path;
}

TEST(StaticFileHelpers, HttpDatesRoundTripInAllThreeForms) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (std::string text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    long long t = 0;
    EXPECT_TRUE(ParseHttpDate(text, t)) << text;
    EXPECT_EQ(t, 784111777) << text;
  }
  long long t = 0;
  EXPECT_FALSE(ParseHttpDate("yesterday", t));
}

}  // namespace
}  // namespace plomb::web
