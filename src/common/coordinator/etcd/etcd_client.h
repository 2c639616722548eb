// The etcd back end's client: the factory that the builder runs for the type
// "etcd", the channel it makes, and EtcdClient, which owns the client's
// key-value, watcher, lease and lock objects.
//
// One client has one gRPC channel (plaintext, as etcd's client port speaks it)
// and one AuthToken; every object of the client gets its own stub on that
// channel and a share of that token. Each object runs its own completion
// thread (and the threads its header names); see their headers.
#pragma once

#include <memory>
#include <string>

#include "common/coordinator/client.h"
#include "common/coordinator/client_conf.h"

// Declared only, so that the client factory does not parse gRPC.
namespace grpc {
class Channel;
class ChannelArguments;
}  // namespace grpc

namespace plimb::tesk::common::coordinator::etcd {

class AuthToken;

// Builds an etcd client from `conf`: shuffles `conf.endpoints` into the
// channel's target, makes the channel with MakeChannelArguments, sets the
// cluster's authentication up (AuthToken::EnableAuth, up to three attempts
// when etcd reports a time-out) and builds the EtcdClient. Empty, with the
// cause logged, when the endpoint list is malformed, the channel cannot be
// made or authentication cannot be set up. Runs on the caller's thread and
// blocks while authentication is set up. Reads the endpoint list, the
// load-balancer name, the token lifetime and the enable-authentication flag;
// the user name and password of `conf` play no part (the root user's password
// is derived from the deployment's settings).
std::shared_ptr<Client> NewClient(const ClientConf& conf);

// Splits `uris` ("[scheme:]host:port,..."; a scheme on any piece applies to
// all) and writes its host:port entries to `*shuffled` in a random order,
// preceded by "<scheme>:" when a piece carried one. False, leaving
// `*shuffled` untouched, when a piece does not split into two or three parts
// at ':' (an empty list, an empty piece, a missing port, more colons).
// Thread-safe.
bool shuffle_etcd_uri(const std::string& uris, std::string* shuffled);

// The channel's arguments: unbounded message sizes, keep-alive pings every
// 3 s (1 s time-out, none without calls), reconnect back-off 100-200 ms, the
// load-balancing policy `load_balancer` when not empty, and kServiceConfigJson.
grpc::ChannelArguments MakeChannelArguments(const std::string& load_balancer);

// The channel's service configuration: gRPC retries (3 attempts, 1 s back-off)
// on UNAVAILABLE and UNAUTHENTICATED for KV, Watch, the unary Lease calls,
// Auth, Election and Lock (not for LeaseKeepAlive or Cluster).
extern const char* const kServiceConfigJson;

// The etcd Client. Exists only fully built (NewClient): the constructor
// makes every area object, each with a new stub on `channel` and a share of
// `auth_token`. Destruction releases the client's own references to the
// token and the channel, then destroys lock, lease, watcher and kv in that
// order, each joining its threads. Thread-safe as Client says.
//
// NewClient and NewElection hand out their objects with a deleter that runs
// the destruction on a fresh thread when the last reference drops on one of
// the library's threads (a continuation or callback that held it:
// common/executor/library_thread.h), so it never waits for the thread that
// runs it; the drop itself returns at once there.
class EtcdClient : public Client {
 public:
  EtcdClient(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<AuthToken> auth_token);
  ~EtcdClient() override;

  // A new election on its own stub, window and threads, sharing this
  // client's channel and token; the caller owns it and it may outlive the
  // client. Any thread.
  std::shared_ptr<Election> NewElection(const std::string& name, int64_t lease_id) override;

  // Returns 0: etcd callbacks run on the back end's own threads.
  int Completion(int max) override;

 private:
  // Never changed after construction; read by NewElection from any thread.
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<AuthToken> auth_token;
};

}  // namespace plimb::tesk::common::coordinator::etcd
