#pragma once
// A small HTTP/1.1 application: routes in parties (path prefixes with
// middleware of their own), router-level handlers that run on every request
// before routing, static directories, and a server on a few I/O threads.
//
// Handlers of ordinary routes may block (they run on worker threads, one
// request each, in two capped lanes: routes marked Waits() in one, all else
// in the other); static directory routes run on the I/O threads and stream
// files with sendfile. An idle keep-alive connection holds no thread.
//
//   web::App app = web::App::Default();
//   app.Root().Post("/ping", {[](web::Context& c) { c.WriteText("pong"); }});
//   std::thread t([&] { app.Run("127.0.0.1:8080"); });
//   ...
//   app.Shutdown();   // stops accepting, lets requests in progress finish
//   t.join();

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/web/context.h"
#include "platform/web/static_files.h"

namespace plomb::web {

struct ServerOptions {
  std::chrono::milliseconds header_timeout{10'000};  // a request's header, once its first byte came
  std::chrono::milliseconds idle_timeout{60'000};    // a keep-alive connection between requests
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};   // without progress
  std::uint64_t max_body = 1 << 20;                  // larger bodies are not read
  int io_threads = 0;                                // 0: by the number of cores, 2 to 4
  // Threads of each of the two worker lanes: one for the handlers of routes
  // marked Waits(), one for every other handler and for file reads. Beyond
  // it a lane's tasks wait in order; one lane never waits for the other.
  int max_workers = 1024;
};

struct Route {
  std::string method;  // "GET", "POST", ...
  std::string path;
  bool prefix = false;       // matches path and everything below "path/"
  bool on_io_thread = false; // never blocks (static files)
  bool waits = false;        // may wait long on something outside the process
  Handlers handlers;         // middleware captured at registration, then the route's own
  std::string name;
  Handlers chain;            // router handlers + handlers, built when the server starts

  Route& Name(std::string n) {
    name = std::move(n);
    return *this;
  }
  // The handler may wait long on something outside the process (a stream
  // that has to start, a device): it runs in a lane of its own, so that a
  // burst of such requests at the thread cap never holds up the quick ones.
  Route& Waits() {
    waits = true;
    return *this;
  }
};

class App;

// A set of routes under a path prefix. Middleware added with Use applies to
// the routes registered after it, in this party and in the parties opened
// from it afterwards.
class Party {
 public:
  Party Sub(std::string_view relative, Handlers middleware = {}) const;
  const Party& Use(Handler h) const;
  Route& Handle(std::string_view method, std::string_view path, Handlers handlers) const;
  Route& Get(std::string_view path, Handlers handlers) const { return Handle("GET", path, std::move(handlers)); }
  Route& Post(std::string_view path, Handlers handlers) const { return Handle("POST", path, std::move(handlers)); }
  // GET and HEAD of every path below prefix, served from a directory.
  void HandleDir(std::string_view prefix, DirOptions options) const;
  const std::string& Prefix() const;

 private:
  friend class App;
  struct State;
  Party(App* app, std::shared_ptr<State> state) : app_(app), state_(std::move(state)) {}
  Handlers Collect() const;

  App* app_;
  std::shared_ptr<State> state_;
};

class App {
 public:
  explicit App(ServerOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // An application whose router handlers add the request id, recover from
  // handler failures with status 500, and add permissive CORS (answering
  // OPTIONS with 204).
  static std::unique_ptr<App> Default(ServerOptions options = {});

  // Handlers that run on every request before routing, in the order added.
  void UseRouter(Handler h);
  Party& Root() { return root_; }
  // The named route, or nullptr.
  const Route* FindRoute(std::string_view name) const;

  // Listens on "host:port" and serves until Shutdown; blocks. Returns the
  // error IsServerClosed() recognises after a Shutdown, another error when
  // it cannot listen.
  Status Run(std::string_view address);
  // Stops accepting, closes idle connections, waits (without a time limit)
  // until the requests in progress are answered, then lets Run return. A
  // request still waiting for a worker thread is answered 503 unrun.
  // Safe before, during and after Run; a Run after it returns at once.
  Status Shutdown();
  // The port Run listens on once listening (0 while not yet, or on failure);
  // waits up to timeout for Run to get there.
  std::uint16_t WaitListening(std::chrono::milliseconds timeout) const;

  struct Core;

 private:
  friend class Party;
  Route& AddRoute(Route r);

  ServerOptions options_;
  Handlers router_;
  std::deque<Route> routes_;
  Party root_;
  std::shared_ptr<Core> core_;
};

// True for the error Run returns after Shutdown.
bool IsServerClosed(const Error& e);

}  // namespace plomb::web
