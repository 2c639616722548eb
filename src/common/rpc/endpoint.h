// EndPoint: an IPv4 address and a port, the transport's name for a peer.
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace plimb::tesk::rpc {

struct EndPoint {
  in_addr ip{};  // network byte order
  int port = 0;

  bool operator==(const EndPoint& o) const {
    return ip.s_addr == o.ip.s_addr && port == o.port;
  }
  bool operator!=(const EndPoint& o) const { return !(*this == o); }
};

// "ip:port", e.g. "127.0.0.1:8000".
std::string endpoint2str(const EndPoint& point);

// Parses "ip:port" (a dotted IPv4 quad, leading and trailing blanks allowed,
// port 0..65535). Returns 0 on success, -1 on a malformed text.
int str2endpoint(std::string_view text, EndPoint* point);

// Like str2endpoint, but also accepts "host:port", resolving the host once
// (first IPv4 address). Returns 0 on success, -1 otherwise.
int hostname2endpoint(std::string_view text, EndPoint* point);

}  // namespace plimb::tesk::rpc
