// One connection: reads requests one after another, runs each through its
// handler chain (on the I/O thread for static files, else on a worker
// thread) and writes the answer. Everything here runs on the connection's
// I/O thread except the handler chain on a worker.
//
// The steady state of a keep-alive connection costs no heap allocation and
// no timer operation: the request, the response and their header storage
// are the connection's own and reused, answers are written straight to the
// non-blocking socket, and one lazily re-armed timer guards every deadline.

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <memory_resource>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/log/log.h"
#include "platform/web/message.h"
#include "platform/web/server.h"

namespace plomb::web {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, net::io_context& ioc, std::shared_ptr<App::Core> core)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        work_(net::make_work_guard(ioc)),
        arena_(arena_buf_.data(), arena_buf_.size()) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  ~Session() {
    ctx_.reset();  // its headers live in the arena
    core_->Unregister(this);
  }

  void Start() {
    // Once per connection: every read and write below expects a
    // non-blocking socket.
    beast::error_code ec;
    socket_.native_non_blocking(true, ec);
    head_.reserve(512);
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->WaitRequest(true); });
  }

  void OnShutdown() {
    if (idle_) Close(false);
  }

  auto Executor() { return socket_.get_executor(); }

 private:
  // --- deadlines
  // One timer guards whatever the connection waits for. Moving a deadline
  // later only records it; the timer, when it fires early, sleeps again
  // until the recorded one. When a deadline passes, the socket is closed
  // and the pending operation ends with an error.
  void SetDeadline(std::chrono::milliseconds d) {
    deadline_ = Clock::now() + d;
    if (deadline_ < timer_at_) ArmTimer();
  }

  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

  void ArmTimer() {
    timer_at_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // re-armed or cancelled
      self->timer_at_ = Clock::time_point::max();
      self->OnTimer();
    });
  }

  void OnTimer() {
    if (closed_ || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return ArmTimer();
    ClearDeadline();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  // --- reading
  // Waits for the first byte of the next request; the connection counts as
  // idle until it comes.
  void WaitRequest(bool first) {
    if (buffer_.size() > 0) return ReadHeader();
    if (core_->closing_flag.load()) return Close(false);
    idle_ = true;
    SetDeadline(first ? core_->opts.header_timeout : core_->opts.idle_timeout);
    socket_.async_read_some(buffer_.prepare(kReadSize), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->idle_ = false;
      if (ec) return self->Close(false);
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator(&arena_)));
    parser_->header_limit(16 * 1024);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // checked once the header is known
    header_deadline_ = false;
    ParseHeader();
  }

  // Parses what the buffer holds; reads more while the header is not whole.
  void ParseHeader() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != http::error::need_more) {
        if (ec || parser_->is_header_done()) return OnHeader(ec);
        return ParseHeader();  // the parser took a part; there may be more
      }
    }
    if (!header_deadline_) {  // from the first byte, as a whole
      header_deadline_ = true;
      SetDeadline(core_->opts.header_timeout);
    }
    socket_.async_read_some(buffer_.prepare(kReadSize), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec == net::error::eof) {
        if (self->parser_->got_some()) {
          self->parser_->put_eof(ec);
          if (!ec) ec = http::error::partial_message;
        } else {
          ec = http::error::end_of_stream;
        }
        return self->OnHeader(ec);
      }
      if (ec) return self->OnHeader(ec);
      self->buffer_.commit(n);
      self->ParseHeader();
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        log::Debug("http bad request from {}: {}", remote_, ec.message());
        return AnswerBadRequest();
      }
      return Close(false);
    }
    auto& req = parser_->get();
    auto length = parser_->content_length();
    const auto max = core_->opts.max_body;
    if (length && *length > max) {
      too_large_ = true;
      close_after_ = true;
      return Dispatch();
    }
    if (parser_->is_done()) return Dispatch();
    parser_->body_limit(max);
    auto expect = req[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      SetDeadline(core_->opts.write_timeout);
      net::async_write(socket_, net::buffer(kContinue, sizeof kContinue - 1),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->Close(false);
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    SetDeadline(core_->opts.body_timeout);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) {
        self->too_large_ = true;
        self->close_after_ = true;
        return self->Dispatch();
      }
      if (ec) return self->Close(false);
      self->Dispatch();
    });
  }

  void AnswerBadRequest() {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::bad_request, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = "Bad Request";
    res->keep_alive(false);
    res->prepare_payload();
    SetDeadline(core_->opts.write_timeout);
    http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
      self->Close(true);
    });
  }

  // --- handling
  void Dispatch() {
    ClearDeadline();
    if (!ctx_) {
      ctx_ = std::make_unique<Context>(std::make_unique<Request>(FieldAllocator(&arena_)),
                                       std::make_unique<Response>(FieldAllocator(&arena_)), remote_);
    }
    ctx_->Req().msg = parser_->release();  // same arena: the fields move, not copy
    parser_.reset();
    if (too_large_) ctx_->MarkBodyTooLarge();
    Match m = core_->Find(ctx_->Method(), ctx_->Path());
    if (m.on_io_thread) {
      RunChain(m);
      if (!ctx_->WantsWorker()) return Respond();
      ctx_->RestartOnWorker();  // it would have waited for the disk
    }
    ctx_->AllowBlocking();
    ctx_->PrepareCancel();
    handler_done_ = false;
    WorkerPool& lane = m.waits ? core_->waiting : core_->quick;
    lane.Post([self = shared_from_this(), m] {
      // A request that was still waiting for a thread when the shutdown
      // began is refused unrun: the shutdown waits for what runs, and a
      // queue behind a small cap could hold it for minutes.
      const bool refused = self->core_->closing_flag.load();
      self->RunChain(refused ? Match{&self->core_->unavailable, 0, false, false} : m);
      net::post(self->socket_.get_executor(), [self] { self->OnHandled(); });
    });
    if (!close_after_) BackgroundRead();
  }

  // Runs on a worker thread or the strand; touches only ctx_.
  void RunChain(const Match& m) {
    try {
      ctx_->Run(*m.chain, m.rest_offset);
    } catch (const std::exception& e) {
      log::Error("http request {} {} failed: {}", ctx_->Method(), ctx_->Path(), e.what());
      ctx_->Abort(500);
    } catch (...) {
      log::Error("http request {} {} failed: unknown exception", ctx_->Method(), ctx_->Path());
      ctx_->Abort(500);
    }
    ctx_->Cancel();  // the request's context ends with its answer
  }

  // While a handler runs, reading on tells us when the client goes away
  // (its request is cancelled); bytes of a pipelined request are kept.
  void BackgroundRead() {
    if (buffer_.size() >= 64 * 1024) return;
    bg_reading_ = true;
    socket_.async_read_some(buffer_.prepare(kReadSize), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->bg_reading_ = false;
      if (n > 0) self->buffer_.commit(n);
      if (ec && ec != net::error::operation_aborted) {
        self->peer_gone_ = true;
        self->ctx_->Cancel();
      } else if (!ec && !self->handler_done_) {
        return self->BackgroundRead();
      }
      if (self->handler_done_) self->Respond();
    });
  }

  void OnHandled() {
    handler_done_ = true;
    if (bg_reading_) {
      beast::error_code ec;
      socket_.cancel(ec);  // Respond follows from the read's completion
      return;
    }
    Respond();
  }

  // --- writing
  void Respond() {
    auto& req = ctx_->Req().msg;
    auto& res = ctx_->Res();
    keep_alive_ = req.keep_alive() && !close_after_ && !peer_gone_ && !core_->closing_flag.load();
    res.msg.version(req.version());
    const bool head = req.method() == http::verb::head;

    if (res.file) {
      res.msg.content_length(res.file->length);
      res.msg.keep_alive(keep_alive_);
      file_body_ = !head && res.file->length > 0;
      WriteHead(res.msg);
      out_count_ = 1;
      return Send();
    }

    res.msg.keep_alive(keep_alive_);
    const unsigned status = res.msg.result_int();
    if (status == 204 || status == 304 || status / 100 == 1) {
      // No body, and no length: RFC 9110 forbids it on 204, and on 304 it
      // would have to be the full answer's.
      res.msg.body().clear();
      res.msg.erase(http::field::content_length);
      res.msg.chunked(false);
    } else {
      res.msg.prepare_payload();
    }
    if (head) res.msg.body().clear();  // Content-Length stays that of the GET
    file_body_ = false;
    WriteHead(res.msg);
    out_count_ = 1;
    if (!res.msg.body().empty()) {
      out_[1] = {res.msg.body().data(), res.msg.body().size()};
      out_count_ = 2;
    }
    Send();
  }

  // The status line and the header, as Beast's serializer writes them.
  void WriteHead(const ResponseMessage& msg) {
    head_.clear();
    const unsigned v = msg.version();
    head_.append("HTTP/");
    head_.push_back(static_cast<char>('0' + v / 10 % 10));
    head_.push_back('.');
    head_.push_back(static_cast<char>('0' + v % 10));
    head_.push_back(' ');
    char code[8];
    auto end = std::to_chars(code, code + sizeof code, msg.result_int()).ptr;
    head_.append(code, end);
    head_.push_back(' ');
    auto reason = msg.reason();
    head_.append(reason.data(), reason.size());
    head_.append("\r\n");
    for (const auto& f : msg) {
      auto name = f.name_string();
      auto value = f.value();
      head_.append(name.data(), name.size());
      head_.append(": ");
      head_.append(value.data(), value.size());
      head_.append("\r\n");
    }
    head_.append("\r\n");
    out_[0] = {head_.data(), head_.size()};
    out_at_ = 0;
  }

  // Writes out_ (header, then a small body) with as few calls as the socket
  // allows; waits for room when it is full.
  void Send() {
    const int fd = socket_.native_handle();
    for (;;) {
      msghdr mh{};
      mh.msg_iov = out_.data() + out_at_;
      mh.msg_iovlen = out_count_ - out_at_;
      // A file follows the header: let the kernel put them in one segment.
      const int more = file_body_ ? MSG_MORE : 0;
      ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL | more);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return WaitWritable(&Session::Send);
        return Close(false);
      }
      auto left = static_cast<std::size_t>(n);
      while (out_at_ < out_count_ && left >= out_[out_at_].iov_len) left -= out_[out_at_++].iov_len;
      if (out_at_ == out_count_) break;
      out_[out_at_].iov_base = static_cast<char*>(out_[out_at_].iov_base) + left;
      out_[out_at_].iov_len -= left;
    }
    ClearDeadline();
    if (file_body_) return SendFileChunk();
    AfterWrite();
  }

  // Streams the file in chunks, a few per turn so that the other
  // connections of this thread get theirs. A chunk that is not in the page
  // cache is read in on a worker thread first: sendfile would otherwise
  // wait for the disk on this I/O thread.
  void SendFileChunk() {
    auto& f = *ctx_->Res().file;
    const int sock = socket_.native_handle();
    for (int i = 0; i < 8 && f.length > 0; ++i) {
      off_t off = static_cast<off_t>(f.offset);
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(f.length, kFileChunk));
      if (!chunk_warmed_ && !InPageCache(f.fd, f.offset, want)) return WarmChunk(f.fd, f.offset, want);
      chunk_warmed_ = false;
      ssize_t n = SendFile(sock, f.fd, &off, want);
      if (n > 0) {
        f.offset += static_cast<std::uint64_t>(n);
        f.length -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitWritable(&Session::SendFileChunk);
      // The file shrank under us or the peer is gone: the promised length
      // cannot be kept, so the connection ends.
      return Close(false);
    }
    ClearDeadline();
    if (f.length == 0) return AfterWrite();
    WaitWritable(&Session::SendFileChunk);  // let the other connections of this thread have a turn
  }

  // sendfile has no MSG_NOSIGNAL: writing to a connection that the peer
  // half closed and then reset raises SIGPIPE, and a process that keeps the
  // signal's default would end. The signal is held back on this thread for
  // the call, and the one the call raised is taken off before the thread's
  // mask is restored.
  static ssize_t SendFile(int sock, int fd, off_t* offset, std::size_t length) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const ssize_t n = ::sendfile(sock, fd, offset, length);
    const int err = errno;
    if (!sigismember(&old, SIGPIPE)) {  // else it stays pending, as it would have
      // Raised also when some bytes went before the reset was met.
      sigset_t pending;
      if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        static constexpr timespec kNoWait{};
        while (::sigtimedwait(&pipe, nullptr, &kNoWait) < 0 && errno == EINTR) {
        }
      }
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    errno = err;
    return n;
  }

  // Whether the first and last byte of a region are cached; readahead
  // fills the pages between. True when the kernel cannot tell.
  static bool InPageCache(int fd, std::uint64_t offset, std::size_t length) {
    char byte;
    for (std::uint64_t at : {offset, offset + length - 1}) {
      iovec iov{&byte, 1};
      if (::preadv2(fd, &iov, 1, static_cast<off_t>(at), RWF_NOWAIT) < 0 && errno == EAGAIN) return false;
    }
    return true;
  }

  void WarmChunk(int fd, std::uint64_t offset, std::size_t length) {
    ClearDeadline();
    core_->quick.Post([self = shared_from_this(), fd, offset, length] {
      thread_local std::vector<char> scratch(kFileChunk);
      std::size_t done = 0;
      while (done < length) {
        ssize_t n = ::pread(fd, scratch.data(), length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // sendfile reports what went wrong
        done += static_cast<std::size_t>(n);
      }
      net::post(self->socket_.get_executor(), [self] {
        self->chunk_warmed_ = true;
        self->SendFileChunk();
      });
    });
  }

  // Goes on with next once the socket takes data again; the write timeout
  // counts from here, so a client that reads slowly but steadily is served.
  void WaitWritable(void (Session::*next)()) {
    SetDeadline(core_->opts.write_timeout);
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), next](beast::error_code ec) {
      if (ec) return self->Close(false);
      ((*self).*next)();
    });
  }

  void AfterWrite() {
    const bool linger = too_large_;
    too_large_ = false;
    ctx_->Recycle();
    arena_.release();  // nothing of the request is left in it
    if (!keep_alive_) return Close(linger);
    WaitRequest(false);
  }

  // linger: read and drop what the client still sends for a while, so that
  // closing with unread bytes does not reset the connection before the
  // client has read our answer.
  void Close(bool linger) {
    if (closed_) return;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (!linger || ec) return CloseNow();
    drained_ = 0;
    SetDeadline(std::chrono::seconds(2));
    Drain();
  }

  void CloseNow() {
    closed_ = true;
    beast::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();  // nothing left to guard: the timer must not keep us
  }

  void Drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (8u << 20)) return self->CloseNow();
      self->Drain();
    });
  }

  static constexpr std::size_t kReadSize = 4096;
  static constexpr std::size_t kFileChunk = 1 << 20;
  // Enough for the header fields of a usual request and its answer; more
  // comes from the heap and goes back after the request.
  static constexpr std::size_t kArenaSize = 3 * 1024;

  std::shared_ptr<App::Core> core_;
  tcp::socket socket_;
  net::steady_timer timer_;  // the deadline's
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::array<std::byte, kArenaSize> arena_buf_;
  std::pmr::monotonic_buffer_resource arena_;  // header fields of the current request and its answer
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body, FieldAllocator>> parser_;
  std::unique_ptr<Context> ctx_;  // made for the first request, then reused
  std::string head_;              // the answer's status line and header
  std::array<iovec, 2> out_{};    // what Send writes: head_, then a small body
  std::size_t out_count_ = 0;
  std::size_t out_at_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_ = Clock::time_point::max();  // when the armed timer fires
  std::size_t drained_ = 0;
  bool idle_ = false;             // waiting for a request's first byte
  bool header_deadline_ = false;  // the current header's deadline is set
  bool too_large_ = false;        // the body was refused unread
  bool close_after_ = false;      // the connection cannot carry another request
  bool peer_gone_ = false;
  bool bg_reading_ = false;
  bool handler_done_ = false;
  bool keep_alive_ = false;
  bool file_body_ = false;        // a file's bytes follow the header
  bool chunk_warmed_ = false;     // the next chunk was just read into the cache
  bool closed_ = false;
};

void StartSession(tcp::socket socket, net::io_context& ioc, const std::shared_ptr<App::Core>& core) {
  auto s = std::make_shared<Session>(std::move(socket), ioc, core);
  core->Register(s);
  s->Start();
}

void ShutdownSession(const std::shared_ptr<Session>& s) {
  net::post(s->Executor(), [s] { s->OnShutdown(); });
}

}  // namespace plomb::web
