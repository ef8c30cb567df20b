// Arbitrary bytes as /proc/net/route: no crash, no hang, and the interface
// found is the first field of a default-route line after the header. The
// bytes also fill an interface address for UsableIPv4.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/log/log.h"
#include "service/tools/net.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: \"%s\"\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plomb::log::SetLevel(plomb::log::Level::Fatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  std::string iface = plomb::service::tools::DefaultRouteInterface(in);
  if (!iface.empty()) {
    for (char c : iface)
      if (Blank(c)) Fail("interface name holds a blank", iface);
    // Some line after the first starts (after blanks) with the name and a
    // "00000000" destination.
    bool found = false;
    size_t pos = text.find('\n');
    while (!found && pos != std::string::npos) {
      size_t start = pos + 1;
      size_t end = text.find('\n', start);
      std::istringstream fields(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      std::string name, dest;
      if (fields >> name >> dest && name == iface && dest == "00000000") found = true;
      pos = end;
    }
    if (!found) Fail("interface without a default-route line", iface);
  }

  // The same bytes as an interface address of either family.
  sockaddr_storage ss{};
  std::memcpy(&ss, data, size < sizeof ss ? size : sizeof ss);
  ss.ss_family = (size > 0 && (data[0] & 1)) ? AF_INET6 : AF_INET;
  if (size > 1 && data[1] == 0xff) ss.ss_family = AF_UNIX;
  auto ip = plomb::service::tools::UsableIPv4(reinterpret_cast<const sockaddr*>(&ss));
  if (ip) {
    in_addr a{};
    if (inet_pton(AF_INET, ip->c_str(), &a) != 1) Fail("not a dotted IPv4 address", *ip);
    if (ip->rfind("127.", 0) == 0) Fail("loopback address counted", *ip);
    if (ss.ss_family == AF_UNIX) Fail("address of another family counted", *ip);
  }
  return 0;
}
