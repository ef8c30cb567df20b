/*
 * Holds one connection's request and response messages and carries a request through its handler
 * chain. Run calls the first handler, and each handler moves the chain on with Next, which
 * advances index_ until a handler stops calling it or stopped_ is set. Response helpers write into
 * the Response message or its file region. Recycle resets everything for the connection's next
 * request. RestartOnWorker keeps the request, rest_offset_ and body_too_large_ so the chain can
 * run again from the start. The stop source is made only when first asked for, and cancelled_
 * records a Cancel that arrives before then.
 */
#include "platform/web/context.h"

#include <strings.h>

#include "platform/web/message.h"

namespace plomb::web {

namespace {

// Wraps Beast's view without copying, so the result points into the message and holds only until
// that message is cleared or replaced.
std::string_view ToView(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view v) {
  // Keeps the text before the first ';', trims blanks and lower-cases it, so "Multipart/Form-Data;
  // boundary=x" gives "multipart/form-data".
  auto semi = v.find(';');
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out(v);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Context::Context(std::unique_ptr<Request> req, std::unique_ptr<Response> res, std::string remote)
    : req_(std::move(req)), res_(std::move(res)), remote_(std::move(remote)) {}

Context::~Context() = default;

std::string_view Context::Method() const { return ToView(req_->msg.method_string()); }

std::string_view Context::Target() const { return ToView(req_->msg.target()); }

// For the target "/a/b?x=1" this gives "/a/b"; a target without '?' is returned whole.
std::string_view Context::Path() const {
  std::string_view t = Target();
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

// Beast's find gives the first field of that name, so a repeated header yields only its first
// value, and an absent header cannot be told from an empty one.
std::string_view Context::Header(std::string_view name) const {
  auto it = req_->msg.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req_->msg.end()) return {};
  return ToView(it->value());
}

const std::string& Context::Body() const { return req_->msg.body(); }

bool Context::IsHead() const { return req_->msg.method() == http::verb::head; }

// Run sets rest_offset_. With the path "/static/css/a.css" and offset 7 this gives "/css/a.css";
// an offset past the end gives "".
std::string_view Context::RouteRest() const {
  std::string_view p = Path();
  return rest_offset_ <= p.size() ? p.substr(rest_offset_) : std::string_view{};
}

int Context::Status() const { return static_cast<int>(res_->msg.result_int()); }

void Context::SetStatus(int status) { res_->msg.result(static_cast<unsigned>(status)); }

void Context::AddHeader(std::string_view name, std::string_view value) {
  res_->msg.insert(boost::beast::string_view(name.data(), name.size()),
                   boost::beast::string_view(value.data(), value.size()));
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  res_->msg.set(boost::beast::string_view(name.data(), name.size()),
                boost::beast::string_view(value.data(), value.size()));
}

void Context::RemoveHeader(std::string_view name) {
  res_->msg.erase(boost::beast::string_view(name.data(), name.size()));
}

std::vector<std::string> Context::ResponseHeaders(std::string_view name) const {
  std::vector<std::string> out;
  auto range = res_->msg.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(ToView(it->value()));
  return out;
}

void Context::Write(std::string_view bytes) { res_->msg.body().append(bytes); }

void Context::WriteJSON(std::string_view encoded) {
  SetHeader("Content-Type", "application/json; charset=utf-8");
  Write(encoded);
}

void Context::WriteText(std::string_view text) {
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  Write(text);
}

// Closes any earlier file region and drops the written body, so the new region is the only
// content.
void Context::SendFile(FileRegion region) {
  res_->DropFile();
  res_->msg.body().clear();
  res_->file = region;
}

void Context::NotFound() {
  SetStatus(404);
  res_->DropFile();
  res_->msg.body().clear();
  WriteText("Not Found");
}

// Headers such as the request id or CORS values stay. Only the headers that describe the dropped
// content are removed.
void Context::Abort(int status) {
  res_->DropFile();
  res_->msg.body().clear();
  RemoveHeader("Content-Type");
  RemoveHeader("Content-Length");
  RemoveHeader("Content-Range");
  SetStatus(status);
  StopExecution();
}

// index_ is advanced before the call, so a Next made inside that handler reaches the one after it.
// Next returns only when the later handlers have finished, which lets a handler wrap the rest of
// the chain.
void Context::Next() {
  if (stopped_ || chain_ == nullptr) return;
  if (++index_ < chain_->size()) (*chain_)[index_](*this);
}

// Keeps a pointer to chain, so the chain must outlive the run. stopped_ is not reset here; Recycle
// and RestartOnWorker do that.
void Context::Run(const Handlers& chain, std::size_t rest_offset) {
  chain_ = &chain;
  rest_offset_ = rest_offset;
  index_ = 0;
  if (!chain.empty()) chain[0](*this);
}

// A source made after an early Cancel is stopped at once, so the token still reports that
// cancellation.
std::stop_token Context::StopToken() const {
  if (!stop_) {
    stop_.emplace();
    if (cancelled_) stop_->request_stop();
  }
  return stop_->get_token();
}

// The rerun sees the same request and route offset, and may_block_ is set because it now runs on a
// worker.
void Context::RestartOnWorker() {
  res_->Clear();
  values_.clear();
  chain_ = nullptr;
  index_ = 0;
  stopped_ = false;
  move_to_worker_ = false;
  may_block_ = true;
  cancelled_ = false;
  stop_.reset();
}

void Context::Recycle() {
  res_->Clear();
  req_->Clear();
  values_.clear();
  chain_ = nullptr;
  index_ = 0;
  rest_offset_ = 0;
  stopped_ = false;
  body_too_large_ = false;
  may_block_ = false;
  move_to_worker_ = false;
  cancelled_ = false;
  stop_.reset();
}

void Context::SetValue(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }

const std::any* Context::GetValue(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// A too-large body is refused before its type is looked at. Types that are neither forms nor in
// kOther, including a missing Content-Type, give nullopt, so ReadBody decodes them as JSON.
Result<std::optional<FormFields>> Context::ReadForm() const {
  if (body_too_large_) return Fail(Error("request body too large").WithCode(kBodyTooLargeCode));
  std::string type = MediaType(Header("Content-Type"));
  if (type == "application/x-www-form-urlencoded") return ParseURLEncodedForm(Body());
  if (type == "multipart/form-data") return ParseMultipartForm(Header("Content-Type"), Body());
  static constexpr std::string_view kOther[] = {
      "application/xml", "text/xml", "application/x-yaml", "application/yaml", "text/yaml",
      "application/x-protobuf", "application/protobuf", "application/x-msgpack", "application/msgpack"};
  for (auto other : kOther) {
    if (type == other) return Failf("unsupported content type {}: send JSON or a form", type);
  }
  // An empty body with a non-form type fails here rather than in the JSON decoder.
  if (Body().empty()) return Fail("empty body");
  return std::optional<FormFields>();
}

}  // namespace plomb::web
