/*
 * Resolves the broker to all its addresses, then walks this process's open descriptors under
 * /proc/self/fd and sets TCP_NODELAY on each TCP stream socket whose peer address and port equal
 * one of them. The count returned covers only sockets where setsockopt succeeded. When the lookup
 * fails or the directory cannot be opened, nothing changes and 0 is returned.
 */
#include "adapter/mqtt/nodelay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace plomb::adapter::mqtt {

namespace {

// The broker's addresses; an empty host is the local host, as Paho reads it.
std::vector<sockaddr_storage> Resolve(const std::string& host, int port) {
  std::vector<sockaddr_storage> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h = host.empty() ? "localhost" : host;
  // With the family left unspecified in hints, both IPv4 and IPv6 addresses come back. A failed
  // lookup yields an empty list, so the caller returns 0 without scanning.
  if (getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    out.push_back(s);
  }
  freeaddrinfo(res);
  return out;
}

bool SamePeer(const sockaddr_storage& a, const sockaddr_storage& b) {
  // An IPv4 peer never matches an IPv6 address, mapped or not. Ports and addresses are both in
  // network byte order, so they are compared as stored.
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

}  // namespace

int DisableNagleTowards(const std::string& host, int port) {
  std::vector<sockaddr_storage> broker = Resolve(host, port);
  if (broker.empty()) return 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int set = 0;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // This skips "." and ".." (strtol consumes nothing), names with trailing text, and the
    // descriptor the directory scan itself holds open.
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0;
    socklen_t tl = sizeof type;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    // Unconnected sockets fail getpeername and are skipped.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    for (const auto& b : broker) {
      if (!SamePeer(peer, b)) continue;
      int one = 1;
      if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) ++set;
      // A socket is matched against the broker's addresses at most once, even if setsockopt
      // failed.
      break;
    }
  }
  closedir(dir);
  return set;
}

}  // namespace plomb::adapter::mqtt
