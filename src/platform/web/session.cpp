// One connection: reads requests one after another, runs each through its
// handler chain (on the I/O thread for static files, else on a worker
// thread) and writes the answer. Everything here runs on the connection's
// I/O thread except the handler chain on a worker.

#include <sys/sendfile.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <limits>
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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, net::io_context& ioc, std::shared_ptr<App::Core> core)
      : core_(std::move(core)),
        stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        work_(net::make_work_guard(ioc)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  ~Session() { core_->Unregister(this); }

  void Start() {
    // Once per connection: sendfile and the reads and writes below all
    // expect a non-blocking socket.
    beast::error_code ec;
    stream_.socket().native_non_blocking(true, ec);
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->WaitRequest(true); });
  }

  void OnShutdown() {
    if (idle_) Close(false);
  }

  auto Executor() { return stream_.get_executor(); }

 private:
  // Waits for the first byte of the next request; the connection counts as
  // idle until it comes.
  void WaitRequest(bool first) {
    if (buffer_.size() > 0) return ReadHeader();
    if (core_->closing_flag.load()) return Close(false);
    idle_ = true;
    stream_.expires_after(first ? core_->opts.header_timeout : core_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->idle_ = false;
      if (ec) return self->Close(false);
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // checked once the header is known
    stream_.expires_after(core_->opts.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnHeader(ec);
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
      stream_.expires_after(core_->opts.write_timeout);
      net::async_write(stream_, net::buffer(kContinue, sizeof kContinue - 1),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->Close(false);
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(core_->opts.body_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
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
    stream_.expires_after(core_->opts.write_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
      self->Close(true);
    });
  }

  void Dispatch() {
    stream_.expires_never();
    auto req = std::make_unique<Request>();
    req->msg = parser_->release();
    parser_.reset();
    ctx_ = std::make_unique<Context>(std::move(req), remote_);
    if (too_large_) ctx_->MarkBodyTooLarge();
    Match m = core_->Find(ctx_->Method(), ctx_->Path());
    if (m.on_io_thread) {
      RunChain(m);
      if (!ctx_->WantsWorker()) return Respond();
      ctx_ = ctx_->RestartOnWorker();  // it would have waited for the disk
    }
    ctx_->AllowBlocking();
    handler_done_ = false;
    core_->pool.Post([self = shared_from_this(), m] {
      self->RunChain(m);
      net::post(self->stream_.get_executor(), [self] { self->OnHandled(); });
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
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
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
      stream_.socket().cancel(ec);  // Respond follows from the read's completion
      return;
    }
    Respond();
  }

  void Respond() {
    auto& req = ctx_->Req().msg;
    auto& res = ctx_->Res();
    keep_alive_ = req.keep_alive() && !close_after_ && !peer_gone_ && !core_->closing_flag.load();
    res.msg.version(req.version());
    res.msg.keep_alive(keep_alive_);
    const bool head = req.method() == http::verb::head;

    if (res.file) {
      file_head_.emplace(std::move(res.msg.base()));
      file_head_->content_length(res.file->length);
      file_head_->keep_alive(keep_alive_);
      stream_.expires_after(core_->opts.write_timeout);
      http::async_write(stream_, *file_head_, [self = shared_from_this(), head](beast::error_code ec, std::size_t) {
        self->file_head_.reset();
        if (ec) return self->Close(false);
        auto& f = *self->ctx_->Res().file;
        if (head || f.length == 0) return self->AfterWrite({});
        self->stream_.expires_never();
        self->SendFileChunk();
      });
      return;
    }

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
    stream_.expires_after(core_->opts.write_timeout);
    http::async_write(stream_, res.msg, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->AfterWrite(ec);
    });
  }

  // Streams the file in chunks, a few per turn so that the other
  // connections of this thread get theirs. A chunk that is not in the page
  // cache is read in on a worker thread first: sendfile would otherwise
  // wait for the disk on this I/O thread.
  void SendFileChunk() {
    auto& f = *ctx_->Res().file;
    const int sock = stream_.socket().native_handle();
    for (int i = 0; i < 8 && f.length > 0; ++i) {
      off_t off = static_cast<off_t>(f.offset);
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(f.length, kFileChunk));
      if (!chunk_warmed_ && !InPageCache(f.fd, f.offset, want)) return WarmChunk(f.fd, f.offset, want);
      chunk_warmed_ = false;
      ssize_t n = ::sendfile(sock, f.fd, &off, want);
      if (n > 0) {
        f.offset += static_cast<std::uint64_t>(n);
        f.length -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitWritable();
      // The file shrank under us or the peer is gone: the promised length
      // cannot be kept, so the connection ends.
      return Close(false);
    }
    if (f.length == 0) return AfterWrite({});
    WaitWritable();  // let the other connections of this thread have a turn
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
    core_->pool.Post([self = shared_from_this(), fd, offset, length] {
      thread_local std::vector<char> scratch(kFileChunk);
      std::size_t done = 0;
      while (done < length) {
        ssize_t n = ::pread(fd, scratch.data(), length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // sendfile reports what went wrong
        done += static_cast<std::size_t>(n);
      }
      net::post(self->stream_.get_executor(), [self] {
        self->chunk_warmed_ = true;
        self->SendFileChunk();
      });
    });
  }

  void WaitWritable() {
    timer_.expires_after(core_->opts.write_timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // cancelled: the socket became writable
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      self->timer_.cancel();
      if (ec) return self->Close(false);
      self->SendFileChunk();
    });
  }

  void AfterWrite(beast::error_code ec) {
    const bool linger = too_large_;
    ctx_.reset();
    too_large_ = false;
    if (ec) return Close(false);
    if (!keep_alive_) return Close(linger);
    WaitRequest(false);
  }

  // linger: read and drop what the client still sends for a while, so that
  // closing with unread bytes does not reset the connection before the
  // client has read our answer.
  void Close(bool linger) {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!linger || ec) {
      stream_.close();
      return;
    }
    drained_ = 0;
    stream_.expires_after(std::chrono::seconds(2));
    Drain();
  }

  void Drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (8u << 20)) {
        self->stream_.close();
        return;
      }
      self->Drain();
    });
  }

  std::shared_ptr<App::Core> core_;
  beast::tcp_stream stream_;
  net::steady_timer timer_;  // write progress while streaming a file
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<Context> ctx_;
  std::optional<http::response<http::empty_body>> file_head_;
  std::size_t drained_ = 0;
  bool idle_ = false;          // waiting for a request's first byte
  bool too_large_ = false;     // the body was refused unread
  bool close_after_ = false;   // the connection cannot carry another request
  bool peer_gone_ = false;
  bool bg_reading_ = false;
  bool handler_done_ = false;
  bool keep_alive_ = false;
  bool chunk_warmed_ = false;  // the next chunk was just read into the cache

  static constexpr std::size_t kFileChunk = 1 << 20;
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
