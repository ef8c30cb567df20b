#include "service/api/api_router.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/settings/settings.h"
#include "platform/web/test_client.h"
#include "support/servers.h"

namespace plomb::service::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using web::testing::Client;
using web::testing::Value;
using web::testing::Values;
using web::testing::http::verb;

// The service layer as the routes see it, scripted per test.
class FakeCommands : public VideoCommands {
 public:
  Result<protocol::PullVideoResp> PullVideo(toolkit::api::Context& ctx, const protocol::PullVideoReq& req) override {
    std::lock_guard lk(mu);
    pulls.push_back(req.SourceURL);
    if (on_pull) return on_pull(ctx);
    return pull;
  }
  Status HealthCheck(toolkit::api::Context&, const protocol::HealthCheckReq& req) override {
    std::lock_guard lk(mu);
    health.push_back(req.ClientIds);
    return health_result;
  }
  Result<model::Video> RecordVideo(toolkit::api::Context&, const protocol::RecordVideoReq& req) override {
    std::lock_guard lk(mu);
    record_seconds.push_back(req.Seconds);
    return record;
  }
  Result<protocol::ArchiveVideoResp> ArchiveVideo(toolkit::api::Context&, const protocol::ArchiveVideoReq& req) override {
    std::lock_guard lk(mu);
    archives.push_back(req);
    return archive;
  }
  Result<std::optional<model::Video>> GetVideo(toolkit::api::Context&, const protocol::GetVideoReq& req) override {
    std::lock_guard lk(mu);
    gets.push_back(req.Id);
    if (req.Id == 5) return std::optional<model::Video>();
    return get;
  }

  std::mutex mu;
  std::function<Result<protocol::PullVideoResp>(toolkit::api::Context&)> on_pull;
  Result<protocol::PullVideoResp> pull;
  Status health_result;
  Result<model::Video> record;
  Result<protocol::ArchiveVideoResp> archive;
  Result<std::optional<model::Video>> get;

  std::vector<std::string> pulls;
  std::vector<std::optional<std::vector<std::string>>> health;
  std::vector<int32_t> record_seconds;
  std::vector<protocol::ArchiveVideoReq> archives;
  std::vector<int64_t> gets;
};

void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

model::Video Clip() {
  model::Video v;
  v.ID = 9;
  v.IndexPath = "/c1/index.m3u8";
  v.RecordPath = "/c1/index.mp4";
  v.State = 2;
  v.Uid = "c1";
  v.StartedAt = 1700000000;
  v.EndedAt = 1700000300;
  return v;
}

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::ResetForTest();
    settings::Set("tmp_path", tmp_.path() + "/tmp");
    settings::Set("record_path", tmp_.path() + "/rec");
    WriteFile(tmp_.path() + "/tmp/u1/index.m3u8", "#EXTM3U\n");
    WriteFile(tmp_.path() + "/tmp/u1/index0.ts", "segment");
    WriteFile(tmp_.path() + "/tmp/u1/ffmpeg.log", "rtsp://admin:secret@cam");
    WriteFile(tmp_.path() + "/tmp/u1/file_list.txt", "file 'index0.ts'");
    mp4_ = std::string(5000, 'm');
    for (std::size_t i = 0; i < mp4_.size(); ++i) mp4_[i] = static_cast<char>('a' + i % 26);
    WriteFile(tmp_.path() + "/rec/r1/index.mp4", mp4_);
    WriteFile(tmp_.path() + "/rec/r1/record.log", "rtsp://admin:secret@cam");
    WriteFile(tmp_.path() + "/html/index.html", "<html></html>");

    fake_->pull = protocol::PullVideoResp{"c0ffee", std::vector<std::string>{"http://10.0.0.7:19090/files/u1/index.m3u8"},
                                          "/files/u1/index.m3u8"};
    fake_->record = Clip();
    fake_->archive = protocol::ArchiveVideoResp{12};
    fake_->get = std::optional<model::Video>(Clip());
  }

  void TearDown() override {
    StopServer();
    settings::ResetForTest();
  }

  void StartServer(bool debug) {
    settings::Set("debug", debug ? "true" : "false");
    ApiRouterOptions opts;
    opts.address = "127.0.0.1:0";
    opts.static_dir = tmp_.path() + "/html";
    router_ = std::make_unique<ApiRouter>(fake_, opts);
    ASSERT_TRUE(router_->Init().has_value());
    server_ = std::thread([this] { start_result_ = router_->Start(); });
    port_ = router_->App().WaitListening(10s);
    ASSERT_NE(port_, 0);
  }

  void StopServer() {
    if (!server_.joinable()) return;
    EXPECT_TRUE(router_->Stop().has_value());
    server_.join();
    EXPECT_TRUE(start_result_.has_value());
  }

  plomb::testing::TempDir tmp_;
  std::string mp4_;
  std::shared_ptr<FakeCommands> fake_ = std::make_shared<FakeCommands>();
  std::unique_ptr<ApiRouter> router_;
  std::thread server_;
  Status start_result_;
  std::uint16_t port_ = 0;
};

