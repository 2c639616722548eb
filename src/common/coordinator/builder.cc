/*
 * Collects the settings of a coordinator client and hands them to the factory registered under the
 * chosen name. The constructor fills in defaults and the configured authentication switch, the
 * chained setters overwrite single fields, and NewClient passes on the result.
 */
#include "common/coordinator/builder.h"

#include <utility>

#include "common/configs.h"
#include "common/coordinator/client_factory.h"
#include "common/perf_clock/perf_clock.h"

namespace plimb::tesk::common::coordinator {
namespace {
constexpr int32_t kDefaultAuthTokenTtlSeconds = 300;
}  // namespace

Builder::Builder(std::string type, std::string endpoints) : type(std::move(type)) {
  conf.endpoints = std::move(endpoints);
  conf.auth_token_ttl = kDefaultAuthTokenTtlSeconds;
  Configs coordinator_conf("coordinator");
  // A missing file leaves the option's compiled-in default, so construction still succeeds.
  coordinator_conf.ReadConfFile(coordinator_conf.config_file);
  conf.enable_auth = coordinator_conf.coordinator_enable_auth;
}

Builder& Builder::UserAuth(std::string user, std::string password) {
  conf.user = std::move(user);
  conf.password = std::move(password);
  return *this;
}

Builder& Builder::AuthTokenTTL(int ttl) {
  conf.auth_token_ttl = ttl;
  return *this;
}

Builder& Builder::LoadBalancer(std::string name) {
  conf.load_balancer = std::move(name);
  return *this;
}

std::shared_ptr<Client> Builder::NewClient() {
  ClientFactory factory = FindClientFactory(type);
  // Tested before the clock is initialised, so an unknown name costs no calibration.
  if (!factory) return nullptr;
  PerfClock::Init();
  return factory(conf);
}

}  // namespace plimb::tesk::common::coordinator
