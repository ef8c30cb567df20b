#pragma once
// The wire messages behind a Context (Beast types; only the server and the
// framework's own handlers look inside).
//
// A connection keeps one request and one response for its whole life; their
// header fields come from the connection's arena, which is emptied between
// requests, so a request costs no heap allocation for its headers.

#include <utility>  // before Asio headers on g++ 12

#include <memory_resource>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unistd.h>

#include <boost/beast/http.hpp>

#include "platform/web/context.h"

namespace plomb::web {

namespace http = boost::beast::http;

// Allocates from a memory resource (by default the heap). Unlike
// std::pmr::polymorphic_allocator it can be assigned, as Beast's fields need.
template <typename T>
struct ArenaAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;

  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(std::pmr::memory_resource* m) noexcept : mem(m) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& o) noexcept : mem(o.mem) {}

  T* allocate(std::size_t n) { return static_cast<T*>(mem->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { mem->deallocate(p, n * sizeof(T), alignof(T)); }

  template <typename U>
  bool operator==(const ArenaAllocator<U>& o) const noexcept {
    return mem == o.mem;
  }

  std::pmr::memory_resource* mem = std::pmr::new_delete_resource();
};

using FieldAllocator = ArenaAllocator<char>;
using Fields = http::basic_fields<FieldAllocator>;
using RequestMessage = http::request<http::string_body, Fields>;
using ResponseMessage = http::response<http::string_body, Fields>;

struct Request {
  explicit Request(FieldAllocator a = {})
      : msg(std::piecewise_construct, std::make_tuple(), std::make_tuple(a)) {}

  // Empties the message; its fields must be gone before the arena is.
  void Clear() {
    msg = RequestMessage(std::piecewise_construct, std::make_tuple(), std::make_tuple(msg.get_allocator()));
  }

  RequestMessage msg;
};

struct Response {
  explicit Response(FieldAllocator a = {})
      : msg(std::piecewise_construct, std::make_tuple(), std::make_tuple(a)) {
    msg.result(http::status::ok);
    msg.version(11);
  }
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response() { DropFile(); }

  void DropFile() {
    if (file && file->fd >= 0) ::close(file->fd);
    file.reset();
  }

  // Back to a fresh "200 OK" without headers; a small body's storage is
  // kept for the next answer.
  void Clear() {
    DropFile();
    std::string body = std::move(msg.body());
    if (body.capacity() > kKeptBody) body = std::string();
    body.clear();
    msg = ResponseMessage(std::piecewise_construct, std::make_tuple(std::move(body)),
                          std::make_tuple(msg.get_allocator()));
    msg.result(http::status::ok);
    msg.version(11);
  }

  ResponseMessage msg;
  std::optional<FileRegion> file;

  static constexpr std::size_t kKeptBody = 16 * 1024;
};

}  // namespace plomb::web