// The envelope of a body the decoder refuses, with the decoder's own text.
std::string InvalidEnvelope(std::string_view body) {
  protocol::PullVideoReq r;
  auto st = json::Decode(body, r);
  std::string cause = st ? std::string("decoded") : st.error().What();
  return R"({"message":)" + json::Quote("参数无效: " + cause) + R"(,"status":4})";
}

TEST_F(Router, JsonRoutesAnswerWithTheEnvelope) {
  fake_->get = std::optional<model::Video>(Clip());
  StartServer(true);
  const std::string clip = json::Encode(Clip());
  struct Case {
    std::string route, body, envelope;
  } cases[] = {
      {"/videos/pull", R"({"source_url":"rtsp://cam/1"})",
       R"({"data":{"client_id":"c0ffee","urls":["http://10.0.0.7:19090/files/u1/index.m3u8"],)"
       R"("url":"/files/u1/index.m3u8"},"message":"success","status":0})"},
      {"/videos/pull", R"({"source_url":1})", InvalidEnvelope(R"({"source_url":1})")},
      {"/videos/pull", "{", InvalidEnvelope("{")},
      {"/videos/pull", "", R"({"message":"参数无效: empty body","status":4})"},
      {"/videos/health", "{}", R"({"message":"success","status":0})"},
      {"/videos/health", R"({"client_ids":"x"})", ""},
      {"/videos/record", R"({"source_url":"rtsp://cam/1"})",
       R"({"data":)" + clip + R"(,"message":"success","status":0})"},
      {"/videos/archive", R"({"source_url":"rtsp://cam/1","started_at":1,"ended_at":2})",
       R"({"data":{"id":12},"message":"success","status":0})"},
      {"/videos/get", R"({"id":3})", R"({"data":)" + clip + R"(,"message":"success","status":0})"},
      {"/videos/get", R"({"id":5})", R"({"data":null,"message":"success","status":0})"},
      {"/videos/get", R"({})", R"({"message":"缺少必要参数","status":3})"},
      {"/videos/get", R"({"id":0})", R"({"message":"缺少必要参数","status":3})"},
      {"/videos/get", R"({"id":"3"})", ""},
  };
  Client c(port_);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.route + " " + k.body);
    auto r = c.Send(verb::post, k.route, k.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(Value(r, "Content-Type"), "application/json; charset=utf-8");
    if (k.envelope.empty()) {
      EXPECT_EQ(r.body().rfind(R"({"message":"参数无效: )", 0), 0u) << r.body();
      EXPECT_TRUE(r.body().ends_with(R"(","status":4})")) << r.body();
    } else {
      EXPECT_EQ(r.body(), k.envelope);
    }
  }
  EXPECT_EQ(clip.substr(0, 40), R"({"id":9,"source_url":"","index_path":"/c)");
  EXPECT_EQ(fake_->pulls, std::vector<std::string>{"rtsp://cam/1"});
  ASSERT_EQ(fake_->archives.size(), 1u);
  EXPECT_EQ(fake_->archives[0].StartedAt, 1);
  EXPECT_EQ(fake_->archives[0].EndedAt, 2);
  EXPECT_EQ(fake_->gets, (std::vector<int64_t>{3, 5}));
}

TEST_F(Router, ServiceLayerFailuresAreInternalErrorsWithTheirText) {
  fake_->pull = Fail("get desktop stream failed: check rtmp desktop stream: DEV1 timeout");
  fake_->health_result = Fail("[health check: a failed: not found]");
  fake_->record = Fail("clip failed");
  fake_->archive = Fail("insert failed");
  fake_->get = Fail("query failed");
  StartServer(true);
  struct Case {
    std::string route, body, message;
  } cases[] = {
      {"/videos/pull", "{}", "get desktop stream failed: check rtmp desktop stream: DEV1 timeout"},
      {"/videos/health", R"({"client_ids":["a"]})", "[health check: a failed: not found]"},
      {"/videos/record", "{}", "clip failed"},
      {"/videos/archive", "{}", "insert failed"},
      {"/videos/get", R"({"id":1})", "query failed"},
  };
  Client c(port_);
  for (const auto& k : cases) {
    auto r = c.Send(verb::post, k.route, k.body);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), R"({"message":"服务器内部错误: )" + k.message + R"(","status":1})") << k.route;
  }
}

