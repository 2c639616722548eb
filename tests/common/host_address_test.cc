/*
 * Tests the conversion between text and IPv4 addresses, the search for a local address in a
 * subnet, and the caching of host and subnet results. Addresses travel as 32-bit values in network
 * byte order, and Addr builds the expected ones from dotted text. FakeInterfaces replaces the
 * system's interface list: a namespace-scope initializer installs it, then tests swap its contents
 * with Set and compare Enumerations before and after a lookup to tell a cached answer from a fresh
 * one. The lister and the caches are process-wide state, so what one test leaves behind is visible
 * to the next.
 */
#include "common/host_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/interface_addresses.h"

namespace plimb::tesk::common {
namespace {

// Returns network byte order, the form the tested functions take and give. A malformed literal is
// reported as a test failure but does not stop the caller.
uint32_t Addr(const char* dotted) {
  in_addr in{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &in), 1) << dotted;
  return in.s_addr;
}

// A host whose interfaces the test chooses. Installed, and the process-wide
// host values found on it, before any test runs. The subnet cache lives as
// long as the process, so each test looks up subnets of its own.
class FakeInterfaces {
 public:
  static void Set(std::vector<uint32_t> addrs) {
    std::lock_guard<std::mutex> lock(mu_);
    addrs_ = std::move(addrs);
  }
  // The count runs from process start and is never reset, so a test saves it first and checks the
  // difference.
  static int Enumerations() { return calls_.load(); }
  static std::vector<uint32_t> List() {
    // Atomic, so it can be counted outside the lock. The list is returned as a copy, so a caller
    // keeps its own while Set replaces the shared one.
    ++calls_;
    std::lock_guard<std::mutex> lock(mu_);
    return addrs_;
  }

