/*
 * Checks that DisableNagleTowards turns on TCP_NODELAY only for this process's sockets whose peer
 * is the given host and port, and that it returns how many sockets it changed. Two loopback
 * listeners on ports the kernel picks give one client socket towards the "broker" and one towards
 * another port. NoDelay reads the option back and yields -1 if getsockopt fails, so a 0 means the
 * option was read and is off.
 */
#include "adapter/mqtt/nodelay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace plomb::adapter::mqtt {
namespace {

// A loopback listener on a free port.
struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so bind lets the kernel pick a free one; getsockname below reads the
    // chosen port back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  int Connect() const {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return c;
  }
  int fd = -1;
  int port = 0;
};

int NoDelay(int fd) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  return v;
}

TEST(DisableNagle, OnlySocketsConnectedToTheBrokerAreChanged) {
  Listener broker, other;
  int to_broker = broker.Connect();
  int to_other = other.Connect();
  ASSERT_EQ(NoDelay(to_broker), 0);

  // Exactly one socket may change, the one connected to the broker's port; the listener on that
  // port and the socket towards the other port must stay as they were.
  EXPECT_EQ(DisableNagleTowards("127.0.0.1", broker.port), 1);
  EXPECT_NE(NoDelay(to_broker), 0);
  EXPECT_EQ(NoDelay(to_other), 0);
  EXPECT_EQ(NoDelay(broker.fd), 0);  // the listening side is no peer of the broker
  // A name under the reserved .invalid domain does not resolve, so nothing is changed and the
  // count is 0.
  EXPECT_EQ(DisableNagleTowards("no-such-host.invalid", broker.port), 0);
  close(to_broker);
  close(to_other);
}

}  // namespace
}  // namespace plomb::adapter::mqtt
