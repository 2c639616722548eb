// The enumeration of this host's IPv4 interface addresses behind the host
// address utilities (common/host_address.h), and the seam through which tests
// replace it with an interface list of their own. Not part of the exported
// interface.
//
// Thread-safe: any thread may call ListInterfaceAddresses; tests set the
// lister before the code under test runs.
#pragma once

#include <cstdint>
#include <vector>

namespace plimb::tesk::common {

// The IPv4 addresses of the host's interfaces, network byte order, in the
// order getifaddrs lists them, leaving out entries without an address or of
// another family. Empty when the enumeration fails.
std::vector<uint32_t> ListInterfaceAddresses();

// Replaces the enumeration; nullptr restores getifaddrs.
using InterfaceLister = std::vector<uint32_t> (*)();
void SetInterfaceListerForTest(InterfaceLister lister);

}  // namespace plimb::tesk::common
