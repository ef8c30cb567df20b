#include "service/tools/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/log/log.h"

namespace plomb::service::tools {
namespace {

constexpr size_t kMaxRouteLine = 64 * 1024;

struct IfAddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfAddrs = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

Result<IfAddrs> ListAddrs() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return Failf("route ip+net: netlinkrib: {}", std::strerror(errno));
  return IfAddrs(head);
}

// The first address of interface `name` that counts, in the system's order.
std::optional<std::string> FirstUsable(const ifaddrs* head, const std::string& name) {
  for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr || name != a->ifa_name) continue;
    if (auto ip = UsableIPv4(a->ifa_addr)) return ip;
  }
  return std::nullopt;
}

Result<unsigned> InterfaceFlags(const std::string& name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFFLAGS, &req);
  int err = errno;
  close(fd);
  if (rc != 0) return Failf("route ip+net: {}: {}", name, std::strerror(err));
  return static_cast<unsigned>(static_cast<unsigned short>(req.ifr_flags));
}

}  // namespace

std::optional<std::string> UsableIPv4(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  unsigned char v4[4];
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    std::memcpy(v4, &in->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const unsigned char* b = in6->sin6_addr.s6_addr;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, sizeof kMapped) != 0) return std::nullopt;
    std::memcpy(v4, b + 12, 4);
  } else {
    return std::nullopt;
  }
  if (v4[0] == 127) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, v4, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

std::string DefaultRouteInterface(std::istream& in) {
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    // A line too long to be a route entry ends the reading like a read error.
    if (line.size() > kMaxRouteLine) break;
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string name, destination, third;
    if (!(fields >> name >> destination >> third)) continue;
    if (destination == "00000000") return name;
  }
  return "";
}

namespace {

Result<std::vector<std::string>> ReadCurrentIP() {
  auto addrs = ListAddrs();
  if (!addrs) return Fail(addrs.error());
  std::vector<std::string> out;
  for (const ifaddrs* a = addrs->get(); a != nullptr; a = a->ifa_next) {
    if (auto ip = UsableIPv4(a->ifa_addr)) out.push_back(*ip);
  }
  return out;
}

// The address list changes rarely and is read for every reply that carries
// file addresses, so it is kept and read anew only after the kernel reported
// an address or link change. The kernel queues that report before the
// request that made the change returns, so a call that starts after a change
// never answers the list from before it. Without the report socket every
// call reads the system.
class AddressCache {
 public:
  AddressCache() { ::pthread_atfork(nullptr, nullptr, [] { forked_.store(true, std::memory_order_relaxed); }); }

  Result<std::vector<std::string>> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    // A forked child (in a namespace of its own, say) starts afresh. Told by
    // a fork handler rather than by asking for the process id, a system call
    // on every reply.
    if (forked_.load(std::memory_order_relaxed) && forked_.exchange(false, std::memory_order_relaxed)) Reset();
    if (fd_ < 0) Open();
    if (fd_ >= 0 && valid_ && !Changed()) return ips_;
    auto ips = ReadCurrentIP();
    valid_ = ips.has_value() && fd_ >= 0;
    if (valid_) ips_ = *ips;
    return ips;
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    valid_ = false;
    ips_.clear();
  }

  void Open() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return;
    }
    fd_ = fd;
  }

  // Drains the reports; true when any came (or some were lost).
  bool Changed() {
    bool changed = false;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        changed = true;
        continue;
      }
      if (n == 0) return changed;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
      // Lost reports (ENOBUFS) or a broken socket: read the system, and
      // start a new socket next time.
      if (n < 0 && errno == ENOBUFS) return true;
      ::close(fd_);
      fd_ = -1;
      return true;
    }
  }

  static inline std::atomic<bool> forked_{false};  // set in a child by the fork handler
  std::mutex mu_;  // guards everything below
  int fd_ = -1;
  bool valid_ = false;
  std::vector<std::string> ips_;
};

AddressCache& Addresses() {
  // Never destroyed: replies may still be built while the process ends.
  static auto* cache = new AddressCache();
  return *cache;
}

}  // namespace

Result<std::vector<std::string>> GetCurrentIP() {
  auto ips = Addresses().Get();
  if (!ips) log::Error("get interface addrs failed: {}", ips.error());
  return ips;
}

Result<std::string> GetDefaultRouteIP(const std::string& route_table) {
  std::string iface;
  {
    std::ifstream in(route_table);
    if (!in) {
      Error err(fmt::format("open {}: {}", route_table, std::strerror(errno)));
      log::Error("打开路由表文件失败: {}", err);
      return Fail(err);
    }
    iface = DefaultRouteInterface(in);
  }

  if (!iface.empty()) {
    if (if_nametoindex(iface.c_str()) == 0) {
      Error err("route ip+net: no such network interface");
      log::Error("获取接口信息失败: {}", err);
      return Fail(err);
    }
    auto addrs = ListAddrs();
    if (!addrs) {
      log::Error("获取接口地址失败: {}", addrs.error());
      return Fail(addrs.error());
    }
    if (auto ip = FirstUsable(addrs->get(), iface)) {
      log::Debug("默认路由对应的本地 IP: {} (接口: {})", *ip, iface);
      return *ip;
    }
    log::Error("在默认路由接口上找不到有效的 IPv4 地址");
    return Fail("在默认路由接口上找不到有效的 IPv4 地址");
  }

  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) {
    Error err(fmt::format("route ip+net: netlinkrib: {}", std::strerror(errno)));
    log::Error("获取网络接口列表失败: {}", err);
    return Fail(err);
  }
  std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> guard(names, ::if_freenameindex);
  auto addrs = ListAddrs();
  for (const struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    std::string name = n->if_name;
    auto flags = InterfaceFlags(name);
    if (!flags || (*flags & IFF_UP) == 0 || (*flags & IFF_LOOPBACK) != 0) continue;
    if (!addrs) continue;  // the interface's addresses cannot be listed: skip it
    if (auto ip = FirstUsable(addrs->get(), name)) {
      log::Debug("使用接口 {} 的 IP: {}", name, *ip);
      return *ip;
    }
  }
  log::Error("找不到默认路由或有效接口");
  return Fail("找不到默认路由或有效接口");
}

}  // namespace plomb::service::tools
