#pragma once
// A real-time local source: a few seconds of test pattern and tone encoded
// once, then looped by ffmpeg -re as MPEG-TS over UDP to a free local port.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/process/process.h"
#include "service/recorder/playlist.h"
#include "support/servers.h"

namespace plomb::service::recorder::testing_support {

inline int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline Status MakeSample(const std::string& path) {
  return process::Run({"ffmpeg",
                       {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi",
                        "-i", "sine=frequency=440:sample_rate=44100", "-t", "6", "-c:v", "libx264", "-preset",
                        "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts", path}});
}

class Feeder {
 public:
  // Starts looping sample to udp://127.0.0.1:<port>.
  Feeder(const std::string& sample, int port) : url_("udp://127.0.0.1:" + std::to_string(port)) {
    auto c = process::Spawn({"ffmpeg",
                             {"-v", "error", "-re", "-stream_loop", "-1", "-i", sample, "-c", "copy", "-f",
                              "mpegts", url_ + "?pkt_size=1316"}});
    if (c) child_ = *c;
  }
  ~Feeder() {
    child_.Kill();
    child_.Wait();
  }
  bool Running() const { return child_.Valid() && !child_.Done(); }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  process::Child child_;
};

// The container duration ffprobe reports, or -1.
inline double ProbeSeconds(const std::string& file) {
  std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return -1;
  double d = -1;
  if (std::fscanf(p.get(), "%lf", &d) != 1) return -1;
  return d;
}

}  // namespace plomb::service::recorder::testing_support
