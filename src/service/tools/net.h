#pragma once
// The host's own IPv4 addresses: every one (addresses of playlists and
// files handed to clients) and the one behind the default route (relay URLs
// that remote desktops push to). The list of every address is kept between
// calls and read again after the kernel reports a change; the default-route
// address is read anew on every call.

#include <sys/socket.h>

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace plomb::service::tools {

inline constexpr const char* kRouteTable = "/proc/net/route";

// Every non-loopback IPv4 address of the host, in the order the system
// lists them. An empty list is no failure.
Result<std::vector<std::string>> GetCurrentIP();

// The first non-loopback IPv4 address of the interface named by the first
// default-route line ("00000000" destination) of the route table; no other
// interface is tried when that one has none. Only when the table has no
// default-route line: the first such address of the first interface that is
// up and not loopback. `route_table` is the file to read (tests use fixtures).
Result<std::string> GetDefaultRouteIP(const std::string& route_table = kRouteTable);

// The dotted text of an interface address when it counts: IPv4 (or an
// IPv4-mapped IPv6 address) and not in 127.0.0.0/8. nullopt otherwise.
std::optional<std::string> UsableIPv4(const sockaddr* addr);

// The interface named by the first default-route line of the table read from
// `in` (the header line skipped), or "" when there is none.
std::string DefaultRouteInterface(std::istream& in);

}  // namespace plomb::service::tools
