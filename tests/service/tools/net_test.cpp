/*
 * Tests the address helpers: UsableIPv4 filters a socket address down to a non-loopback IPv4 text,
 * DefaultRouteInterface picks a name out of /proc/net/route-style text, and GetDefaultRouteIP and
 * GetCurrentIP query live interfaces. The live tests run in a child process inside a fresh network
 * namespace built by shell commands. The child sends its answer back through a pipe, flattened by
 * Describe into one string. Route tables are written as temporary files by NetnsRouteTest, so the
 * namespace's real routes never matter. Where namespaces cannot be made, the live tests are
 * skipped, except under CI, where that is a failure.
 */
#include "service/tools/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/servers.h"

namespace plomb::service::tools {
namespace {

// Builds an IPv4 socket address from dotted text, with port zero; only the family and the address
// are set.
sockaddr_in V4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}
// Builds an IPv6 socket address from text in the same way.
sockaddr_in6 V6(const char* text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) count as their IPv4 form. Any 127.x address, native
// IPv6 and the older IPv4-compatible form give nullopt.
TEST(UsableIPv4Test, CountsNonLoopbackIPv4IncludingTheMappedForm) {
  struct Case {
    std::string text;
    bool v6;
    std::optional<std::string> want;
  } cases[] = {
      {"10.1.2.3", false, "10.1.2.3"},
      {"192.168.0.1", false, "192.168.0.1"},
      {"127.0.0.1", false, std::nullopt},
      {"127.255.3.4", false, std::nullopt},
      {"::ffff:10.1.2.3", true, "10.1.2.3"},
      {"::ffff:127.0.0.1", true, std::nullopt},
      {"::1", true, std::nullopt},
      {"2001:db8::1", true, std::nullopt},
      {"::10.1.2.3", true, std::nullopt},  // IPv4-compatible, not mapped
  };
  for (const auto& c : cases) {
    if (c.v6) {
      auto a = V6(c.text.c_str());
      // UsableIPv4 takes a generic sockaddr and must tell the two layouts apart by sa_family.
      EXPECT_EQ(UsableIPv4(reinterpret_cast<sockaddr*>(&a)), c.want) << c.text;
    } else {
      auto a = V4(c.text.c_str());
      EXPECT_EQ(UsableIPv4(reinterpret_cast<sockaddr*>(&a)), c.want) << c.text;
    }
  }
  // A non-IP family must be rejected rather than read as an address.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(UsableIPv4(&other), std::nullopt);
  // A null pointer also gives nullopt.
  EXPECT_EQ(UsableIPv4(nullptr), std::nullopt);
}

// Header row of the route table format; the parser skips the first line whatever it says.
constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The first case shows that order wins: eth1 and eth2 both have destination 00000000, and eth1 is
// returned although its metric is 100 and eth2's is 0.
TEST(DefaultRouteInterfaceTest, TakesTheFirstLineWhoseDestinationIsZero) {
  struct Case {
    std::string table;
    std::string want;
  } cases[] = {
      {std::string(kHeader) + "eth0\t0000FEA9\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
                              "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                              "eth2\t00000000\t0201A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "eth1"},
      // Flags and metric are not looked at: a down route still wins by order.
      {std::string(kHeader) + "wan\t00000000\t00000000\t0000\t0\t0\t999\t00000000\t0\t0\t0\n", "wan"},
      {std::string(kHeader), ""},
      {"", ""},
      // The header is skipped whatever it holds.
      {"eth9 00000000 x\n", ""},
      // Lines with fewer than three fields are skipped; the text must match exactly.
      {std::string(kHeader) + "eth0 00000000\neth1 0000000 x\neth2 000000000 x\neth3   00000000   x\n", "eth3"},
  };
  // The parser reads from any istream, so a string stream stands in for the table file.
  for (const auto& c : cases) {
    std::istringstream in(c.table);
    EXPECT_EQ(DefaultRouteInterface(in), c.want) << c.table;
  }
}

// A missing table must be reported with its path named in the message.
TEST(GetDefaultRouteIPTest, AMissingRouteTableIsAnError) {
  testing::TempDir dir;
  auto ip = GetDefaultRouteIP(dir.path() + "/no-route");
  ASSERT_FALSE(ip);
  EXPECT_NE(ip.error().What().find("no-route"), std::string::npos);
}

// Runs `setup` (shell commands) and then `body` in a child process inside a
// new network namespace, and returns what body printed into its result, or
// nullopt when namespaces are not available here.
std::optional<std::string> InNetns(const std::string& setup, const std::function<std::string()>& body) {
  // The pipe carries body's output from the child to the parent, because the child's namespace and
  // memory vanish when it exits.
  int p[2];
  // A failed pipe is reported as "namespaces unavailable", which skips the test.
  if (pipe(p) != 0) return std::nullopt;
  pid_t pid = fork();
  // Child side: it keeps only the pipe's write end.
  if (pid == 0) {
    close(p[0]);
    // Exit code 77 marks "cannot make a namespace" (for example, without the needed privilege),
    // which the parent turns into nullopt.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    // set -e stops the script at the first failing command. lo starts down in a new namespace, so
    // it is brought up first.
    std::string script = "set -e; ip link set lo up; " + setup;
    // Exit code 78 marks a setup failure. That is reported as a failed child, not a skip.
    if (std::system(script.c_str()) != 0) _exit(78);
    std::string out = body();
    [[maybe_unused]] ssize_t n = write(p[1], out.data(), out.size());
    // _exit leaves without running the inherited exit handlers and test-framework teardown a
    // second time in the child.
    _exit(0);
  }
  // The parent must close its own write end, or read would never see end of file.
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  // The raw wait status goes into the text, so the comparing EXPECT shows why the child failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed with status " + std::to_string(status);
  return out;
}

// Skips a test whose InNetns returned nullopt, but fails it under CI, where namespaces are
// expected to work.
#define REQUIRE_NETNS(result)                                                              \
  do {                                                                                     \
    if (!(result)) {                                                                       \
      if (::plomb::testing::InCI()) FAIL() << "network namespaces are not available";    \
      GTEST_SKIP() << "network namespaces are not available";                             \
    }                                                                                      \
  } while (0)

// Flattens a result into "ok <value>" or "error <message>", so success and failure both cross the
// pipe as one comparable string.
std::string Describe(const Result<std::string>& r) { return r ? "ok " + *r : "error " + r.error().What(); }

class NetnsRouteTest : public ::testing::Test {
 protected:
  // Writes the header plus the given rows to a file in the temp folder and returns its path for
  // GetDefaultRouteIP.
  std::string Table(const std::string& lines) {
    std::string path = dir_.path() + "/route";
    std::ofstream(path) << kHeader << lines;
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(NetnsRouteTest, DefaultRouteInterfaceGivesItsFirstIPv4Address) {
  // The table's only row makes v0 the default-route interface.
  std::string table = Table("v0\t00000000\t0101000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  auto out = InNetns(
      "ip link add v0 type veth peer name v1; ip addr add 10.0.0.5/24 dev v0; ip addr add 10.0.0.6/24 dev v0;"
      "ip addr add 10.9.0.1/24 dev v1; ip link set v1 up",
      [&] { return Describe(GetDefaultRouteIP(table)); });
  REQUIRE_NETNS(out);
  // v0 is down and still answers: the table alone names the interface.
  EXPECT_EQ(*out, "ok 10.0.0.5");
}

// v1 has an IPv4 address but v0, the route's interface, has none. There is no fallback to other
// interfaces once the table names one.
TEST_F(NetnsRouteTest, DefaultRouteInterfaceWithoutIPv4FailsEvenWhenAnotherHasOne) {
  std::string table = Table("v0\t00000000\t0101000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  auto out = InNetns(
      "ip link add v0 type veth peer name v1; ip link set v0 up; ip addr add 10.9.0.1/24 dev v1; ip link set v1 up",
      [&] { return Describe(GetDefaultRouteIP(table)); });
  REQUIRE_NETNS(out);
  // The expected text is the error message GetDefaultRouteIP returns for this case.
  EXPECT_EQ(*out, "error 在默认路由接口上找不到有效的 IPv4 地址");
}

// The table names an interface that does not exist in the fresh namespace.
TEST_F(NetnsRouteTest, DefaultRouteToAnUnknownInterfaceFails) {
  std::string table = Table("gone0\t00000000\t0101000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  // "true" is a setup script that does nothing beyond bringing lo up.
  auto out = InNetns("true", [&] { return Describe(GetDefaultRouteIP(table)); });
  REQUIRE_NETNS(out);
  EXPECT_EQ(*out, "error route ip+net: no such network interface");
}

TEST_F(NetnsRouteTest, WithoutDefaultLineTheFirstUpNonLoopbackInterfaceServes) {
  // br0 comes first and holds an address but is down, and so is v1 (a veth
  // peer is made before its partner); lo holds a non-127 address but is
  // loopback; v0 is the first that counts, v3 later would too.
  std::string route_lines[] = {"", "v0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"};
  for (const auto& lines : route_lines) {
    std::string table = Table(lines);
    auto out = InNetns(
        "ip link add br0 type bridge; ip addr add 10.2.0.1/24 dev br0; ip addr add 10.7.0.1/24 dev lo;"
        "ip link add v0 type veth peer name v1; ip addr add 10.0.0.5/24 dev v0; ip link set v0 up;"
        "ip addr add 10.0.1.5/24 dev v1; ip link add v2 type veth peer name v3; ip link set v3 up;"
        "ip addr add 10.0.3.5/24 dev v3",
        [&] { return Describe(GetDefaultRouteIP(table)); });
    REQUIRE_NETNS(out);
    EXPECT_EQ(*out, "ok 10.0.0.5") << lines;
  }
}

// A fresh namespace with only lo: the address list is empty, and GetDefaultRouteIP has neither a
// route nor a fallback interface.
TEST_F(NetnsRouteTest, OnlyLoopbackGivesAnEmptyListAndNoRouteAddress) {
  std::string table = Table("");
  auto out = InNetns("true", [&] {
    auto list = GetCurrentIP();
    return (list ? std::to_string(list->size()) : list.error().What()) + " " + Describe(GetDefaultRouteIP(table));
  });
  REQUIRE_NETNS(out);
  EXPECT_EQ(*out, "0 error 找不到默认路由或有效接口");
}

TEST(GetCurrentIPTest, ListsEveryNonLoopbackIPv4AddressOfEveryInterface) {
  auto out = InNetns(
      "ip link add br0 type bridge; ip addr add 10.2.0.1/24 dev br0;"
      "ip link add v0 type veth peer name v1; ip addr add 10.0.0.5/24 dev v0; ip link set v0 up;"
      "ip addr add 10.0.0.6/24 dev v0; ip addr add 10.7.0.1/24 dev lo; ip -6 addr add 2001:db8::5/64 dev v0",
      [] {
        auto list = GetCurrentIP();
        if (!list) return list.error().What();
        std::string s;
        for (const auto& ip : *list) s += ip + " ";
        return s;
      });
  REQUIRE_NETNS(out);
  std::istringstream in(*out);
  std::vector<std::string> got;
  for (std::string ip; in >> ip;) got.push_back(ip);
  // A multiset ignores the order between interfaces but still catches an address listed twice.
  std::multiset<std::string> have(got.begin(), got.end());
  EXPECT_EQ(have, (std::multiset<std::string>{"10.0.0.5", "10.0.0.6", "10.2.0.1", "10.7.0.1"})) << *out;
  // Addresses of one interface keep the system's order.
  auto a = std::find(got.begin(), got.end(), "10.0.0.5");
  auto b = std::find(got.begin(), got.end(), "10.0.0.6");
  EXPECT_LT(a, b);
}

// Each call must reflect the addresses as they are now. The repeated first call must match, adding
// and removing an address must show at once, and deleting br0 leaves an empty list.
TEST(GetCurrentIPTest, AnAddressAddedOrRemovedShowsInTheNextCall) {
  auto out = InNetns("ip link add br0 type bridge; ip addr add 10.2.0.1/24 dev br0", [] {
    auto list = [] {
      auto l = GetCurrentIP();
      if (!l) return l.error().What();
      std::string s;
      for (const auto& ip : *l) s += ip + " ";
      return s;
    };
    std::string seen = list() + "| " + list() + "| ";
    if (std::system("ip addr add 10.3.0.1/24 dev br0") != 0) return std::string("ip failed");
    seen += list() + "| ";
    if (std::system("ip addr del 10.2.0.1/24 dev br0") != 0) return std::string("ip failed");
    seen += list() + "| ";
    if (std::system("ip link del br0") != 0) return std::string("ip failed");
    return seen + list();
  });
  REQUIRE_NETNS(out);
  // The final call returns nothing, so the text ends right after the last "| ".
  EXPECT_EQ(*out, "10.2.0.1 | 10.2.0.1 | 10.2.0.1 10.3.0.1 | 10.3.0.1 | ");
}

// Reading the parent's list first means any list kept from that call already exists when InNetns
// forks.
TEST(GetCurrentIPTest, AChildForkedAfterAReadListsItsOwnNamespace) {
  // The parent's list is kept when the child is forked; the child, in a
  // namespace of its own, must not answer with it.
  ASSERT_TRUE(GetCurrentIP());
  auto out = InNetns("ip link add br0 type bridge; ip addr add 10.2.0.1/24 dev br0", [] {
    auto l = GetCurrentIP();
    if (!l) return l.error().What();
    std::string s;
    for (const auto& ip : *l) s += ip + " ";
    return s;
  });
  REQUIRE_NETNS(out);
  // Only the child's namespace address may appear; any of the parent's addresses would show up
  // here.
  EXPECT_EQ(*out, "10.2.0.1 ");
}

}  // namespace
}  // namespace plomb::service::tools
