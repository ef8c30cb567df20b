/*
 * Tests the API kit: the fixed text and HTTP status of each error code, the byte-exact JSON
 * envelope, and how JSONHandler, group middleware, WithCORS and per-request context values behave
 * when served. Each server test registers routes on an App, starts it with Running, sends requests
 * through a Client bound to its port, and checks status, body and headers.
 */
#include <gtest/gtest.h>

#include "platform/web/app.h"
#include "platform/web/test_client.h"
#include "toolkit/api/group.h"

namespace plomb::toolkit::api {
namespace {

using web::testing::Client;
using web::testing::Running;
using web::testing::Value;
using web::testing::Values;
using web::testing::http::verb;

// A payload with one string and one integer field, registered below with json::Fields so that
// Reply::Of can serialize it, name before id.
struct Item {
  std::string name;
  std::int64_t id = 0;
};

}  // namespace
}  // namespace plomb::toolkit::api

template <>
struct plomb::json::Fields<plomb::toolkit::api::Item> {
  static constexpr auto list = std::make_tuple(plomb::json::Field("name", &plomb::toolkit::api::Item::name),
                                               plomb::json::Field("id", &plomb::toolkit::api::Item::id));
};

namespace plomb::toolkit::api {
namespace {

TEST(ApiKit, CodesHaveFixedTextsAndStatuses) {
  struct Case {
    ErrorCode code;
    std::string text;
    int status;
  } cases[] = {
      {0, "", 500},          {1, "服务器内部错误", 500}, {2, "参数错误", 400}, {3, "缺少必要参数", 400},
      {4, "参数无效", 400}, {5, "访问令牌未找到", 500}, {6, "未授权", 401},   {7, "禁止访问", 403},
      {8, "未找到", 404},   {9, "", 500},
  };
  // Codes outside 1..8, here 0 and 9, give an empty text and status 500; the free functions and an
  // Error made by NewError must agree on both.
  for (const auto& k : cases) {
    EXPECT_EQ(MessageText(k.code), k.text) << k.code;
    EXPECT_EQ(StatusCode(k.code), k.status) << k.code;
    EXPECT_EQ(NewError(k.code).Text(), k.text) << k.code;
    EXPECT_EQ(NewError(k.code).StatusCode(), k.status) << k.code;
  }
  // With a cause, the text is the code's text, a colon and a space, then the cause, even when the
  // code's text is empty.
  EXPECT_EQ(NewError(9, plomb::Error("boom")).Text(), ": boom");
  EXPECT_EQ(NewError(kInvalidParameter, plomb::Error("EOF")).Text(), "参数无效: EOF");
}

TEST(ApiKit, EnvelopeIsByteExact) {
  struct Case {
    std::string name;
    Reply reply;
    std::string json;
  } cases[] = {
      {"nothing", Reply(), R"({"message":"success","status":0})"},
      {"result", Reply::Of(Item{"cam <1>", 42}),
       R"({"data":{"name":"cam \u003c1\u003e","id":42},"message":"success","status":0})"},
      {"null result", Reply(Data::Null()), R"({"data":null,"message":"success","status":0})"},
      {"invalid EOF", Reply(NewError(kInvalidParameter, plomb::Error("EOF"))), R"({"message":"参数无效: EOF","status":4})"},
      {"missing", Reply(NewError(kMissingParameter)), R"({"message":"缺少必要参数","status":3})"},
      {"unknown code", Reply(NewError(9, plomb::Error("x"))), R"({"message":": x","status":9})"},
  };
  for (const auto& k : cases) EXPECT_EQ(Envelope(k.reply), k.json) << k.name;
}

// Each test gets a fresh App from App::Default, which the CORS tests below contrast with a plain
// App.
class KitServer : public ::testing::Test {
 protected:
  std::unique_ptr<web::App> app_ = web::App::Default();
};

TEST_F(KitServer, JsonHandlerAnswers200AndGoesOnOnlyAfterSuccess) {
  auto after = [](web::Context& c) { c.AddHeader("X-After", "yes"); };
  // after is a second handler in the same chain; it runs only when the JSON handler's reply
  // carries no error.
  app_->Root().Post("/ok", {JSONHandler([](Context&) { return Reply::Of(Item{"a", 1}); }), after});
  app_->Root().Post("/fail", {JSONHandler([](Context&) { return Reply(NewError(kNotFound)); }), after});
  Running run(*app_);
  Client c(run.port());

  auto ok = c.Send(verb::post, "/ok", "{}");
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), R"({"data":{"name":"a","id":1},"message":"success","status":0})");
  EXPECT_EQ(Value(ok, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Value(ok, "X-After"), "yes");

  auto fail = c.Send(verb::post, "/fail", "{}");
  // An error reply still answers 200; the error shows only in the body's status field and message.
  EXPECT_EQ(fail.result_int(), 200);
  EXPECT_EQ(fail.body(), R"({"message":"未找到","status":8})");
  EXPECT_EQ(Value(fail, "X-After"), "");
}

TEST_F(KitServer, MiddlewareErrorEndsTheRequestWithItsStatusAndText) {
  int reached = 0;
  auto handler = [&](Context&) {
    ++reached;
    return Reply();
  };
  // Middleware that returns an Error stops the chain: the handler is not reached, and the answer
  // is the error's status with its text as plain text.
  NewGroup(app_->Root(), "/forbidden", {[](Context&) { return std::optional<Error>(NewError(kForbidden)); }})
      .Post("/x", handler);
  NewGroup(app_->Root(), "/token", {[](Context&) { return std::optional<Error>(NewError(kAccessTokenNotFound)); }})
      .Post("/x", handler);
  NewGroup(app_->Root(), "/open", {[](Context&) { return std::optional<Error>(); }}).Post("/x", handler);
  Running run(*app_);
  Client c(run.port());

  auto forbidden = c.Send(verb::post, "/forbidden/x", "{}");
  EXPECT_EQ(forbidden.result_int(), 403);
  EXPECT_EQ(forbidden.body(), "禁止访问");
  EXPECT_EQ(Value(forbidden, "Content-Type"), "text/plain; charset=utf-8");
  // The access-token code maps to 500, like an internal error.
  EXPECT_EQ(c.Send(verb::post, "/token/x", "{}").result_int(), 500);
  EXPECT_EQ(reached, 0);
  auto open = c.Send(verb::post, "/open/x", "{}");
  EXPECT_EQ(open.body(), R"({"message":"success","status":0})");
  EXPECT_EQ(reached, 1);
}

// Browsers refuse an answer with two Allow-Origin values, so the kit's "*"
// is only added where the framework set none.
TEST_F(KitServer, WithCorsAddsToTheFrameworksHeadersWithOneAllowOrigin) {
  app_->Root().Use(WithCORS());
  NewGroup(app_->Root(), "/g").Post("/x", [](Context&) { return Reply(); });
  Running run(*app_);
  Client c(run.port());
  struct Case {
    std::string origin, allowed;
  } cases[] = {{"http://v.example", "http://v.example"}, {"", "*"}};
  for (const auto& k : cases) {
    SCOPED_TRACE("origin " + k.origin);
    auto r = k.origin.empty() ? c.Send(verb::post, "/g/x", "{}")
                              : c.Send(verb::post, "/g/x", "{}", {{"Origin", k.origin}});
    // With an Origin header the framework's echo of it is kept; without one the kit's "*" is the
    // only value.
    EXPECT_EQ(Values(r, "Access-Control-Allow-Origin"), std::vector<std::string>{k.allowed});
    EXPECT_EQ(Value(r, "Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(Value(r, "Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(Value(r, "Access-Control-Allow-Headers"), "Token");
  }
}

TEST(ApiKitCors, WithoutTheFrameworksCorsTheKitAllowsEveryOrigin) {
  // A plain App, unlike App::Default, sets no Allow-Origin, so "*" appears even when the request
  // sends an Origin.
  web::App app;
  app.Root().Use(WithCORS());
  NewGroup(app.Root(), "/g").Post("/x", [](Context&) { return Reply(); });
  Running run(app);
  Client c(run.port());
  auto r = c.Send(verb::post, "/g/x", "{}", {{"Origin", "http://v.example"}});
  EXPECT_EQ(Values(r, "Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
  EXPECT_EQ(Value(r, "Access-Control-Allow-Methods"), "POST, OPTIONS");
}

TEST_F(KitServer, ValuesAndLogsAreSharedByTheHandlersOfOneRequest) {
  auto first = CreateMiddleware([](Context& ctx) {
    // The value and logs set here are read by the JSON handler in the same request, which appends
    // its own log after them.
    ctx.Set("user", std::string("u1"));
    ctx.AddLog({"a", "b"});
    return std::optional<Error>();
  });
  app_->Root().Post("/x", {first, JSONHandler([](Context& ctx) {
                             ctx.AddLog({"c"});
                             Item item;
                             item.name = std::any_cast<std::string>(*ctx.Get("user"));
                             for (const auto& l : ctx.GetLogs()) item.name += "," + l;
                             // A key never set reads as nullptr, giving id 1.
                             item.id = ctx.Get("never") == nullptr ? 1 : 0;
                             return Reply::Of(item);
                           })});
  Running run(*app_);
  Client c(run.port());
  EXPECT_EQ(c.Send(verb::post, "/x", "{}").body(), R"({"data":{"name":"u1,a,b,c","id":1},"message":"success","status":0})");
}

TEST(ApiKitGroup, PostNamesTheRouteOnlyWithTheFirstName) {
  web::App app;
  auto g = NewGroup(app.Root(), "/v");
  // Post returns the group, so calls chain; of several names only the first is registered for the
  // route.
  g.Post("/a", [](Context&) { return Reply(); }).Post("/b", [](Context&) { return Reply(); }, {"first", "second"});
  EXPECT_EQ(g.Party().Prefix(), "/v");
  const web::Route* named = app.FindRoute("first");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->path, "/v/b");
  EXPECT_EQ(app.FindRoute("second"), nullptr);
}

}  // namespace
}  // namespace plomb::toolkit::api
