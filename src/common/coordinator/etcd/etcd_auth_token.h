// AuthToken: the etcd cluster's authentication for one client: the bootstrap
// that switches it on, the cached token, and the token step of every call.
//
// The root user's password is never configured as such: GenPass derives it
// from the deployment's secrets (a password seed and a mask, XORed, encrypted
// with AES-128-CBC under a key and an IV, Base64-encoded, cut to 15
// characters). Every client of one cluster must use the same four secrets:
// the first one registers the password, the later ones authenticate with it.
// The secrets are read by ReadAuthSecrets from their own section of the main
// configuration file, outside the option table, so that no dump prints them;
// they default to empty. Neither they, nor the password, nor a token is ever
// written to a log.
//
// Lifecycle: the client factory makes one AuthToken (std::make_shared), runs
// EnableAuth on its own thread before any other etcd object exists, then
// shares it with every etcd object of the client. While the cluster's
// authentication is off, no token is used and Reset does nothing.
//
// Threads: EnableAuth before sharing; GetTokenRenewed, Reset and the token
// templates from any thread. `token_` and `expire_ns_` are guarded by
// `token_mutex_`; a renewal (a blocking Authenticate call) runs with it held
// exclusively, so concurrent callers that find the token stale cause one
// renewal, not one each. Everything else is written before the object is
// shared and read without a lock.
//
// Every blocking call of this file (the bootstrap's Auth calls, Authenticate,
// MemberList) has a deadline: Options::call_timeout.
//
// Kept as etcd works: switching authentication on when a root user already
// exists with another password locks every client out, since etcd cannot
// check a password while its authentication is off. EnableAuth warns when it
// meets an existing root user. The channel is plaintext, as etcd's client
// port speaks it here; the token travels in the clear on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/coordinator/error.h"
#include "common/coordinator/future/future.h"
#include "common/coordinator/ready_future.h"

// Declared only: the header is included by every etcd object and by the
// client factory, which need not parse gRPC's channel or etcd's schemas.
namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc
namespace plimb::tesk::etcdserverpb {
class MemberListResponse;
}  // namespace plimb::tesk::etcdserverpb

namespace plimb::tesk::common::coordinator::etcd {

// The deployment's secrets of the root password's derivation.
struct AuthSecrets {
  std::string password_seed;  // 32 hexadecimal characters
  std::string password_mask;  // XORed into the seed; same form
  std::string aes_key;        // 16 characters, used as the 16 key bytes
  std::string aes_iv;         // 16 characters, used as the 16 IV bytes
};

// The section of the main configuration file that holds the secrets, and its
// keys: password_seed, password_mask, aes_key, aes_iv.
inline constexpr char kAuthSecretsSection[] = "etcd_auth";

// Reads the secrets from section kAuthSecretsSection of the configuration
// file at `path` (the library's main file: DefaultConfigPath()). Missing
// file, section or keys leave the fields empty; a file that cannot be parsed
// is logged (without its content) and gives empty secrets.
AuthSecrets ReadAuthSecrets(const std::string& path);
AuthSecrets ReadAuthSecrets();

class AuthToken {
 public:
  struct Options {
    bool enable = false;  // switch the cluster's authentication on when it is off
    int32_t ttl = 300;    // the cluster's token lifetime, seconds
    std::string_view user;      // the etcd user, "root"
    std::string_view pass;      // the password seed (AuthSecrets)
    std::string_view mask;      // the mask (AuthSecrets)
    std::string_view aes_key;   // AuthSecrets
    std::string_view aes_iv;    // AuthSecrets
    // Deadline of each blocking Auth and Cluster call.
    std::chrono::milliseconds call_timeout{15000};
  };

  // No channel, no secrets: every call reports an error. Unused by the library.
  AuthToken();
  // Copies the options (the views need to live for the call only). The token
  // is used for checked_ttl = (ttl < 6 ? 1 : ttl / 3) seconds. Logs a warning
  // "user.empty()" or "pass.empty()" when the user or the seed is missing;
  // such an object can still probe the cluster (EnableAuth succeeds against a
  // cluster without authentication when `enable` is off) but cannot derive
  // the password, so it can neither switch authentication on nor get a token.
  AuthToken(std::shared_ptr<grpc::Channel> channel, const Options& options);
  AuthToken(const AuthToken&) = delete;
  AuthToken& operator=(const AuthToken&) = delete;

  // Finds out whether the cluster's authentication is on; when it is off and
  // `enable` is set, adds the root user with the derived password, grants it
  // the role "root" and switches authentication on. Returns a clear Error
  // when authentication is in the wanted state, else the failing call's
  // error. Blocks (each call at most call_timeout).
  // REQUIRES: not yet shared with other threads.
  Error EnableAuth();

  // Puts the token in `*token`: empty with a clear Error when authentication
  // is off; the cached one while it is valid; else a new one from a blocking
  // Authenticate call (at most call_timeout), cached for checked_ttl seconds.
  // A failed renewal leaves the cache as it was and `*token` empty.
  // REQUIRES: token != nullptr.
  Error GetTokenRenewed(std::string* token);

