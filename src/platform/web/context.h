#pragma once
// The per-request context of the web framework: the request, the response
// being built, the handler chain with Next(), a value store that every
// handler of the request shares, JSON body reading, and the request's
// cancellation (its stop token ends when the client goes away or the request
// has been answered).

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/web/form.h"

namespace plomb::web {

class Context;
using Handler = std::function<void(Context&)>;
using Handlers = std::vector<Handler>;

// Error code (plomb::Error::Code) of a body refused for its size.
inline constexpr int kBodyTooLargeCode = 413;

// A region of an open file that the server streams after the headers.
struct FileRegion {
  int fd = -1;           // owned: closed by the server
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Request;   // defined by the server
struct Response;  // defined by the server

class Context {
 public:
  // A connection's context: the server fills req for each request and
  // calls Recycle between them.
  Context(std::unique_ptr<Request> req, std::unique_ptr<Response> res, std::string remote);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- request
  std::string_view Method() const;
  // The request target up to "?" (not decoded).
  std::string_view Path() const;
  std::string_view Target() const;
  // The first value of a request header, "" when absent.
  std::string_view Header(std::string_view name) const;
  const std::string& Body() const;
  const std::string& RemoteAddress() const { return remote_; }
  bool IsHead() const;
  // For a route registered on a path prefix: the part of Path() after it.
  std::string_view RouteRest() const;

  // --- response
  int Status() const;
  void SetStatus(int status);
  // Adds a value to the header; values already there stay.
  void AddHeader(std::string_view name, std::string_view value);
  // Replaces every value of the header.
  void SetHeader(std::string_view name, std::string_view value);
  void RemoveHeader(std::string_view name);
  // Every value of a response header, in the order added.
  std::vector<std::string> ResponseHeaders(std::string_view name) const;
  // Appends to the response body.
  void Write(std::string_view bytes);
  // Sets the content type to JSON and appends an already encoded document.
  void WriteJSON(std::string_view encoded);
  // Sets the content type to plain text and appends the text.
  void WriteText(std::string_view text);
  // Answers with a file region streamed from disk after the headers; the
  // content length is the region's. Takes ownership of region.fd.
  void SendFile(FileRegion region);
  // Status 404 with the text "Not Found".
  void NotFound();
  // Drops what the response holds except its headers and answers status;
  // used when a handler failed half way.
  void Abort(int status);

  // --- handler chain
  // Runs the next handler of the chain unless the execution was stopped.
  void Next();
  void StopExecution() { stopped_ = true; }
  bool IsStopped() const { return stopped_; }

  // --- values shared by the handlers of this request
  void SetValue(std::string key, std::any value);
  // nullptr when the name was never set.
  const std::any* GetValue(std::string_view key) const;

  // --- body reading
  // Decodes the body into the record out, by the content type: a form
  // (urlencoded or multipart) field by field, its names as the record's
  // keys and a repeated name as a list (json::DecodeForm); JSON unless the
  // content type names another format, which is refused.
  template <typename T>
  plomb::Status ReadBody(T& out) {
    auto form = ReadForm();
    if (!form) return Fail(form.error());
    if (*form) return json::DecodeForm(**form, out);
    return json::Decode(Body(), out);
  }

  // --- where the handler runs
  // False on an I/O thread, where a handler must not wait for the disk or
  // anything else; true on a worker thread.
  bool MayBlock() const { return may_block_; }
  // From a handler on an I/O thread that finds it would have to wait: the
  // chain stops here and the server runs it again from the start, with a
  // fresh response, on a worker thread.
  void MoveToWorker() {
    move_to_worker_ = true;
    StopExecution();
  }

  // --- cancellation
  std::stop_token StopToken() const;
  bool Done() const { return stop_ ? stop_->stop_requested() : cancelled_; }
  void Cancel() {
    if (stop_) stop_->request_stop(); else cancelled_ = true;
  }

  // --- used by the server
  void Run(const Handlers& chain, std::size_t rest_offset);
  void MarkBodyTooLarge() { body_too_large_ = true; }
  void AllowBlocking() { may_block_ = true; }
  bool WantsWorker() const { return move_to_worker_; }
  // Makes the cancellation state now, before the chain runs on a worker
  // while this thread may cancel it.
  void PrepareCancel() const { (void)StopToken(); }
  // The same request again with a fresh response, to run on a worker thread.
  void RestartOnWorker();
  // Ready for the connection's next request: request and response empty,
  // values, chain and cancellation reset.
  void Recycle();
  Request& Req() { return *req_; }
  Response& Res() { return *res_; }

 private:
  // The fields of a form body; nullopt for a JSON body; an error for a
  // body that cannot be read.
  Result<std::optional<FormFields>> ReadForm() const;

  std::unique_ptr<Request> req_;
  std::unique_ptr<Response> res_;
  std::string remote_;
  const Handlers* chain_ = nullptr;
  std::size_t index_ = 0;
  std::size_t rest_offset_ = 0;
  bool stopped_ = false;
  bool body_too_large_ = false;
  bool may_block_ = false;
  bool move_to_worker_ = false;
  bool cancelled_ = false;  // Cancel came before anyone asked for the token
  std::map<std::string, std::any, std::less<>> values_;
  // Made when first asked for: most requests never need one. Only the
  // thread that runs the handlers may make it, and a chain that runs on a
  // worker gets it before it leaves the I/O thread (PrepareCancel).
  mutable std::optional<std::stop_source> stop_;
};

}  // namespace plomb::web
