#include "platform/web/app.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/web/middleware.h"
#include "platform/web/test_client.h"
#include "support/servers.h"

namespace plomb::web {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Running;
using testing::Value;
using testing::Values;
using testing::http::verb;

// Hyphenated lower-case version 4 UUID.
bool IsUuidV4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (s[i] == '-')) return false;
    if (!hyphen && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  return true;
}

Handler Text(std::string text) {
  return [text](Context& c) { c.WriteText(text); };
}

Handler Tag(std::string tag) {
  return [tag](Context& c) {
    c.AddHeader("X-Chain", tag);
    c.Next();
  };
}

TEST(WebApp, RoutesRunPartyMiddlewareInRegistrationOrder) {
  App app;
  app.Root().Use(Tag("root"));
  Party api = app.Root().Sub("/api", {Tag("api")});
  api.Post("/a", {Text("a")});
  app.Root().Use(Tag("late"));  // only for routes registered from here on
  api.Post("/b", {Tag("route"), Text("b")});
  Running run(app);
  Client c(run.port());

  auto a = c.Send(verb::post, "/api/a");
  EXPECT_EQ(a.result_int(), 200);
  EXPECT_EQ(a.body(), "a");
  EXPECT_EQ(Values(a, "X-Chain"), (std::vector<std::string>{"root", "api"}));

  auto b = c.Send(verb::post, "/api/b");
  EXPECT_EQ(b.body(), "b");
  EXPECT_EQ(Values(b, "X-Chain"), (std::vector<std::string>{"root", "late", "api", "route"}));

  auto missing = c.Send(verb::post, "/api/c");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "Not Found");
  auto wrong_method = c.Send(verb::get, "/api/a");
  EXPECT_EQ(wrong_method.result_int(), 404);
}

TEST(WebApp, HandlerThatDoesNotCallNextEndsTheChain) {
  App app;
  app.Root().Get("/x", {[](Context& c) { c.SetStatus(403); }, Text("never")});
  Running run(app);
  Client c(run.port());
  auto r = c.Get("/x");
  EXPECT_EQ(r.result_int(), 403);
  EXPECT_EQ(r.body(), "");
}

TEST(WebApp, RequestIdIsTheRequestsOwnElseANewUuid) {
  auto app = App::Default();
  app->Root().Get("/x", {Text("ok")});
  Running run(*app);
  Client c(run.port());

  auto own = c.Get("/x", {{"X-Request-Id", "abc-123"}});
  EXPECT_EQ(Values(own, "X-Request-Id"), std::vector<std::string>{"abc-123"});

  auto first = Value(c.Get("/x"), "X-Request-Id");
  auto second = Value(c.Get("/nowhere"), "X-Request-Id");
  EXPECT_TRUE(IsUuidV4(first)) << first;
  EXPECT_TRUE(IsUuidV4(second)) << second;
  EXPECT_NE(first, second);
}

