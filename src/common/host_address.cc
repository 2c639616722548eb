#include "common/host_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <stdexcept>

#include "common/interface_addresses.h"
#include "common/sharded_map.h"

namespace plimb::tesk::common {
namespace {

// Reads `text` as std::stoi does; nothing when it does not hold an int.
std::optional<int> ReadInt(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return std::nullopt;
}

// Splits at every character of `separators`, keeping empty parts.
std::vector<std::string> Split(const std::string& text, const char* separators) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    size_t end = text.find_first_of(separators, begin);
    parts.push_back(text.substr(begin, end == std::string::npos ? end : end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

// The top `mask_len` bits, in network byte order. Shifting a 32-bit value by
// 32 is undefined, so lengths 0 and 32 or more are answered directly.
uint32_t MaskOf(uint8_t mask_len) {
  if (mask_len == 0) return 0;
  if (mask_len >= 32) return 0xFFFFFFFFu;
  return htonl(0xFFFFFFFFu << (32 - mask_len));
}

// The process-wide host values and the subnet cache, built on first use.
class LocalAddressInfo {
 public:
  struct SubnetEntry {
    uint32_t addr;
    std::string text;
  };

  static LocalAddressInfo& Instance() {
    // Never destroyed: the references handed out stay valid through exit.
    static LocalAddressInfo* info = new LocalAddressInfo;
    return *info;
  }

  const std::string& hostname() const { return hostname_; }
  const std::string& host_ip_str() const { return host_ip_str_; }
  uint32_t host_ip() const { return host_ip_; }

  // The cached entry of (subnet, mask_len), finding and caching it first if
  // needed; nothing when the subnet holds no local address.
  std::optional<SubnetEntry> Lookup(uint32_t subnet, uint8_t mask_len) {
    uint64_t key = (uint64_t{subnet} << 8) | mask_len;
    if (std::optional<SubnetEntry> cached = subnets_.Find(key)) return cached;
    // No lock held while enumerating: racing threads may both enumerate, and
    // the first to store wins.
    uint32_t addr = GetLocalInAddr(subnet, mask_len);
    if (addr == kNoLocalAddress) return std::nullopt;
    std::optional<SubnetEntry> stored;
    subnets_.InsertAndVisit(key, SubnetEntry{addr, InAddrToStr(addr)},
                            [&](const SubnetEntry& entry) { stored = entry; });
    return stored;
  }

 private:
  LocalAddressInfo() {
    char name[256] = {};
    // One byte short of the buffer, so a name that fills it stays terminated.
    if (::gethostname(name, sizeof(name) - 1) != 0) return;
    hostname_ = name;
    host_ip_ = GetLocalInAddr(0, 0);
    host_ip_str_ = InAddrToStr(host_ip_);
  }

  std::string hostname_;
  std::string host_ip_str_;
  uint32_t host_ip_ = 0;
  // Key: subnet address (unmasked) << 8 | mask length. Entries are only added.
  ShardedMap<uint64_t, SubnetEntry> subnets_;
};

}  // namespace

std::string InAddrToStr(uint32_t addr) {
  char text[INET_ADDRSTRLEN] = {};
  struct in_addr in {};
  in.s_addr = addr;
  ::inet_ntop(AF_INET, &in, text, sizeof(text));
  return text;
}

std::string InAddrToStr(uint32_t addr, uint16_t port) {
  return InAddrToStr(addr) + ":" + std::to_string(ntohs(port));
}

uint32_t StrToInAddr(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  // inet_pton stops at a NUL; an embedded one must not hide what follows it.
  if (begin == text.size() || text.find('\0', begin) != std::string::npos) return 0;
  struct in_addr in {};
  if (::inet_pton(AF_INET, text.c_str() + begin, &in) != 1) return 0;
  return in.s_addr;
}

uint32_t StrToInAddr(const std::string& text, uint16_t* port) {
  if (port) *port = 0;
  size_t colon = text.find(':');
  uint32_t addr = StrToInAddr(text.substr(0, colon));
  if (colon == std::string::npos || port == nullptr) return addr;
  std::optional<int> value = ReadInt(text.substr(colon + 1));
  // 65535 is refused along with 0 and everything out of range.
  if (value && *value >= 1 && *value <= 65534) *port = htons(static_cast<uint16_t>(*value));
  return addr;
}

int StrToInAddrs(const std::string& text, std::vector<std::pair<uint32_t, uint16_t>>* out) {
  for (const std::string& element : Split(text, ",;")) {
    uint16_t port = 0;
    uint32_t addr = StrToInAddr(element, &port);
    out->emplace_back(addr, port);
  }
  return 0;
}

bool ParseSubnetMask(const std::string& text, uint32_t* addr, uint8_t* mask_len) {
  if (addr) *addr = 0;
  if (mask_len) *mask_len = 32;
  std::vector<std::string> parts = Split(text, "/");
  if (parts.size() != 2) return false;
  if (addr) *addr = StrToInAddr(parts[0]);
  if (mask_len == nullptr) return true;
  std::optional<int> value = ReadInt(parts[1]);
  if (!value) return false;
  *mask_len = static_cast<uint8_t>(*value);
  return true;
}

uint32_t GetLocalInAddr(uint32_t subnet, uint8_t mask_len) {
  const uint32_t mask = MaskOf(mask_len);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  for (uint32_t addr : ListInterfaceAddresses()) {
    if (addr == loopback && subnet != loopback) continue;
    if ((addr & mask) == (subnet & mask)) return addr;
  }
  return kNoLocalAddress;
}

uint32_t GetSubnetIP(uint32_t subnet, uint8_t mask_len) {
  std::optional<LocalAddressInfo::SubnetEntry> entry =
      LocalAddressInfo::Instance().Lookup(subnet, mask_len);
  return entry ? entry->addr : kNoLocalAddress;
}

uint32_t GetSubnetIP(const std::string& subnet, uint32_t default_addr) {
  if (subnet.empty()) return default_addr;
  uint32_t addr = 0;
  uint8_t mask_len = 0;
  if (!ParseSubnetMask(subnet, &addr, &mask_len)) return default_addr;
  return GetSubnetIP(addr, mask_len);
}

std::string GetSubnetIPStr(uint32_t subnet, uint8_t mask_len) {
  if (subnet == 0) return "";
  std::optional<LocalAddressInfo::SubnetEntry> entry =
      LocalAddressInfo::Instance().Lookup(subnet, mask_len);
  return entry ? entry->text : "";
}

const std::string& GetHostname() { return LocalAddressInfo::Instance().hostname(); }

const std::string& GetHostIPStr() { return LocalAddressInfo::Instance().host_ip_str(); }

uint32_t GetHostIP() { return LocalAddressInfo::Instance().host_ip(); }

}  // namespace plimb::tesk::common
