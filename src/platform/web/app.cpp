#include "platform/web/app.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/log/log.h"
#include "platform/web/middleware.h"
#include "platform/web/server.h"

namespace plomb::web {

namespace {

constexpr std::string_view kServerClosed = "http: Server closed";

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!b.empty() && b.front() != '/') out.push_back('/');
  out.append(b);
  if (out.empty()) out.push_back('/');
  return out;
}

Result<tcp::endpoint> ParseAddress(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Failf("listen address {} has no port", address);
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  unsigned long p = 0;
  try {
    std::size_t used = 0;
    p = std::stoul(port, &used);
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Failf("listen address {} has an invalid port", address);
  }
  boost::system::error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (ec) return Failf("listen address {}: {}", address, ec.message());
  return tcp::endpoint(ip, static_cast<unsigned short>(p));
}

}  // namespace

bool IsServerClosed(const Error& e) { return e.Message() == kServerClosed; }

// ---------------------------------------------------------------------------
// Parties

struct Party::State {
  std::shared_ptr<State> parent;
  std::string prefix;  // full path prefix, "" for the root
  Handlers middleware;
};

Handlers Party::Collect() const {
  std::vector<const State*> line;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) line.push_back(s);
  Handlers out;
  for (auto it = line.rbegin(); it != line.rend(); ++it) {
    out.insert(out.end(), (*it)->middleware.begin(), (*it)->middleware.end());
  }
  return out;
}

Party Party::Sub(std::string_view relative, Handlers middleware) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->prefix = JoinPath(state_->prefix, relative);
  if (s->prefix == "/") s->prefix.clear();
  s->middleware = std::move(middleware);
  return Party(app_, std::move(s));
}

const Party& Party::Use(Handler h) const {
  state_->middleware.push_back(std::move(h));
  return *this;
}

const std::string& Party::Prefix() const { return state_->prefix; }

Route& Party::Handle(std::string_view method, std::string_view path, Handlers handlers) const {
  Route r;
  r.method = std::string(method);
  r.path = JoinPath(state_->prefix, path);
  r.handlers = Collect();
  r.handlers.insert(r.handlers.end(), std::make_move_iterator(handlers.begin()),
                    std::make_move_iterator(handlers.end()));
  return app_->AddRoute(std::move(r));
}

void Party::HandleDir(std::string_view prefix, DirOptions options) const {
  Handler serve = ServeDir(std::move(options));
  for (const char* method : {"GET", "HEAD"}) {
    Route r;
    r.method = method;
    r.path = JoinPath(state_->prefix, prefix);
    while (r.path.size() > 1 && r.path.back() == '/') r.path.pop_back();
    r.prefix = true;
    r.on_io_thread = true;
    r.handlers = Collect();
    r.handlers.push_back(serve);
    app_->AddRoute(std::move(r));
  }
}

// ---------------------------------------------------------------------------
// App

App::App(ServerOptions options)
    : options_(options),
      root_(this, std::make_shared<Party::State>()),
      core_(std::make_shared<Core>(options)) {}

App::~App() { Shutdown(); }

std::unique_ptr<App> App::Default(ServerOptions options) {
  auto app = std::make_unique<App>(options);
  app->UseRouter(RequestID());
  app->UseRouter(Recovery());
  app->UseRouter(PermissiveCORS());
  return app;
}

void App::UseRouter(Handler h) { router_.push_back(std::move(h)); }

Route& App::AddRoute(Route r) {
  routes_.push_back(std::move(r));
  return routes_.back();
}

const Route* App::FindRoute(std::string_view name) const {
  for (const auto& r : routes_) {
    if (!r.name.empty() && r.name == name) return &r;
  }
  return nullptr;
}

