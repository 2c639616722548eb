/*
 * Turns a configuration into a working etcd client. NewClient shuffles the endpoints into one gRPC
 * target, makes the channel, settles the cluster's authentication over it and only then constructs
 * EtcdClient, which gives each area object its own stub and a share of the token. That order
 * matters: EnableAuth writes the token object's state without a lock, so nothing else may hold it
 * yet. A failing step gives an empty pointer, except that an authentication time-out is tried
 * again.
 */
#include "common/coordinator/etcd/etcd_client.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_election.h"
#include "common/coordinator/etcd/etcd_kv.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/coordinator/etcd/etcd_lock.h"
#include "common/coordinator/etcd/etcd_retry_rule.h"
#include "common/coordinator/etcd/etcd_watch.h"
#include "common/executor/library_thread.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

// Splits `text` at every `sep`, keeping empty pieces.
std::vector<std::string> Split(const std::string& text, char sep) {
  // An empty text gives one empty piece, and "a:1," split at ',' gives "a:1" and an empty piece,
  // so callers that count parts notice stray separators.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Whether etcd's answer to the auth bootstrap means "try again": its request
// timed out or the connection's keep-alive gave up (whole text, any case).
bool IsEnableAuthTimeout(const Error& error) {
  const std::string_view message = error.Message();
  for (std::string_view text : {"etcdserver: request timed out", "keepalive watchdog timeout"}) {
    // The sizes must match first: strncasecmp looks at text.size() bytes only, so a longer message
    // that merely starts with the text would pass.
    if (message.size() == text.size() &&
        strncasecmp(message.data(), text.data(), text.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// An entry without "method" covers its whole service; Lease is listed by method, which is what
// leaves its keep-alive stream out. maxAttempts counts the first try, and retries made by the
// callers come on top. With a multiplier of 1 the back-off does not grow towards maxBackoff.
const char* const kServiceConfigJson = R"json({
  "methodConfig": [{
    "name": [
      {"service": "etcdserverpb.KV"},
      {"service": "etcdserverpb.Watch"},
      {"service": "etcdserverpb.Lease", "method": "LeaseGrant"},
      {"service": "etcdserverpb.Lease", "method": "LeaseRevoke"},
      {"service": "etcdserverpb.Lease", "method": "LeaseLeases"},
      {"service": "etcdserverpb.Lease", "method": "LeaseTimeToLive"},
      {"service": "etcdserverpb.Auth"},
      {"service": "v3electionpb.Election"},
      {"service": "v3lockpb.Lock"}
    ],
    "retryPolicy": {
      "maxAttempts": 3,
      "initialBackoff": "1s",
      "maxBackoff": "3s",
      "backoffMultiplier": 1,
      "retryableStatusCodes": ["UNAVAILABLE", "UNAUTHENTICATED"]
    }
  }]
})json";

grpc::ChannelArguments MakeChannelArguments(const std::string& load_balancer) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(2147483647);
  args.SetMaxReceiveMessageSize(2147483647);
  args.SetInt("grpc.keepalive_time_ms", 3000);
  args.SetInt("grpc.keepalive_timeout_ms", 1000);
  args.SetInt("grpc.keepalive_permit_without_calls", 0);
  args.SetInt("grpc.max_reconnect_backoff_ms", 200);
  args.SetInt("grpc.min_reconnect_backoff_ms", 100);
  args.SetInt("grpc.initial_reconnect_backoff_ms", 100);
  if (!load_balancer.empty()) {
    TESK_LOG(coordinator_logger, info) << "load_balancer:" << logger::Outside(load_balancer);
    args.SetLoadBalancingPolicyName(load_balancer);
  }
  args.SetServiceConfigJSON(kServiceConfigJson);
  return args;
}

bool shuffle_etcd_uri(const std::string& uris, std::string* shuffled) {
  std::string scheme;
  bool has_scheme = false;
  std::vector<std::string> entries;
  // For "ipv4:a:1,b:2" the first piece has three parts and sets the scheme, the second has two, so
  // the entries are "a:1" and "b:2" and the result may be "ipv4:b:2,a:1". A gRPC target carries
  // its scheme once, ahead of the whole list. When several pieces carry one, the last wins.
  for (const std::string& piece : Split(uris, ',')) {
    std::vector<std::string> parts = Split(piece, ':');
    if (parts.size() == 3) {
      scheme = parts[0];
      has_scheme = true;
      entries.push_back(parts[1] + ":" + parts[2]);
    } else if (parts.size() == 2) {
      entries.push_back(piece);
    } else {
      TESK_LOG(coordinator_logger, warning) << "uri format cannot be shuffled. uri:"
                                            << logger::Outside(uris);
      return false;
    }
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::minstd_rand0 engine(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  std::shuffle(entries.begin(), entries.end(), engine);
  std::string out = has_scheme ? scheme + ":" : std::string();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",";
    out += entries[i];
  }
  *shuffled = std::move(out);
  return true;
}

std::shared_ptr<Client> NewClient(const ClientConf& conf) {
  grpc::ChannelArguments args = MakeChannelArguments(conf.load_balancer);
  const int auth_flag = conf.enable_auth ? 1 : 0;
  TESK_LOG(coordinator_logger, info)
      << "url=" << logger::Outside(conf.endpoints) << " enable auth=" << auth_flag;

  std::string target;
  if (!shuffle_etcd_uri(conf.endpoints, &target)) {
    TESK_LOG(coordinator_logger, error)
        << "url format error. url=" << logger::Outside(conf.endpoints) << " enable auth="
        << auth_flag;
    return nullptr;
  }
  TESK_LOG(coordinator_logger, info)
      << "after shuffle. url=" << logger::Outside(target) << " enable auth=" << auth_flag;

  // Making the channel contacts no server. The first traffic is EnableAuth's below, so an
  // unreachable cluster shows up there, not as a null channel.
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (channel == nullptr) {
    TESK_LOG(coordinator_logger, error)
        << "grpc create channel error. url=" << logger::Outside(target) << " enable auth="
        << auth_flag;
    return nullptr;
  }

  // The options hold views into these strings, so `secrets` must live until the AuthToken
  // constructor has copied them.
  const AuthSecrets secrets = ReadAuthSecrets();
  AuthToken::Options options;
  options.enable = conf.enable_auth;
  options.ttl = conf.auth_token_ttl;
  options.user = "root";
  options.pass = secrets.password_seed;
  options.mask = secrets.password_mask;
  options.aes_key = secrets.aes_key;
  options.aes_iv = secrets.aes_iv;
  auto auth_token = std::make_shared<AuthToken>(channel, options);

  // Attempts follow each other without a pause. Only a time-out leads to another one; when they
  // run out, each failure has been logged as a warning.
  for (int attempt = 0; attempt < kEnableAuthRetry.max_attempts; ++attempt) {
    TESK_LOG(coordinator_logger, info) << "start enable auth";
    Error error = auth_token->EnableAuth();
    if (error.Ok()) {
      return std::shared_ptr<EtcdClient>(new EtcdClient(std::move(channel), std::move(auth_token)),
                                         DeleteOffLibraryThreads<EtcdClient>());
    }
    if (!IsEnableAuthTimeout(error)) {
      TESK_LOG(coordinator_logger, error)
          << "enable auth error, errcode:" << error.Code() << " errmsg:"
          << logger::Outside(error.Message())
          << " count:" << attempt;
      return nullptr;
    }
    TESK_LOG(coordinator_logger, warning)
        << "retry enable auth, errcode:" << error.Code() << " errmsg:"
        << logger::Outside(error.Message())
        << " count:" << attempt;
  }
  return nullptr;
}

// The parameters hide the members of the same name and are already moved from when the body runs,
// so a bare `channel` would be null: hence `this->`.
EtcdClient::EtcdClient(std::shared_ptr<grpc::Channel> channel,
                       std::shared_ptr<AuthToken> auth_token)
    : channel(std::move(channel)), auth_token(std::move(auth_token)) {
  // One line per area object, in the order they are built (and the reverse
  // of the order they are destroyed in).
  kv = std::make_unique<EtcdKV>(etcdserverpb::KV::NewStub(this->channel), this->auth_token);
  watcher =
      std::make_unique<EtcdWatcher>(etcdserverpb::Watch::NewStub(this->channel), this->auth_token);
  lease = std::make_unique<EtcdLease>(etcdserverpb::Lease::NewStub(this->channel), this->auth_token);
  // The lock gets a plain pointer to the client that owns it, which keeps nothing alive. By now
  // kv, watcher and lease are in place.
  lock = std::make_unique<EtcdLock>(v3lockpb::Lock::NewStub(this->channel), this->auth_token, this);
}

EtcdClient::~EtcdClient() {
  // The area objects hold their own references to both.
  auth_token.reset();
  channel.reset();
}

std::shared_ptr<Election> EtcdClient::NewElection(const std::string& name, int64_t lease_id) {
  // The stub and the election take shared references of their own, which is why the channel and
  // the token last after this client is gone.
  return std::shared_ptr<EtcdElection>(
      new EtcdElection(v3electionpb::Election::NewStub(channel), auth_token, name, lease_id),
      DeleteOffLibraryThreads<EtcdElection>());
}

int EtcdClient::Completion(int max) { return 0; }

}  // namespace plimb::tesk::common::coordinator::etcd