TEST_F(Router, RecordSecondsDefaultTo300AndABodyOverridesThemWithZero) {
  StartServer(true);
  Client c(port_);
  c.Send(verb::post, "/videos/record", R"({"source_url":"rtsp://cam/1"})");
  c.Send(verb::post, "/videos/record", R"({"source_url":"rtsp://cam/1","seconds":0})");
  c.Send(verb::post, "/videos/record", R"({"SECONDS":42})");
  EXPECT_EQ(fake_->record_seconds, (std::vector<int32_t>{300, 0, 42}));
}

TEST_F(Router, HealthCheckPassesTheClientIds) {
  StartServer(true);
  Client c(port_);
  c.Send(verb::post, "/videos/health", R"({})");
  c.Send(verb::post, "/videos/health", R"({"client_ids":["a","b"]})");
  ASSERT_EQ(fake_->health.size(), 2u);
  EXPECT_FALSE(fake_->health[0].has_value());
  EXPECT_EQ(fake_->health[1], (std::vector<std::string>{"a", "b"}));
}

TEST_F(Router, FormBodiesAreReadByFieldNameWithRepeatedNamesAsLists) {
  StartServer(true);
  Client c(port_);
  const std::pair<std::string, std::string> urlencoded{"Content-Type", "application/x-www-form-urlencoded"};
  auto health = c.Send(verb::post, "/videos/health", "client_ids=a&client_ids=b", {urlencoded});
  EXPECT_EQ(health.body(), R"({"message":"success","status":0})");
  c.Send(verb::post, "/videos/record", "source_url=rtsp%3A%2F%2Fcam%2F1&seconds=0", {urlencoded});
  c.Send(verb::post, "/videos/record", "--x\r\nContent-Disposition: form-data; name=\"seconds\"\r\n\r\n42\r\n--x--\r\n",
         {{"Content-Type", "multipart/form-data; boundary=x"}});
  ASSERT_EQ(fake_->health.size(), 1u);
  EXPECT_EQ(fake_->health[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fake_->record_seconds, (std::vector<int32_t>{0, 42}));

  auto bad = c.Send(verb::post, "/videos/record", "seconds=many", {urlencoded});
  EXPECT_EQ(bad.body(), R"({"message":"参数无效: json: cannot unmarshal string into field \"seconds\" of type int32","status":4})");
}

TEST_F(Router, BodyOverOneMebibyteIsAParameterError) {
  StartServer(true);
  Client c(port_);
  std::string big = R"({"source_url":")" + std::string(1 << 20, 'a') + R"("})";
  auto r = c.Send(verb::post, "/videos/pull", big);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), R"({"message":"参数错误: request body too large","status":2})");
  EXPECT_TRUE(fake_->pulls.empty());
}

