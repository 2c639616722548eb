/*
 * Collects the host's IPv4 interface addresses with getifaddrs, unless an atomically held function
 * pointer is set, which then supplies the list instead.
 */
#include "common/interface_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

namespace plimb::tesk::common {
namespace {

std::vector<uint32_t> ListWithGetifaddrs() {
  std::vector<uint32_t> addrs;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addrs;
  for (const struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may leave ifa_addr null, so this test must precede the family read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    addrs.push_back(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  return addrs;
}

std::atomic<InterfaceLister> lister{nullptr};  // nullptr: getifaddrs

}  // namespace

std::vector<uint32_t> ListInterfaceAddresses() {
  // Loaded once, so the null test and the call see the same pointer even if a store intervenes.
  InterfaceLister replaced = lister.load(std::memory_order_acquire);
  return replaced ? replaced() : ListWithGetifaddrs();
}

void SetInterfaceListerForTest(InterfaceLister replacement) {
  lister.store(replacement, std::memory_order_release);
}

}  // namespace plimb::tesk::common
