/*
 * Helpers that build the exact JSON texts the daemon's MQTT replies are compared against, and a
 * fixture that ties each test to the shared daemon through a requester of its own. Q and List
 * render strings and optional lists as JSON. ProtoVideo lays out a recording record's keys in wire
 * order with fixed timestamps, and FromRow derives the expected record from a parsed row. Tests
 * use daemon_ and req_ only after SetUp's assertions have passed.
 */
#pragma once
// Expected wire texts and the fixture shared by the tests of the shared daemon.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_daemon/world.h"

namespace plomb::e2e {

using nlohmann::json;

// Dumping a json string quotes and escapes it, so a"b becomes "a\"b"; the result can be pasted
// into a request or reply text.
inline std::string Q(const std::string& s) { return json(s).dump(); }

// nullopt gives null, an empty vector gives [], and otherwise the quoted items are joined by
// commas, so {"a","b"} gives ["a","b"].
inline std::string List(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "null";
  std::string out = "[";
  for (size_t i = 0; i < v->size(); ++i) {
    if (i > 0) out += ',';
    out += Q((*v)[i]);
  }
  out += ']';
  return out;
}

// created_at and updated_at are always rendered as this fixed text, so expected texts never depend
// on when a row was written.
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// The recording record of MQTT replies, keys in their wire order.
struct ProtoVideo {
  int64_t id = 0;
  std::string source_url, index_path, record_path;
  int state = 0;
  int64_t pid = 0;
  std::string uid;
  int archived = 0;
  int64_t started_at = 0, ended_at = 0;
  std::optional<std::vector<std::string>> urls;
  std::string url;

  // The order of concatenation is the wire order, so moving a key breaks every whole-text
  // comparison made with Text.
  std::string Fields() const {
    return "\"id\":" + std::to_string(id) + ",\"source_url\":" + Q(source_url) + ",\"index_path\":" + Q(index_path) +
           ",\"record_path\":" + Q(record_path) + ",\"state\":" + std::to_string(state) +
           ",\"pid\":" + std::to_string(pid) + ",\"uid\":" + Q(uid) + ",\"archived\":" + std::to_string(archived) +
           ",\"started_at\":" + std::to_string(started_at) + ",\"ended_at\":" + std::to_string(ended_at) +
           ",\"created_at\":\"" + kZeroTime + "\",\"updated_at\":\"" + kZeroTime + "\",\"urls\":" + List(urls) +
           ",\"url\":" + Q(url);
  }
  std::string Text() const {
    std::string out = "{";
    out += Fields();
    out += '}';
    return out;
  }

  // The record as a row converts: one url entry per host address (the
  // record path itself), url "/records" + record path.
  static ProtoVideo FromRow(const json& j) {
    ProtoVideo v;
    v.id = j.value("id", int64_t{0});
    v.source_url = j.value("source_url", std::string());
    v.index_path = j.value("index_path", std::string());
    v.record_path = j.value("record_path", std::string());
    v.state = j.value("state", 0);
    v.pid = j.value("pid", int64_t{0});
    v.uid = j.value("uid", std::string());
    v.archived = j.value("archived", 0);
    v.started_at = j.value("started_at", int64_t{0});
    v.ended_at = j.value("ended_at", int64_t{0});
    // Any urls or url in the row are ignored: both are derived from record_path.
    v.urls = std::vector<std::string>{v.record_path};
    v.url = "/records" + v.record_path;
    return v;
  }
};

// Every field keeps its default: id 0, empty strings and urls null.
inline std::string EmptyVideo() { return ProtoVideo{}.Text(); }

inline int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// With exceptions turned off, a malformed body gives a discarded value instead of throwing, and a
// missing body gives null.
inline json Parse(const std::optional<std::string>& body) {
  if (!body) return json();
  return json::parse(*body, nullptr, false);
}

class SharedDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    E2E_REQUIRE_WORLD();
    daemon_ = &SharedDaemon();
    ASSERT_TRUE(daemon_->ready()) << daemon_->error();
    // Each test gets a fresh requester, while all of them share one daemon.
    req_ = std::make_unique<Requester>();
    ASSERT_TRUE(req_->ready()) << "the test client cannot reach the broker";
  }

  // GetVideoReq round trip; the reply body.
  std::optional<std::string> GetVideo(int64_t id) {
    return req_->Call("GetVideoReq", "\"id\":" + std::to_string(id));
  }

  Daemon* daemon_ = nullptr;
  std::unique_ptr<Requester> req_;
};

}  // namespace plomb::e2e