 private:
  static inline std::mutex mu_;
  static inline std::vector<uint32_t> addrs_;  // guarded by mu_
  static inline std::atomic<int> calls_{0};
};

// The order matters: the list is filled, the lister installed, and then GetHostIP pins the host
// address to 192.0.2.10. A first lookup before the installation would pin the real machine's
// address instead. The statics of FakeInterfaces are defined above this constant and are therefore
// initialized before it.
const bool kFakeInstalled = [] {
  FakeInterfaces::Set({Addr("127.0.0.1"), Addr("192.0.2.10"), Addr("198.51.100.7")});
  SetInterfaceListerForTest(&FakeInterfaces::List);
  GetHostIP();
  return true;
}();

TEST(HostAddress, PrintsAddressesAndPorts) {
  struct Case {
    uint32_t addr;
    int port;  // -1: no port
    const char* text;
  } cases[] = {
      {Addr("10.0.0.1"), -1, "10.0.0.1"},
      {Addr("10.0.0.1"), 8080, "10.0.0.1:8080"},
      {Addr("10.0.0.1"), 0, "10.0.0.1:0"},
      {Addr("255.255.255.255"), 65535, "255.255.255.255:65535"},
      {0, -1, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    // The two-argument form takes the port in network order, hence htons. Port 0 counts as a port
    // and prints as ":0"; leaving the port out takes the other overload.
    std::string text = c.port < 0 ? InAddrToStr(c.addr)
                                   : InAddrToStr(c.addr, htons(static_cast<uint16_t>(c.port)));
    EXPECT_EQ(text, c.text);
  }
  const uint8_t bytes[4] = {10, 0, 0, 1};
  // Copying the bytes shows that the value is defined by its memory layout, 10 first, and not by
  // its numeric value, which differs between little-endian and big-endian hosts.
  uint32_t in_memory_order;
  memcpy(&in_memory_order, bytes, 4);
  EXPECT_EQ(InAddrToStr(in_memory_order), "10.0.0.1");
}

TEST(HostAddress, ParsesAddressesWithAndWithoutPorts) {
  struct Case {
    const char* text;
    const char* addr;  // nullptr: 0
    int port;          // host order
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", 0},
      {"  \t10.0.0.1", "10.0.0.1", 0},
      {"10.0.0.1 ", nullptr, 0},
      {"", nullptr, 0},
      {"10.0.0", nullptr, 0},
      {"10.0.0.256", nullptr, 0},
      {"host.example", nullptr, 0},
      {"10.0.0.1:8080", "10.0.0.1", 8080},
      {"10.0.0.1:1", "10.0.0.1", 1},
      {"10.0.0.1:65534", "10.0.0.1", 65534},
      {"10.0.0.1:65535", "10.0.0.1", 0},
      {"10.0.0.1:65536", "10.0.0.1", 0},
      {"10.0.0.1:0", "10.0.0.1", 0},
      {"10.0.0.1:-80", "10.0.0.1", 0},
      {"10.0.0.1:http", "10.0.0.1", 0},
      {"10.0.0.1:99999999999", "10.0.0.1", 0},
      {"10.0.0.1:", "10.0.0.1", 0},
      {"10.0.0.1: 80x", "10.0.0.1", 80},
      {"10.0.0.1:80:90", "10.0.0.1", 80},
      {"bad:80", nullptr, 80},
      {":80", nullptr, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t expected = c.addr ? Addr(c.addr) : 0;
    // A nonzero start value proves that the port is written in each case, also where 0 is
    // expected.
    uint16_t port = 12345;
    EXPECT_EQ(StrToInAddr(c.text, &port), expected);
    EXPECT_EQ(ntohs(port), c.port);
    if (std::string(c.text).find(':') == std::string::npos) {
      EXPECT_EQ(StrToInAddr(c.text), expected);
    }
  }
  // The explicit length 13 keeps the zero byte and "junk" in the string. The whole text has to be
  // rejected, not cut at the zero byte and accepted as 10.0.0.1.
  EXPECT_EQ(StrToInAddr(std::string("10.0.0.1\0junk", 13)), 0u);
}

TEST(HostAddress, ParsesAddressListsElementByElement) {
  using Entries = std::vector<std::pair<uint32_t, uint16_t>>;
  // Comma and semicolon both separate, and an empty element still yields an entry: ",;" has three
  // empty elements and gives three {0, 0} pairs. A bad element does not change the return value,
  // which is 0 for each case.
  struct Case {
    const char* text;
    Entries entries;
  } cases[] = {
      {"10.0.0.1:80,10.0.0.2:81", {{Addr("10.0.0.1"), htons(80)}, {Addr("10.0.0.2"), htons(81)}}},
      {"10.0.0.1:80;10.0.0.2", {{Addr("10.0.0.1"), htons(80)}, {Addr("10.0.0.2"), 0}}},
      {"10.0.0.1:80,", {{Addr("10.0.0.1"), htons(80)}, {0, 0}}},
      {"", {{0, 0}}},
      {",;", {{0, 0}, {0, 0}, {0, 0}}},
      {"bad:80;10.0.0.3:65535", {{0, htons(80)}, {Addr("10.0.0.3"), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Entries out = {{1, 2}};
    EXPECT_EQ(StrToInAddrs(c.text, &out), 0);
    Entries expected = {{1, 2}};  // kept: the vector is not cleared
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(out, expected);
  }
}

TEST(HostAddress, ParsesSubnetNotation) {
  // The length ends up in eight bits, so 300 comes out as 300 - 256 = 44, while 33 passes
  // unchanged. A length that is no number fails but still delivers the address; a wrong number of
  // slashes fails with address 0. Both failures report length 32.
  struct Case {
    const char* text;
    bool ok;
    const char* addr;  // nullptr: 0
    int mask_len;
  } cases[] = {
      {"10.0.0.0/24", true, "10.0.0.0", 24},
      {"10.0.0.0/0", true, "10.0.0.0", 0},
      {"10.0.0.0/32", true, "10.0.0.0", 32},
      {"10.0.0.0/33", true, "10.0.0.0", 33},
      {"10.0.0.0/300", true, "10.0.0.0", 44},
      {"bad/24", true, nullptr, 24},
      {"10.0.0.0/x", false, "10.0.0.0", 32},
      {"10.0.0.0", false, nullptr, 32},
      {"10.0.0.0//24", false, nullptr, 32},
      {"10.0.0.0/24/", false, nullptr, 32},
      {"", false, nullptr, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Start values of 7 show that both outputs are written on failure too.
    uint32_t addr = 7;
    uint8_t mask_len = 7;
    EXPECT_EQ(ParseSubnetMask(c.text, &addr, &mask_len), c.ok);
    EXPECT_EQ(addr, c.addr ? Addr(c.addr) : 0);
    EXPECT_EQ(mask_len, c.mask_len);
  }
  uint32_t addr = 0;
  // The same text fails in the table above; with no length output requested, the unreadable length
  // is not an error.
  EXPECT_TRUE(ParseSubnetMask("10.0.0.0/x", &addr, nullptr)) << "without a length output";
  EXPECT_EQ(addr, Addr("10.0.0.0"));
}

TEST(HostAddress, FindsTheFirstLocalAddressInASubnet) {
  FakeInterfaces::Set({Addr("127.0.0.1"), Addr("192.0.2.10"), Addr("192.0.2.20"),
                       Addr("198.51.100.7"), Addr("127.0.0.2")});
  struct Case {
    const char* subnet;
    int mask_len;
    const char* found;  // nullptr: none
  } cases[] = {
      {"0.0.0.0", 0, "192.0.2.10"},      // empty mask: first non-loopback
      {"203.0.113.1", 0, "192.0.2.10"},  // empty mask ignores the subnet
      {"192.0.2.0", 24, "192.0.2.10"},
      {"192.0.2.99", 24, "192.0.2.10"},  // host bits of the subnet do not count
      {"198.51.100.0", 24, "198.51.100.7"},
      {"198.51.100.7", 32, "198.51.100.7"},
      {"198.51.100.7", 33, "198.51.100.7"},  // beyond 32: a full mask
      {"198.51.100.7", 255, "198.51.100.7"},
      {"198.51.100.8", 32, nullptr},
      {"198.51.100.8", 33, nullptr},
      {"203.0.113.0", 24, nullptr},
      {"127.0.0.0", 8, "127.0.0.2"},  // 127.0.0.1 only for exactly that subnet
      {"127.0.0.1", 8, "127.0.0.1"},
      {"127.0.0.1", 32, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subnet) + "/" + std::to_string(c.mask_len));
    EXPECT_EQ(GetLocalInAddr(Addr(c.subnet), static_cast<uint8_t>(c.mask_len)),
              c.found ? Addr(c.found) : kNoLocalAddress);
  }
}

TEST(HostAddress, LoopbackOnlyAndFailingEnumerations) {
  FakeInterfaces::Set({Addr("127.0.0.1")});
  EXPECT_EQ(GetLocalInAddr(0, 0), kNoLocalAddress);
  for (int len : {0, 8, 32, 33}) {
    EXPECT_EQ(GetLocalInAddr(Addr("127.0.0.1"), static_cast<uint8_t>(len)), Addr("127.0.0.1"));
  }
  // An empty list stands for an enumeration that failed; then not even the exact loopback address
  // is found.
  FakeInterfaces::Set({});
  EXPECT_EQ(GetLocalInAddr(0, 0), kNoLocalAddress);
  EXPECT_EQ(GetLocalInAddr(Addr("127.0.0.1"), 32), kNoLocalAddress);
}

TEST(HostAddress, HostValuesComeFromTheFirstNonLoopbackAddress) {
  // Found on the list installed at start-up: 127.0.0.1, 192.0.2.10, ...
  char name[256] = {};
  // The zeroed array and the size reduced by one keep the name terminated even if gethostname cuts
  // it short.
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(GetHostname(), name);
  EXPECT_EQ(GetHostIP(), Addr("192.0.2.10"));
  EXPECT_EQ(GetHostIPStr(), "192.0.2.10");
  EXPECT_EQ(&GetHostIPStr(), &GetHostIPStr()) << "a reference into the cache";
  FakeInterfaces::Set({Addr("198.51.100.7")});
  EXPECT_EQ(GetHostIP(), Addr("192.0.2.10")) << "never refreshed";
}

TEST(HostAddress, SubnetLookupsAreCachedOnlyWhenFound) {
  FakeInterfaces::Set({Addr("192.0.2.10"), Addr("198.51.100.7")});
  int before = FakeInterfaces::Enumerations();
  EXPECT_EQ(GetSubnetIP(Addr("192.0.2.0"), 24), Addr("192.0.2.10"));
  EXPECT_EQ(FakeInterfaces::Enumerations(), before + 1);
  EXPECT_EQ(GetSubnetIP(Addr("192.0.2.0"), 24), Addr("192.0.2.10"));
  // The text form finds the entry stored by the numeric form, so the count below stays at one
  // enumeration.
  EXPECT_EQ(GetSubnetIPStr(Addr("192.0.2.0"), 24), "192.0.2.10");
  EXPECT_EQ(FakeInterfaces::Enumerations(), before + 1) << "found entries are cached";

  // Differing host bits make a separate entry, enumerated once more.
  EXPECT_EQ(GetSubnetIP(Addr("192.0.2.1"), 24), Addr("192.0.2.10"));
  EXPECT_EQ(FakeInterfaces::Enumerations(), before + 2);

  // The cache keeps what it found even when the interfaces change.
  FakeInterfaces::Set({Addr("192.0.2.30")});
  EXPECT_EQ(GetSubnetIP(Addr("192.0.2.0"), 24), Addr("192.0.2.10"));

  // Not found: every lookup enumerates again, and a later address is seen.
  before = FakeInterfaces::Enumerations();
  // Two misses, one per form, must cost two enumerations. If misses were cached, an interface that
  // comes up later would stay unseen.
  EXPECT_EQ(GetSubnetIP(Addr("203.0.113.0"), 24), kNoLocalAddress);
  EXPECT_EQ(GetSubnetIPStr(Addr("203.0.113.0"), 24), "");
  EXPECT_EQ(FakeInterfaces::Enumerations(), before + 2);
  FakeInterfaces::Set({Addr("203.0.113.5")});
  EXPECT_EQ(GetSubnetIPStr(Addr("203.0.113.0"), 24), "203.0.113.5");
}

TEST(HostAddress, SubnetZeroAndSubnetTexts) {
  FakeInterfaces::Set({Addr("127.0.0.1"), Addr("192.0.2.10")});
  EXPECT_EQ(GetSubnetIP(0, 0), Addr("192.0.2.10"));
  EXPECT_EQ(GetSubnetIPStr(0, 0), "") << "subnet 0 gives no text, without any lookup";

  // The default replaces only text that does not parse as a subnet. A valid subnet without a local
  // address gives kNoLocalAddress instead.
  const uint32_t kDefault = Addr("10.9.9.9");
  EXPECT_EQ(GetSubnetIP("", kDefault), kDefault);
  EXPECT_EQ(GetSubnetIP("192.0.2.0", kDefault), kDefault);
  EXPECT_EQ(GetSubnetIP("192.0.2.0/x", kDefault), kDefault);
  // Length 25 avoids the /24 entries that an earlier test may have left in the cache.
  EXPECT_EQ(GetSubnetIP("192.0.2.0/25", kDefault), Addr("192.0.2.10"));
  EXPECT_EQ(GetSubnetIP("203.0.113.0/25", kDefault), kNoLocalAddress);
}

TEST(HostAddress, ConcurrentSubnetLookupsAgree) {
  FakeInterfaces::Set({Addr("192.0.2.10"), Addr("198.51.100.7")});
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        uint32_t subnet = htonl(ntohl(Addr("198.51.100.0")) + static_cast<uint32_t>(i));
        if (GetSubnetIP(subnet, 24) != Addr("198.51.100.7")) ++wrong;
        if (GetSubnetIPStr(subnet, 24) != "198.51.100.7") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(HostAddress, RealInterfacesIncludeLoopback) {
  // Null switches back to the system's own enumeration. The fake is reinstalled before the check,
  // so a failure cannot leave later tests on real interfaces.
  SetInterfaceListerForTest(nullptr);
  std::vector<uint32_t> real = ListInterfaceAddresses();
  SetInterfaceListerForTest(&FakeInterfaces::List);
  EXPECT_NE(std::find(real.begin(), real.end(), Addr("127.0.0.1")), real.end());
}

}  // namespace
}  // namespace plimb::tesk::common
