/*
 * Converts between text and IPv4 endpoints. Both parsers split the text with SplitHostPort, and
 * hostname2endpoint asks the resolver only when the numeric form fails. The caller's EndPoint is
 * written only on success.
 */
#include "common/rpc/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstring>

namespace plimb::tesk::rpc {
namespace {

// The casts matter: isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits "host:port" at the last ':' and parses the port.
bool SplitHostPort(std::string_view text, std::string* host, int* port) {
  text = Trim(text);
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view digits = text.substr(colon + 1);
  // Five digits keep the value at 99999 or less, so the int cannot overflow before the range
  // check; "65536" gets that far and is refused there.
  if (digits.empty() || digits.size() > 5) return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  host->assign(text.substr(0, colon));
  *port = value;
  return true;
}

}  // namespace

std::string endpoint2str(const EndPoint& point) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &point.ip, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(point.port);
}

int str2endpoint(std::string_view text, EndPoint* point) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(text, &host, &port)) return -1;
  in_addr ip{};
  if (inet_pton(AF_INET, host.c_str(), &ip) != 1) return -1;
  point->ip = ip;
  point->port = port;
  return 0;
}

int hostname2endpoint(std::string_view text, EndPoint* point) {
  if (str2endpoint(text, point) == 0) return 0;
  std::string host;
  int port = 0;
  // Refuses ":80", which has a port but no host to look up.
  if (!SplitHostPort(text, &host, &port) || host.empty()) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // Blocks the calling thread while the name is resolved.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return -1;
  // The cast holds because the hints ask for AF_INET only.
  point->ip = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  point->port = port;
  freeaddrinfo(result);
  return 0;
}

}  // namespace plimb::tesk::rpc