TEST_F(Router, JsonRoutesCarryOneAllowOriginAndTheKitsCorsAndFilesOnlyTheFrameworks) {
  StartServer(true);
  Client c(port_);
  auto route = c.Send(verb::post, "/videos/pull", "{}", {{"Origin", "http://viewer.example"}});
  // One value: browsers refuse an answer that allows two origins.
  EXPECT_EQ(Values(route, "Access-Control-Allow-Origin"), std::vector<std::string>{"http://viewer.example"});
  EXPECT_EQ(Value(route, "Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(Value(route, "Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(Value(route, "Access-Control-Allow-Headers"), "Token");
  EXPECT_EQ(Value(route, "Vary"), "Origin");
  EXPECT_FALSE(Value(route, "X-Request-Id").empty());

  for (std::string file : {"/files/u1/index.m3u8", "/records/r1/index.mp4", "/static/index.html"}) {
    SCOPED_TRACE(file);
    auto r = c.Get(file, {{"Origin", "http://viewer.example"}});
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(Values(r, "Access-Control-Allow-Origin"), std::vector<std::string>{"http://viewer.example"});
    EXPECT_EQ(Value(r, "Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(Value(r, "Access-Control-Allow-Methods"), "");
    EXPECT_EQ(Value(r, "Access-Control-Expose-Headers"), "*, Authorization, X-Authorization");
  }
  EXPECT_EQ(c.Get("/static/").body(), "<html></html>");
}

TEST_F(Router, OptionsIsAnswered204AndNeverReachesTheRoute) {
  StartServer(true);
  Client c(port_);
  auto r = c.Send(verb::options, "/videos/pull", {}, {{"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(r.result_int(), 204);
  EXPECT_EQ(Value(r, "Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(Values(r, "Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
  EXPECT_TRUE(fake_->pulls.empty());
}

TEST_F(Router, RequestIdIsKeptOrMade) {
  StartServer(true);
  Client c(port_);
  EXPECT_EQ(Value(c.Send(verb::post, "/videos/health", "{}", {{"X-Request-Id", "req-7"}}), "X-Request-Id"), "req-7");
  EXPECT_EQ(Value(c.Get("/files/u1/index.m3u8"), "X-Request-Id").size(), 36u);
}

TEST_F(Router, WithoutDebugOnlyFilesAndRecordsAreServed) {
  StartServer(false);
  Client c(port_);
  auto pull = c.Send(verb::post, "/videos/pull", "{}");
  EXPECT_EQ(pull.result_int(), 404);
  EXPECT_EQ(pull.body(), "Not Found");
  EXPECT_EQ(c.Get("/static/index.html").result_int(), 404);
  EXPECT_EQ(c.Get("/files/u1/index.m3u8").body(), "#EXTM3U\n");
  EXPECT_EQ(c.Get("/files/u1/index0.ts").body(), "segment");
  EXPECT_EQ(c.Get("/records/r1/index.mp4").body(), mp4_);
  EXPECT_TRUE(fake_->pulls.empty());
}

TEST_F(Router, RecorderLogsAndListsAreNeverServed) {
  StartServer(true);
  Client c(port_);
  for (std::string target : {"/files/u1/ffmpeg.log", "/files/u1/file_list.txt", "/records/r1/record.log",
                             "/files/u1/", "/records/r1", "/files/u1/..%2f..%2frec/r1/record.log"}) {
    auto r = c.Get(target);
    EXPECT_EQ(r.result_int(), 404) << target;
    EXPECT_EQ(r.body().find("secret"), std::string::npos) << target;
  }
}

TEST_F(Router, RecordingsAnswerRangeAndHead) {
  StartServer(true);
  Client c(port_);
  auto part = c.Get("/records/r1/index.mp4", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.result_int(), 206);
  EXPECT_EQ(Value(part, "Content-Range"), "bytes 100-199/5000");
  EXPECT_EQ(part.body(), mp4_.substr(100, 100));
  auto head = c.Send(verb::head, "/records/r1/index.mp4");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(Value(head, "Content-Length"), "5000");
  EXPECT_EQ(Value(head, "Content-Type"), "video/mp4");
  auto playlist = c.Get("/files/u1/index.m3u8");
  EXPECT_EQ(Value(playlist, "Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(Value(playlist, "Cache-Control"), "no-cache, no-store, must-revalidate");
}

TEST_F(Router, AHandlerThatThrowsGives500AndTheNextRequestWorks) {
  fake_->on_pull = [](toolkit::api::Context&) -> Result<protocol::PullVideoResp> {
    throw std::runtime_error("bug in the service layer");
  };
  StartServer(true);
  Client c(port_);
  auto r = c.Send(verb::post, "/videos/pull", "{}");
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(c.Send(verb::post, "/videos/health", "{}").body(), R"({"message":"success","status":0})");
}

TEST_F(Router, StopWaitsForAPullInProgressAndStartReturns) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  fake_->on_pull = [&](toolkit::api::Context&) -> Result<protocol::PullVideoResp> {
    entered.set_value();
    released.wait();
    return protocol::PullVideoResp{"late", std::vector<std::string>{}, "/files/x/index.m3u8"};
  };
  StartServer(true);
  Client c(port_);
  c.WriteRaw("POST /videos/pull HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { return router_->Stop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  auto r = c.Read();
  EXPECT_EQ(r.body(), R"({"data":{"client_id":"late","urls":[],"url":"/files/x/index.m3u8"},"message":"success","status":0})");
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
  server_.join();
  EXPECT_TRUE(start_result_.has_value());
}

TEST_F(Router, TheRequestContextEndsWhenTheViewerLeaves) {
  std::promise<void> entered;
  std::promise<bool> seen;
  fake_->on_pull = [&](toolkit::api::Context& ctx) -> Result<protocol::PullVideoResp> {
    entered.set_value();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ctx.Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    seen.set_value(ctx.Done());
    return Fail("cancelled");
  };
  StartServer(true);
  {
    Client c(port_);
    c.WriteRaw("POST /videos/pull HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  }  // the viewer leaves while the pull runs
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(Router, StopBeforeStartMakesStartReturnWithoutError) {
  settings::Set("debug", "false");
  ApiRouter router(fake_, ApiRouterOptions{"127.0.0.1:0", "", {}});
  ASSERT_TRUE(router.Init().has_value());
  ASSERT_TRUE(router.Stop().has_value());
  EXPECT_TRUE(router.Start().has_value());
}

TEST_F(Router, TakenPortEndsTheProcessWithTheFatalLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StartServer(false);
  ApiRouter second(fake_, ApiRouterOptions{"127.0.0.1:" + std::to_string(port_), "", {}});
  ASSERT_TRUE(second.Init().has_value());
  EXPECT_EXIT((void)second.Start(), ::testing::ExitedWithCode(1), "api server run failed: listen tcp 127.0.0.1:");
}

}  // namespace
}  // namespace plomb::service::api
