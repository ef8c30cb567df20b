#pragma once
// A small blocking HTTP/1.1 client and a server runner for the web tests
// (also used by the tests of the layers above the framework).

#include <utility>  // before Asio headers on g++ 12

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/web/app.h"

namespace plomb::web::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Res = http::response<http::string_body>;

// Runs an App on a free loopback port on its own thread.
class Running {
 public:
  explicit Running(App& app) : app_(app) {
    thread_ = std::thread([this] { result_ = app_.Run("127.0.0.1:0"); });
    port_ = app_.WaitListening(std::chrono::seconds(10));
  }
  ~Running() { Stop(); }
  std::uint16_t port() const { return port_; }
  void Stop() {
    if (!thread_.joinable()) return;
    (void)app_.Shutdown();
    thread_.join();
  }
  const Status& result() const { return result_; }

 private:
  App& app_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  Status result_;
};

// One keep-alive connection.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }

  Res Send(http::verb method, std::string target, std::string body = {},
           std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.insert(k, v);
    if (!body.empty() || method == http::verb::post) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    http::write(socket_, req);
    return Read(method == http::verb::head);
  }

  Res Get(std::string target, std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    return Send(http::verb::get, std::move(target), {}, headers);
  }

  // Sends bytes as they stand (for requests a client library would mend).
  void WriteRaw(const std::string& bytes) { net::write(socket_, net::buffer(bytes)); }

  Res Read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head) p.skip(true);
    http::read(socket_, buffer_, p);
    return p.release();
  }

  // True when the server closes the connection (EOF) before anything else
  // arrives.
  bool WaitClosed() {
    char c;
    boost::system::error_code ec;
    socket_.read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  tcp::socket& socket() { return socket_; }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

inline std::vector<std::string> Values(const Res& r, std::string_view name) {
  std::vector<std::string> out;
  auto range = r.equal_range(beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
  return out;
}

inline std::string Value(const Res& r, std::string_view name) {
  auto v = Values(r, name);
  return v.empty() ? std::string() : v.front();
}

}  // namespace plomb::web::testing
