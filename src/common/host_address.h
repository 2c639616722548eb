// Host address utilities: IPv4 addresses and ports between their numeric and
// text forms, address lists, subnet notation, and this host's own addresses.
//
// Every address is an unsigned 32-bit value in network byte order (the layout
// of sockaddr_in::sin_addr, first octet in the lowest-addressed byte); every
// numeric port is an unsigned 16-bit value in network byte order. The
// all-ones address 255.255.255.255 (kNoLocalAddress) means that no local
// address was found. A mask length counts bits from the first octet's most
// significant bit: 0 is an empty mask, 32 or more a full one.
//
// Thread-safe: any thread may call any function. The host's name and address
// are found once per process, on the first call of GetHostname, GetHostIPStr,
// GetHostIP, GetSubnetIP or GetSubnetIPStr, and never refreshed; subnet
// lookups that find an address are cached for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plimb::tesk::common {

inline constexpr uint32_t kNoLocalAddress = 0xFFFFFFFFu;

// "10.0.0.1".
std::string InAddrToStr(uint32_t addr);
// "10.0.0.1:8080"; the port in decimal, "0" for port 0.
std::string InAddrToStr(uint32_t addr, uint16_t port);

// The address of a dotted IPv4 text, leading white space allowed, nothing
// after it; 0 for an empty text or anything else.
uint32_t StrToInAddr(const std::string& text);

// The address of "address[:port]" (as above; 0 when invalid). `*port`, when
// `port` is given, receives the port read after the first ":" by the rules of
// std::stoi (leading blanks and a sign allowed, trailing characters ignored)
// when it lies in 1..65534, else 0. A bad port never fails the address.
uint32_t StrToInAddr(const std::string& text, uint16_t* port);

// Splits `text` at every "," and ";" and appends one (address, port) entry per
// element, parsed as above, in text order and whatever the result: an empty
// element appends (0, 0), an invalid address (0, its port). `out` is not
// cleared first. Returns 0.
// REQUIRES: out != nullptr.
int StrToInAddrs(const std::string& text, std::vector<std::pair<uint32_t, uint16_t>>* out);

// Parses "address/length". Returns false unless the text has exactly one "/".
// Given outputs start as address 0 and length 32. `*addr` receives
// StrToInAddr of the first part (0 when invalid, which does not fail the
// parse). When `mask_len` is given, the second part is read as by std::stoi:
// false when that fails (the address stays stored), else its low 8 bits are
// stored, with no range check (40 stays 40, 300 becomes 44).
bool ParseSubnetMask(const std::string& text, uint32_t* addr, uint8_t* mask_len);

// The first IPv4 address of this host's interfaces (in enumeration order)
// inside subnet/mask_len, skipping 127.0.0.1 unless the subnet is exactly
// 127.0.0.1; kNoLocalAddress if none. Enumerates the interfaces on every
// call. With subnet 0 and length 0: the first non-loopback address.
uint32_t GetLocalInAddr(uint32_t subnet, uint8_t mask_len);

// GetLocalInAddr, cached per (subnet, mask_len): subnets that differ in host
// bits are separate entries. Not-found results are not cached.
uint32_t GetSubnetIP(uint32_t subnet, uint8_t mask_len);
// GetSubnetIP of the parsed "address/length"; `default_addr` when the text is
// empty or does not parse. A subnet without a local address gives
// kNoLocalAddress, not the default.
uint32_t GetSubnetIP(const std::string& subnet, uint32_t default_addr);
// The dotted text of GetSubnetIP; "" when nothing is found, and "" at once for
// subnet 0.
std::string GetSubnetIPStr(uint32_t subnet, uint8_t mask_len);

// This host's name ("" if gethostname failed).
const std::string& GetHostname();
// The dotted text of GetHostIP() ("255.255.255.255" when no address was
// found; "" if gethostname failed).
const std::string& GetHostIPStr();
// The host's first non-loopback IPv4 address, kNoLocalAddress if it has none,
// 0 if gethostname failed.
uint32_t GetHostIP();

}  // namespace plimb::tesk::common