Status App::Run(std::string_view address) {
  auto core = core_;
  {
    std::lock_guard lk(core->mu);
    if (core->closing || core->running) return Fail(std::string(kServerClosed));
    core->running = true;
  }
  auto finish = [&](Status st) {
    core->waiting.Stop();
    core->quick.Stop();
    std::lock_guard lk(core->mu);
    core->running = false;
    core->listen_done = true;
    core->cv.notify_all();
    return st;
  };

  // Routing tables: router handlers first, then each route's own.
  core->exact.clear();
  core->prefixes.clear();
  for (auto& r : routes_) {
    r.chain = router_;
    r.chain.insert(r.chain.end(), r.handlers.begin(), r.handlers.end());
    if (r.prefix) {
      core->prefixes.push_back(&r);
    } else {
      core->exact.emplace(r.method + " " + r.path, &r);  // the first registration wins
    }
  }
  std::stable_sort(core->prefixes.begin(), core->prefixes.end(),
                   [](const Route* a, const Route* b) { return a->path.size() > b->path.size(); });
  core->not_found = router_;
  core->not_found.push_back([](Context& ctx) { ctx.NotFound(); });
  core->unavailable = router_;
  core->unavailable.push_back([](Context& ctx) {
    ctx.SetStatus(503);
    ctx.WriteText("Service Unavailable");
  });

  auto ep = ParseAddress(address);
  if (!ep) return finish(tl::unexpected(ep.error()));
  boost::system::error_code ec;
  core->acceptor.open(ep->protocol(), ec);
  if (!ec) core->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(*ep, ec);
  if (!ec) core->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    core->acceptor.close(ignored);
    return finish(Failf("listen tcp {}: {}", address, ec.message()));
  }
  {
    std::lock_guard lk(core->mu);
    core->port = core->acceptor.local_endpoint(ec).port();
    core->listen_done = true;
    core->cv.notify_all();
    if (core->closing) {  // Shutdown came while we were binding
      boost::system::error_code ignored;
      core->acceptor.close(ignored);
    }
  }
  for (auto& ioc : core->iocs) core->guards.push_back(net::make_work_guard(*ioc));
  core->DoAccept();

  auto run = [core](std::size_t i) {
    for (;;) {
      try {
        core->iocs[i]->run();
        return;
      } catch (const std::exception& e) {
        log::Error("http server thread: {}", e.what());
      } catch (...) {
        log::Error("http server thread: unknown exception");
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < core->iocs.size(); ++i) threads.emplace_back(run, i);
  run(0);
  for (auto& t : threads) t.join();
  return finish(Fail(std::string(kServerClosed)));
}

Status App::Shutdown() {
  auto core = core_;
  std::vector<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard lk(core->mu);
    core->closing = true;
    core->closing_flag.store(true);
    if (!core->running) return Ok();
    for (auto& [_, w] : core->sessions) sessions.push_back(w);
  }
  net::post(core->acceptor.get_executor(), [core] {
    boost::system::error_code ignored;
    core->acceptor.close(ignored);
    core->StopAccepting();  // whether an accept was pending or not
  });
  for (auto& w : sessions) {
    if (auto s = w.lock()) ShutdownSession(s);
  }
  std::unique_lock lk(core->mu);
  core->cv.wait(lk, [&] { return !core->running; });
  return Ok();
}

std::uint16_t App::WaitListening(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(core_->mu);
  core_->cv.wait_for(lk, timeout, [&] { return core_->listen_done; });
  return core_->running ? core_->port : 0;
}

// ---------------------------------------------------------------------------
// Core

Match App::Core::Find(std::string_view method, std::string_view path) const {
  thread_local std::string key;  // kept: no allocation per request
  key.clear();
  key.append(method).push_back(' ');
  key.append(path);
  if (auto it = exact.find(key); it != exact.end()) {
    return {&it->second->chain, 0, it->second->on_io_thread, it->second->waits};
  }
  for (const Route* r : prefixes) {
    if (r->method != method) continue;
    const std::string& p = r->path;
    if (path.size() >= p.size() && path.compare(0, p.size(), p) == 0 &&
        (path.size() == p.size() || path[p.size()] == '/' || p == "/")) {
      return {&r->chain, p == "/" ? 0 : p.size(), true, false};
    }
  }
  return {&not_found, 0, true, false};
}

namespace {

WorkerPool::Options LaneOptions(const ServerOptions& o, const char* lane) {
  WorkerPool::Options p;
  p.report = [lane](const std::string& what) { log::Error("http worker ({} lane) {}", lane, what); };
  p.max_threads = o.max_workers;
  return p;
}

}  // namespace

App::Core::Core(ServerOptions o) : opts(o), acceptor([&]() -> net::io_context& {
  int n = o.io_threads > 0 ? o.io_threads : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
  for (int i = 0; i < n; ++i) {
    iocs.push_back(std::make_unique<net::io_context>(1));
    // A context opens its reactor's descriptors when it first holds a
    // socket or a timer. Done here, that can never fail later inside an
    // accept completion, where it would end the accept loop for good.
    tcp::socket warm_socket(*iocs.back());
    net::steady_timer warm_timer(*iocs.back());
  }
  return *iocs[0];
}()), waiting(LaneOptions(o, "waiting")), quick(LaneOptions(o, "quick")) {}

void App::Core::DoAccept() {
  net::io_context& target = *iocs[next_ioc++ % iocs.size()];
  acceptor.async_accept(target, [self = shared_from_this(), &target](boost::system::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return self->StopAccepting();
    if (ec) return self->AcceptFailed(ec.message());
    try {
      if (self->closing_flag.load()) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        StartSession(std::move(socket), target, self);
      }
    } catch (const std::exception& e) {
      return self->AcceptFailed(e.what());
    }
    if (self->accept_failures > 0) {
      log::Info("http accept works again after {} failures", self->accept_failures);
      self->accept_failures = 0;
    }
    self->DoAccept();
  });
}

// Every accept error (out of descriptors or memory, a connection reset
// before it was taken, ...) is retried after a short pause instead of
// spinning; a burst of them is logged once, then every ten seconds.
void App::Core::AcceptFailed(const std::string& what) {
  auto now = std::chrono::steady_clock::now();
  if (accept_failures++ == 0 || now - accept_logged >= std::chrono::seconds(10)) {
    log::Warning("http accept failed: {} ({} in a row)", what, accept_failures);
    accept_logged = now;
  }
  auto t = std::make_shared<net::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
  t->async_wait([self = shared_from_this(), t](boost::system::error_code) {
    if (!self->acceptor.is_open()) return self->StopAccepting();
    self->DoAccept();
  });
}

// The contexts end once their connections have.
void App::Core::StopAccepting() { guards.clear(); }

void App::Core::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu);
  sessions.emplace(s.get(), s);
}

void App::Core::Unregister(Session* s) {
  std::lock_guard lk(mu);
  sessions.erase(s);
}

}  // namespace plomb::web
