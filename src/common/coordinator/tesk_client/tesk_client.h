// TeskClient: the native back end's coordinator client, and its factory
// teskclient::NewClient (the builder's back end "tesk", which the gateway
// always uses).
//
// The client's kv is a TeskKV and its watcher a TeskWatch, both over the
// client's TeskServiceStub; it has no lease, no lock and no elections.
// Completion runs queued watch and notification callbacks on the calling
// thread; nothing in the library calls it.
//
// Threads: NewClient blocks the calling thread (leader discovery and the
// first routing refresh). Afterwards any thread may use the client.
// Destroying it shuts the stub down (no more routing refreshes or queued
// callbacks; it waits for a refresh under way to end its current attempt);
// key-value calls still in flight hold the stub and are completed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/coordinator/client.h"
#include "common/coordinator/client_conf.h"

namespace plimb::tesk::common::coordinator::teskclient {

class TeskServiceStub;

class TeskClient : public Client {
 public:
  // REQUIRES: `stub` has been initialised.
  explicit TeskClient(std::shared_ptr<TeskServiceStub> stub);
  ~TeskClient() override;

  // Always empty: the native back end has no elections.
  std::shared_ptr<Election> NewElection(const std::string& name, int64_t lease_id) override;
  // Runs up to `max` queued callbacks; returns how many ran.
  int Completion(int max) override;

 private:
  const std::shared_ptr<TeskServiceStub> stub_;
};

// Builds the native back end over the key-value masters of
// `conf.endpoints` (the other fields are not read). Empty, after the error
// record "fail to init stub, error=<code> , message=<text>", when no master
// leader, slot view or timer could be had.
std::shared_ptr<Client> NewClient(const ClientConf& conf);

}  // namespace plimb::tesk::common::coordinator::teskclient
