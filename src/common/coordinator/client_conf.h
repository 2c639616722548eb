// ClientConf: what a back-end factory is given to build a client. A plain
// record; Builder fills it. Each back end reads the fields it needs.
#pragma once

#include <cstdint>
#include <string>

namespace plimb::tesk::common::coordinator {

struct ClientConf {
  // The store's service addresses as one text; each back end splits it.
  std::string endpoints;
  // Load-balancing policy of the channel; empty means the transport's default.
  std::string load_balancer;
  // User name and password for the store's authentication. Never logged.
  std::string user;
  std::string password;
  // Lifetime of an authentication token, in seconds (Builder sets 300).
  int32_t auth_token_ttl = 0;
  // Switch the store's authentication on when the client is built.
  bool enable_auth = false;
};

}  // namespace plimb::tesk::common::coordinator