TEST(WebApp, PermissiveCorsOnEveryResponse) {
  auto app = App::Default();
  app->Root().Get("/x", {Text("ok")});
  Running run(*app);
  Client c(run.port());

  struct Case {
    std::string origin, allowed;
  } cases[] = {{"", "*"}, {"http://viewer.example", "http://viewer.example"}};
  for (const auto& k : cases) {
    for (std::string target : {"/x", "/missing"}) {
      auto r = k.origin.empty() ? c.Get(target) : c.Get(target, {{"Origin", k.origin}});
      SCOPED_TRACE(target + " origin " + k.origin);
      EXPECT_EQ(Values(r, "Access-Control-Allow-Origin"), std::vector<std::string>{k.allowed});
      EXPECT_EQ(Value(r, "Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(Values(r, "Vary"), std::vector<std::string>{"Origin"});
      EXPECT_EQ(Value(r, "Referrer-Policy"), "no-referrer-when-downgrade");
      EXPECT_EQ(Value(r, "Access-Control-Expose-Headers"), "*, Authorization, X-Authorization");
      EXPECT_EQ(Value(r, "Access-Control-Allow-Methods"), "");
    }
  }
}

TEST(WebApp, OptionsIsAnswered204WithoutReachingARoute) {
  auto app = App::Default();
  std::atomic<int> reached{0};
  app->Root().Handle("OPTIONS", "/x", {[&](Context& c) {
                       ++reached;
                       c.WriteText("route");
                     }});
  Running run(*app);
  Client c(run.port());
  for (std::string target : {"/x", "/anything"}) {
    auto r = c.Send(verb::options, target, {}, {{"Origin", "http://a.example"}});
    EXPECT_EQ(r.result_int(), 204);
    EXPECT_EQ(r.body(), "");
    EXPECT_EQ(Values(r, "Content-Length"), std::vector<std::string>{}) << "RFC 9110 forbids it on 204";
    EXPECT_EQ(Values(r, "Vary"),
              (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));
    EXPECT_EQ(Value(r, "Access-Control-Allow-Origin"), "http://a.example");
    EXPECT_EQ(Value(r, "Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(Value(r, "Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(Value(r, "Access-Control-Max-Age"), "86400");
    EXPECT_FALSE(Value(r, "X-Request-Id").empty());
  }
  EXPECT_EQ(reached.load(), 0);
}

TEST(WebApp, HandlerFailureGives500AndTheConnectionServesTheNextRequest) {
  auto app = App::Default();
  app->Root().Post("/boom", {[](Context& c) {
                     c.WriteJSON("{\"half\":");
                     throw std::runtime_error("handler bug");
                   }});
  app->Root().Post("/fine", {Text("fine")});
  Running run(*app);
  Client c(run.port());
  auto bad = c.Send(verb::post, "/boom", "{}");
  EXPECT_EQ(bad.result_int(), 500);
  EXPECT_EQ(bad.body(), "");
  EXPECT_FALSE(Value(bad, "X-Request-Id").empty());
  EXPECT_EQ(Value(bad, "Access-Control-Allow-Origin"), "*");
  auto good = c.Send(verb::post, "/fine", "{}");
  EXPECT_EQ(good.result_int(), 200);
  EXPECT_EQ(good.body(), "fine");
}

struct Rec {
  std::string name;
  std::int32_t n = 7;
  std::vector<std::string> tags;
};

}  // namespace
}  // namespace plomb::web

template <>
struct plomb::json::Fields<plomb::web::Rec> {
  static constexpr auto list = std::make_tuple(plomb::json::Field("name", &plomb::web::Rec::name),
                                               plomb::json::Field("n", &plomb::web::Rec::n),
                                               plomb::json::Field("tags", &plomb::web::Rec::tags));
};

namespace plomb::web {
namespace {

TEST(WebApp, ReadBodyFollowsTheContentTypeAndTheBodyLimit) {
  ServerOptions opts;
  opts.max_body = 1024;
  App app(opts);
  app.Root().Post("/rec", {[](Context& c) {
    Rec r;
    auto st = c.ReadBody(r);
    if (!st) {
      c.SetStatus(st.error().Code() == kBodyTooLargeCode ? 413 : 400);
      c.WriteText(st.error().What());
      return;
    }
    std::string tags;
    for (const auto& t : r.tags) tags += "[" + t + "]";
    c.WriteText(r.name + "/" + std::to_string(r.n) + "/" + tags);
  }});
  Running run(app);

  const std::string multipart = "multipart/form-data; boundary=\"b-1\"";
  struct Case {
    std::string content_type, body;
    int status;
    std::string answer;
  } cases[] = {
      {"application/json", R"({"NAME":"cam","n":3})", 200, "cam/3/"},
      {"", R"({"name":"x"})", 200, "x/7/"},
      {"text/plain", R"({"n":1})", 200, "/1/"},
      {"application/json", "", 400, "empty body"},
      {"application/xml", "<a/>", 400, "unsupported content type application/xml: send JSON or a form"},
      {"application/json", std::string(1025, ' '), 413, "request body too large"},
      // Forms: field names are the keys, a repeated name a list.
      {"application/x-www-form-urlencoded", "name=x", 200, "x/7/"},
      {"application/x-www-form-urlencoded; charset=utf-8", "NAME=cam+1%2F2&n=3&tags=a&tags=b&other=", 200,
       "cam 1/2/3/[a][b]"},
      {"application/x-www-form-urlencoded", "", 200, "/7/"},
      {"application/x-www-form-urlencoded", "n=x", 400,
       R"(json: cannot unmarshal string into field "n" of type int32)"},
      {"application/x-www-form-urlencoded", "name=%zz", 400, "invalid form body: malformed escape"},
      {multipart,
       "--b-1\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\ncam\r\n"
       "--b-1\r\nContent-Disposition: form-data; name=\"tags\"\r\nContent-Type: text/plain\r\n\r\nx\r\ny\r\n"
       "--b-1\r\nContent-Disposition: form-data; name=\"n\"; filename=\"n.txt\"\r\n\r\n5\r\n"
       "--b-1\r\ncontent-disposition: form-data; name=n\r\n\r\n4\r\n"
       "--b-1--\r\n",
       200, "cam/4/[x\r\ny]"},
      {"multipart/form-data", "--b\r\n\r\n--b--", 400, "invalid multipart form: no boundary"},
      {multipart, "--b-1\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\ncam", 400,
       "invalid multipart form: unfinished part"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.content_type + " " + k.body.substr(0, 30));
    Client c(run.port());
    auto r = k.content_type.empty() ? c.Send(verb::post, "/rec", k.body)
                                    : c.Send(verb::post, "/rec", k.body, {{"Content-Type", k.content_type}});
    EXPECT_EQ(r.result_int(), k.status);
    EXPECT_EQ(r.body(), k.answer);
  }

  // A chunked body over the limit is refused the same way.
  Client c(run.port());
  c.WriteRaw("POST /rec HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "400\r\n" + std::string(1024, ' ') + "\r\n10\r\n" + std::string(16, ' ') + "\r\n0\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.result_int(), 413);
  EXPECT_FALSE(r.keep_alive());
}

TEST(WebApp, SlowHandlersDoNotWaitForEachOther) {
  App app;
  constexpr int kClients = 8;
  std::atomic<int> inside{0};
  app.Root().Post("/wait", {[&](Context& c) {
    ++inside;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (inside.load() < kClients && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    c.WriteText(std::to_string(inside.load()));
  }});
  Running run(app);
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      Client c(run.port());
      return c.Send(verb::post, "/wait", "{}").body();
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), std::to_string(kClients));
}

TEST(WebApp, PipelinedRequestsAreAnsweredInOrder) {
  App app;
  app.Root().Get("/a", {Text("A")});
  app.Root().Get("/b", {Text("B")});
  Running run(app);
  Client c(run.port());
  c.WriteRaw("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "A");
  EXPECT_EQ(c.Read().body(), "B");
}

TEST(WebApp, ClientLeavingCancelsTheRequestContext) {
  App app;
  std::promise<void> entered;
  std::promise<bool> cancelled;
  app.Root().Post("/hang", {[&](Context& c) {
    entered.set_value();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!c.Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    cancelled.set_value(c.Done());
  }});
  Running run(app);
  {
    Client c(run.port());
    c.WriteRaw("POST /hang HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  }  // the client closes its connection while the handler runs
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(WebApp, ShutdownLetsARequestInProgressFinishThenRunReturns) {
  App app;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  app.Root().Post("/slow", {[&](Context& c) {
    entered.set_value();
    released.wait();
    c.WriteText("done");
  }});
  std::promise<Status> run_result;
  std::thread server([&] { run_result.set_value(app.Run("127.0.0.1:0")); });
  auto port = app.WaitListening(10s);
  ASSERT_NE(port, 0);

  Client idle(port);  // an idle keep-alive connection is closed at once
  Client busy(port);
  busy.WriteRaw("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { return app.Shutdown(); });
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);  // still waiting for /slow
  release.set_value();
  auto r = busy.Read();
  EXPECT_EQ(r.body(), "done");
  EXPECT_FALSE(r.keep_alive());
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
  server.join();
  auto st = run_result.get_future().get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsServerClosed(st.error()));
}

TEST(WebApp, ShutdownBeforeRunMakesRunReturnAtOnce) {
  App app;
  ASSERT_TRUE(app.Shutdown().has_value());
  auto st = app.Run("127.0.0.1:0");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsServerClosed(st.error()));
}

TEST(WebApp, RunFailsWhenThePortIsTaken) {
  App first;
  Running run(first);
  App second;
  auto st = second.Run("127.0.0.1:" + std::to_string(run.port()));
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(IsServerClosed(st.error()));
  EXPECT_NE(st.error().What().find("listen tcp"), std::string::npos) << st.error().What();
  EXPECT_EQ(second.WaitListening(10ms), 0);
}

TEST(WebApp, IdleAndSlowClientsAreTimedOut) {
  ServerOptions opts;
  opts.header_timeout = 300ms;
  opts.idle_timeout = 300ms;
  App app(opts);
  app.Root().Get("/x", {Text("x")});
  Running run(app);

  struct Case {
    std::string name, sent;
  } cases[] = {
      {"never sends", ""},
      {"half a header", "GET /x HTTP/1.1\r\nHost: x\r\n"},
      {"idle after a request", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(run.port());
    auto start = std::chrono::steady_clock::now();
    if (!k.sent.empty()) c.WriteRaw(k.sent);
    if (k.name == "idle after a request") {
      EXPECT_EQ(c.Read().body(), "x");
    }
    EXPECT_TRUE(c.WaitClosed());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
  }
}

TEST(WebApp, MalformedRequestGets400) {
  App app;
  Running run(app);
  Client c(run.port());
  c.WriteRaw("GET /x HTTP/1.1\r\nHost x\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_FALSE(r.keep_alive());
}

// Whether this process holds the file at path open.
bool HoldsOpen(const std::string& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

// A client that has closed its sending side asks for a large file and, once
// the answer has begun, goes away with unread bytes: the server's next write
// of the file meets a connection the peer has reset. Ends the process with 0
// when the server then serves the next client.
[[noreturn]] void LoseAClientWhileAFileStreams() {
  bool served = false;
  {
    plomb::testing::TempDir dir;
    std::ofstream(dir.path() + "/big.ts", std::ios::binary) << std::string(16 << 20, 'x');
    std::ofstream(dir.path() + "/small.ts", std::ios::binary) << "small";
    App app;
    DirOptions files;
    files.root = dir.path();
    app.Root().HandleDir("/files", files);
    Running run(app);
    const std::string big = std::filesystem::canonical(dir.path() + "/big.ts");
    {
      Client c(run.port());
      c.WriteRaw("GET /files/big.ts HTTP/1.1\r\nHost: x\r\n\r\n");
      const int fd = c.socket().native_handle();
      ::shutdown(fd, SHUT_WR);
      pollfd p{fd, POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 10000) != 1 || ::recv(fd, &byte, 1, MSG_PEEK) != 1) std::_Exit(3);
    }  // closed with the answer unread: reset
    // The server has ended that connection once the file is closed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (HoldsOpen(big) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    if (HoldsOpen(big)) std::_Exit(4);
    Client again(run.port());
    served = again.Get("/files/small.ts").body() == "small";
  }
  std::exit(served ? 0 : 5);
}

// The process keeps the default effect of SIGPIPE, as any program that runs
// the server without choosing otherwise does.
TEST(WebApp, AClientGoneWhileAFileStreamsDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        LoseAClientWhileAFileStreams();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WebApp, NamedRoutesAreFound) {
  App app;
  app.Root().Post("/a", {Text("a")}).Name("first");
  EXPECT_NE(app.FindRoute("first"), nullptr);
  EXPECT_EQ(app.FindRoute("other"), nullptr);
}

}  // namespace
}  // namespace plomb::web
