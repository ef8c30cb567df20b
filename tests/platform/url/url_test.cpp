#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace plomb::url {
namespace {

TEST(URL, PartsOfSourceURLs) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* hostname;
    const char* port;
    const char* path;
    const char* user;
  } cases[] = {
      {"rtsp://admin:secret@10.0.0.7:554/Streaming/101", "rtsp", "10.0.0.7", "554", "/Streaming/101", "admin"},
      {"REMOTE://DEV1", "remote", "DEV1", "", "", ""},
      {"remote://DEV1:99", "remote", "DEV1", "99", "", ""},
      {"rtmp://192.168.1.5:1935/desktop/DEV1", "rtmp", "192.168.1.5", "1935", "/desktop/DEV1", ""},
      {"rtmp://[fe80::1]:1935/live/cam7", "rtmp", "fe80::1", "1935", "/live/cam7", ""},
      {"http://cam/a%20b?x=1#frag", "http", "cam", "", "/a b", ""},
      {"/plain/path", "", "", "", "/plain/path", ""},
      {"udp://127.0.0.1:5000", "udp", "127.0.0.1", "5000", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.raw);
    ASSERT_TRUE(u.has_value()) << c.raw << ": " << u.error().What();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->Port(), c.port) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->user, c.user) << c.raw;
  }
}

TEST(URL, MalformedURLsFailWithoutShowingThePassword) {
  const char* bad[] = {
      ":nope", "7cam:x", "rtsp://u:pw@host:port/x", "rtsp://[::1/x", "http://a b/", "http://h/%zz", "rtsp://u:pw@h/\x01",
  };
  for (const char* raw : bad) {
    auto u = Parse(raw);
    ASSERT_FALSE(u.has_value()) << raw;
    EXPECT_EQ(u.error().What().find("pw@"), std::string::npos) << u.error().What();
  }
}

TEST(URL, RedactHidesEveryPasswordInAText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"rtsp://admin:secret@cam/x", "rtsp://admin:***@cam/x"},
      {"ffmpeg -i rtsp://a:b@h:554/s -f hls out udp://c:d@e", "ffmpeg -i rtsp://a:***@h:554/s -f hls out udp://c:***@e"},
      {"rtsp://admin@cam/x", "rtsp://admin@cam/x"},
      {"no url here", "no url here"},
      {"rtmp://h:1935/desktop/d", "rtmp://h:1935/desktop/d"},
      {"//u:p@h/x", "//u:***@h/x"},
      {"a//u:p@h", "a//u:p@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want);
}

}  // namespace
}  // namespace plomb::url
