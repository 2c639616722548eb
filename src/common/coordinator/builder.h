// Builder: builds a coordinator client of a back end chosen by name.
//
//   auto client = Builder("etcd", "127.0.0.1:2379").AuthTokenTTL(60).NewClient();
//
// The process's factory table has one row per back end compiled into the
// library ("etcd", "tesk"); names are compared exactly, with case. A Builder is
// a short-lived value: construct, optionally set, NewClient, discard. One
// Builder belongs to one thread; several threads may build clients at once.
#pragma once

#include <memory>
#include <string>

#include "common/coordinator/client.h"
#include "common/coordinator/client_conf.h"

namespace plimb::tesk::common::coordinator {

class Builder {
 public:
  // Takes the back end's name and the store's addresses, sets the token
  // lifetime to 300 s and reads `coordinator_enable_auth` from the section
  // "coordinator" of the main configuration file.
  // Throws what the configuration reader throws for a malformed file.
  Builder(std::string type, std::string endpoints);

  Builder& UserAuth(std::string user, std::string password);
  Builder& AuthTokenTTL(int ttl);
  Builder& LoadBalancer(std::string name);

  // Builds a new client with the back end's factory. Empty when the name is
  // not in the table (nothing is logged) or the factory failed (the factory
  // logs why). Calibrates the processor clock once per process before the
  // first factory call. The builder keeps no reference to the client.
  std::shared_ptr<Client> NewClient();

 private:
  std::string type;
  ClientConf conf;
};

}  // namespace plimb::tesk::common::coordinator