  // Drops the cached token so that the next GetTokenRenewed renews it; for a
  // call that etcd answered with "etcdserver: invalid auth token". Does
  // nothing while authentication is off.
  void Reset();

  // Whether EnableAuth found or made the cluster's authentication on.
  bool auth_enabled() const { return auth_enabled_; }
  int64_t checked_ttl() const { return checked_ttl_; }

  // The bootstrap's steps, each one blocking call without a token. AuthStatus
  // probes with AuthDisable, which changes nothing on a cluster without
  // authentication and is refused with "etcdserver: user name is empty" by
  // one with it; `*enabled` receives which.
  Error AuthStatus(bool* enabled) const;
  Error UserAdd() const;
  Error GrantRole() const;
  Error AuthEnable() const;

  // The root password; empty when the secrets cannot derive one (no seed, or
  // a key or IV not of 16 bytes).
  std::string GenPass() const;
  // AES-128-CBC without padding of `plain` under `key` and `iv`: a vector of
  // plain.size() + 16 bytes, zero-filled, holding the ciphertext of every
  // whole 16-byte block from the start. Empty when key or iv is not 16 bytes.
  static std::vector<unsigned char> AesEncrypt(const std::string& plain, std::string_view key,
                                               std::string_view iv);
  // Base64 in OpenSSL's block layout: lines of 64 characters, each (the last
  // one too) ending with a newline.
  static std::string Base64Encode(const unsigned char* data, unsigned int size);

 private:
  // The deadline of one blocking call from now.
  std::chrono::system_clock::time_point CallDeadline() const;
  // Whether the cached token is valid at `now_ns` (steady clock).
  // REQUIRES: token_mutex_ held (shared or exclusive).
  bool TokenValid(int64_t now_ns) const { return !token_.empty() && now_ns < expire_ns_; }
  // Fills `*password` or returns the error that no password can be derived.
  Error Password(std::string* password) const;

  const std::string user_;
  const std::string pass_;
  const std::string mask_;
  const std::string aes_key_;
  const std::string aes_iv_;
  const int64_t checked_ttl_;
  const std::chrono::milliseconds call_timeout_;
  const std::shared_ptr<grpc::Channel> channel_;  // null only for the default object
  const bool enable_;
  bool auth_enabled_ = false;  // written by EnableAuth before sharing

  mutable std::shared_mutex token_mutex_;  // guards token_ and expire_ns_
  std::string token_;                      // empty: none
  int64_t expire_ns_ = 0;                  // steady-clock nanoseconds; the token is stale from then
};

// The token step of a call: gets a token (up to N retries while the error is
// worth one, no pause: N + 1 attempts as etcd_retry_rule.h counts them) and, when there is one and `context` is not null, adds
// it to the request metadata under "token". Logs a warning "slow op: Nms
// retry=R" when the step took more than 20 ms. Returns the last error.
// REQUIRES: auth_token != nullptr.
template <int N>
Error AddTokenToContextRetry(const std::shared_ptr<AuthToken>& auth_token,
                             grpc::ClientContext* context);
// The same with the number of retries as an argument.
Error AddTokenToContextRetry(const std::shared_ptr<AuthToken>& auth_token,
                             grpc::ClientContext* context, int retries);

// Runs AddTokenToContextRetry<3>. True: the call may go ahead. False: the
// token step failed, and `*future` has been replaced by a ready future whose
// result is a default T carrying the error.
// REQUIRES: auth_token != nullptr, future != nullptr.
template <typename T>
bool AddTokenToContext(const std::shared_ptr<AuthToken>& auth_token, grpc::ClientContext* context,
                       future::Future<T>* future);

namespace util {

// One blocking Authenticate call (deadline `deadline`): on success puts the
// token in `*token` and logs the time it took (never the token); on failure
// logs and returns the status as an Error, leaving `*token` as it was.
Error RenewToken(const std::shared_ptr<grpc::Channel>& channel, const std::string& user,
                 const std::string& password, std::string* token,
                 std::chrono::system_clock::time_point deadline);

// One blocking MemberList call into `*response`, with the same deadline rule.
// For users of the library; nothing inside it calls this.
Error GetMembers(const std::shared_ptr<grpc::Channel>& channel,
                 etcdserverpb::MemberListResponse* response,
                 std::chrono::system_clock::time_point deadline);

}  // namespace util

// ---- template definitions ----

template <int N>
Error AddTokenToContextRetry(const std::shared_ptr<AuthToken>& auth_token,
                             grpc::ClientContext* context) {
  return AddTokenToContextRetry(auth_token, context, N);
}

template <typename T>
bool AddTokenToContext(const std::shared_ptr<AuthToken>& auth_token, grpc::ClientContext* context,
                       future::Future<T>* future) {
  Error error = AddTokenToContextRetry<3>(auth_token, context);
  if (error.Ok()) return true;
  *future = ReadyError<T>(std::move(error));
  return false;
}

}  // namespace plimb::tesk::common::coordinator::etcd
