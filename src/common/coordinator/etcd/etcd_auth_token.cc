/*
 * Turns on authentication in an etcd cluster and supplies the token that later calls carry as
 * metadata. EnableAuth probes the cluster, if needed creates the user, grants it the root role and
 * switches authentication on, and records the outcome in auth_enabled_. GetTokenRenewed reads that
 * flag, then serves a cached token or logs in for a new one with a password derived from the
 * configured secrets. The token and its expiry are shared between callers under a reader-writer
 * lock. EnableAuth has to run first, since it is what sets the flag here.
 */
#include "common/coordinator/etcd/etcd_auth_token.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "common/config_path.h"
#include "common/coordinator/etcd/etcd_retry_rule.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/perf_clock/perf_clock.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

// EnableAuth and AuthStatus recognise these server replies by their text, ignoring case; a reply
// worded differently is handled as a plain failure.
constexpr std::string_view kUserNameEmpty = "etcdserver: user name is empty";
constexpr std::string_view kUserNameExists = "etcdserver: user name already exists";
constexpr std::string_view kRootRoleMissing = "etcdserver: root user does not have root role";
// One size serves three uses in AesEncrypt: the AES block, the AES-128 key and the CBC
// initialization vector are 16 bytes each.
constexpr size_t kAesBlock = 16;
constexpr size_t kPasswordLength = 15;

// The server's message is carried over as it came, because EnableAuth compares it with the texts
// above. An OK status becomes an empty Error, which tests as false.
Error StatusError(const grpc::Status& status) {
  if (status.ok()) return Error();
  return Error(static_cast<int>(status.error_code()), status.error_message().c_str());
}

Error NoChannelError() { return Error(1, "etcd auth token has no channel"); }

// Token expiry is kept on the steady clock, so setting the system's wall clock neither prolongs
// nor cuts short a cached token.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One blocking call of the Auth service on `channel`, without a token.
template <typename Request, typename Response>
grpc::Status CallAuth(const std::shared_ptr<grpc::Channel>& channel,
                      grpc::Status (etcdserverpb::Auth::Stub::*method)(grpc::ClientContext*,
                                                                       const Request&, Response*),
                      const Request& request, Response* response,
                      std::chrono::system_clock::time_point deadline) {
  auto stub = etcdserverpb::Auth::NewStub(channel);
  grpc::ClientContext context;
  // Without a deadline a blocking gRPC call may wait for its server indefinitely.
  context.set_deadline(deadline);
  return ((*stub).*method)(&context, request, response);
}

// Whole milliseconds between two PerfClock readings, each truncated first.
uint64_t ElapsedMs(uint64_t start_ns) { return PerfClock::FioNow() / 1000000 - start_ns / 1000000; }

// A configuration string loses one outer pair of double quotes, as the
// option reader's strings do.
std::string Unquote(std::string value) {
  // The size test keeps a lone quote from counting as both ends. A value of "ab" in quotes becomes
  // ab, and a doubled pair loses only its outer one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

// A file that cannot be parsed and one without the section both give default AuthSecrets, not an
// exception.
AuthSecrets ReadAuthSecrets(const std::string& path) {
  AuthSecrets secrets;
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ini_parser_error&) {
    // Neither the parser's message nor the file's content is logged: a line
    // of this section holds a secret.
    TESK_LOG(coordinator_logger, warning) << "etcd auth secrets not read: file="
                                          << logger::Outside(path);
    return secrets;
  }
  const auto section = tree.find(kAuthSecretsSection);
  if (section == tree.not_found()) return secrets;
  const boost::property_tree::ptree& keys = section->second;
  // The default argument makes an absent key an empty string; get without it would throw. Each
  // value is unquoted, since the ini parser leaves quotes in place.
  secrets.password_seed = Unquote(keys.get<std::string>("password_seed", ""));
  secrets.password_mask = Unquote(keys.get<std::string>("password_mask", ""));
  secrets.aes_key = Unquote(keys.get<std::string>("aes_key", ""));
  secrets.aes_iv = Unquote(keys.get<std::string>("aes_iv", ""));
  return secrets;
}

AuthSecrets ReadAuthSecrets() { return ReadAuthSecrets(DefaultConfigPath()); }

// Leaves channel_ null, so AuthStatus, and with it EnableAuth, returns the no-channel error.
AuthToken::AuthToken() : checked_ttl_(0), call_timeout_(0), enable_(false) {}

// checked_ttl_ is the time in seconds a token is reused, a third of the configured ttl and at
// least 1: ttl 300 gives 100, 6 gives 2, 5 gives 1. Renewal thus comes well before the configured
// lifetime is over.
AuthToken::AuthToken(std::shared_ptr<grpc::Channel> channel, const Options& options)
    : user_(options.user),
      pass_(options.pass),
      mask_(options.mask),
      aes_key_(options.aes_key),
      aes_iv_(options.aes_iv),
      checked_ttl_(options.ttl < 6 ? 1 : options.ttl / 3),
      call_timeout_(options.call_timeout),
      channel_(std::move(channel)),
      enable_(options.enable) {
  // Missing credentials are only logged here; an empty pass_ comes back as an error from Password,
  // when a password is first needed.
  if (user_.empty()) {
    TESK_LOG(coordinator_logger, warning) << "user.empty()";
  } else if (pass_.empty()) {
    TESK_LOG(coordinator_logger, warning) << "pass.empty()";
  } else {
    TESK_LOG(coordinator_logger, info) << "checked_ttl=" << checked_ttl_;
  }
}

// An absolute time, so it is computed afresh for each call. EnableAuth makes up to four calls in a
// row and can therefore last about four timeouts.
std::chrono::system_clock::time_point AuthToken::CallDeadline() const {
  return std::chrono::system_clock::now() + call_timeout_;
}

// Probes first and changes the cluster only if authentication is off and enable_ asks for it. The
// order is add user, grant role, enable, because etcd refuses to enable authentication without a
// root user that has the root role. An already existing user does not stop the sequence.
Error AuthToken::EnableAuth() {
  auth_enabled_ = false;
  bool enabled = false;
  if (Error error = AuthStatus(&enabled)) {
    TESK_LOG(coordinator_logger, error) << "auto status failed: err=" << error;
    return error;
  }
  if (enabled) {
    auth_enabled_ = true;
    TESK_LOG(coordinator_logger, info) << "cluster auth enabled.";
    return Error();
  }
  if (!enable_) {
    TESK_LOG(coordinator_logger, info) << "cluster auth disabled.";
    return Error();
  }
  // Set before the steps below, since those that find authentication already on return early and
  // later calls then need tokens.
  auth_enabled_ = true;
  if (Error error = UserAdd()) {
    const std::string_view text(error.Message());
    // The probe found authentication off, so this refusal of a call without a token means it was
    // switched on in the meantime, for instance by another client. Nothing is left to do.
    if (util::EqualsIgnoreCase(text, kUserNameEmpty)) {
      TESK_LOG(coordinator_logger, debug) << "etcd auth already enabled.";
      return Error();
    }
    if (!util::EqualsIgnoreCase(text, kUserNameExists)) {
      TESK_LOG(coordinator_logger, error) << "add user failed: err=" << error;
      return error;
    }
    // etcd cannot check the existing user's password while its authentication
    // is off: if it is not the derived one, every client is locked out below.
    TESK_LOG(coordinator_logger, warning)
        << "user " << logger::Outside(user_)
        << " exists already: enabling auth locks every client out "
        << "unless its password is the one derived from this deployment's secrets";
  }
  if (Error error = GrantRole()) {
    const std::string_view text(error.Message());
    if (util::EqualsIgnoreCase(text, kUserNameEmpty)) {
      TESK_LOG(coordinator_logger, debug) << "etcd auth already enabled.";
      return Error();
    }
    // This one reply is passed over, leaving AuthEnable to decide whether the cluster can go on.
    if (!util::EqualsIgnoreCase(text, kRootRoleMissing)) {
      TESK_LOG(coordinator_logger, error) << "grant user role failed: err=" << error;
      return error;
    }
  }
  Error error = AuthEnable();
  // As in the steps above, the empty-user reply means authentication is on already, which is the
  // wanted result.
  if (error.HasError() && !util::EqualsIgnoreCase(error.Message(), kUserNameEmpty)) {
    TESK_LOG(coordinator_logger, error) << "auth enable failed: err=" << error;
    return error;
  }
  TESK_LOG(coordinator_logger, info) << "etcd auth enabled.";
  return Error();
}

// Success with an empty token means authentication is off; AddTokenToContextRetry then adds no
// metadata. On an error the token stays empty too.
Error AuthToken::GetTokenRenewed(std::string* token) {
  token->clear();
  if (!auth_enabled_) {
    TESK_LOG(coordinator_logger, debug) << "auth not enabled.";
    return Error();
  }
  {
    // Callers with a valid token share this lock and do not hold each other up.
    std::shared_lock<std::shared_mutex> lock(token_mutex_);
    if (TokenValid(SteadyNowNs())) {
      TESK_LOG(coordinator_logger, debug) << "token not timeout yet.";
      *token = token_;
      return Error();
    }
  }
  // Held across the login call, so callers that find the token expired cause one renewal, not one
  // each. They wait here for up to the call's deadline. A shared lock cannot be upgraded, hence
  // the release and second lock.
  std::unique_lock<std::shared_mutex> lock(token_mutex_);
  // Another caller may have renewed while this one waited for the lock.
  if (TokenValid(SteadyNowNs())) {
    TESK_LOG(coordinator_logger, debug) << "token not timeout yet.";
    *token = token_;
    return Error();
  }
  // Filled apart from token_, so a failed login leaves the cached token and its expiry as they
  // were.
  std::string fresh;
  Error error;
  {
    std::string password;
    error = Password(&password);
    if (error.Ok()) error = util::RenewToken(channel_, user_, password, &fresh, CallDeadline());
  }
  if (error) {
    TESK_LOG(coordinator_logger, warning) << "renew auth failed: err=" << error;
    return error;
  }
  token_ = fresh;
  // Counted from after the reply, in nanoseconds: a checked_ttl_ of 100 puts the expiry 100
  // seconds from now.
  expire_ns_ = SteadyNowNs() + checked_ttl_ * 1000000000;
  *token = std::move(fresh);
  return Error();
}

// Token and expiry change together under the exclusive lock, so no reader sees one without the
// other.
void AuthToken::Reset() {
  if (!auth_enabled_) return;
  std::unique_lock<std::shared_mutex> lock(token_mutex_);
  token_.clear();
  expire_ns_ = 0;
}

// Finds the state by sending AuthDisable without a token. A cluster with authentication on rejects
// it with the empty-user reply, which sets *enabled; any other failure is returned as an error.
// This is a real request, not a pure query: an OK reply means authentication is off after it.
Error AuthToken::AuthStatus(bool* enabled) const {
  *enabled = false;
  if (channel_ == nullptr) return NoChannelError();
  etcdserverpb::AuthDisableResponse response;
  const grpc::Status status = CallAuth(channel_, &etcdserverpb::Auth::Stub::AuthDisable,
                                       etcdserverpb::AuthDisableRequest(), &response, CallDeadline());
  TESK_LOG(coordinator_logger, info) << "auth disable finish. code:" << status.error_code()
                                     << " msg:" << logger::Outside(status.error_message());
  if (status.ok()) return Error();
  if (util::EqualsIgnoreCase(status.error_message(), kUserNameEmpty)) {
    TESK_LOG(coordinator_logger, info) << "etcd auth already enabled.";
    *enabled = true;
    return Error();
  }
  // GetState(false) reports the channel's state without prompting an idle channel to connect.
  TESK_LOG(coordinator_logger, error)
      << "auth disable error. code:" << status.error_code() << " msg:"
      << logger::Outside(status.error_message())
      << " channel_state:" << channel_->GetState(false);
  return StatusError(status);
}

Error AuthToken::UserAdd() const {
  if (channel_ == nullptr) return NoChannelError();
  etcdserverpb::AuthUserAddRequest request;
  // Returning here keeps a user from being created with an empty password when the secrets are
  // unusable.
  if (Error error = Password(request.mutable_password())) return error;
  request.set_name(user_);
  etcdserverpb::AuthUserAddResponse response;
  return StatusError(
      CallAuth(channel_, &etcdserverpb::Auth::Stub::UserAdd, request, &response, CallDeadline()));
}

Error AuthToken::GrantRole() const {
  if (channel_ == nullptr) return NoChannelError();
  etcdserverpb::AuthUserGrantRoleRequest request;
  request.set_user(user_);
  request.set_role("root");
  etcdserverpb::AuthUserGrantRoleResponse response;
  return StatusError(
      CallAuth(channel_, &etcdserverpb::Auth::Stub::UserGrantRole, request, &response, CallDeadline()));
}

Error AuthToken::AuthEnable() const {
  if (channel_ == nullptr) return NoChannelError();
  etcdserverpb::AuthEnableResponse response;
  return StatusError(CallAuth(channel_, &etcdserverpb::Auth::Stub::AuthEnable,
                              etcdserverpb::AuthEnableRequest(), &response, CallDeadline()));
}

// The channel is checked first, so a default-constructed object reports that and not missing
// secrets. An empty result from GenPass becomes an error here, before any caller can send it.
Error AuthToken::Password(std::string* password) const {
  if (channel_ == nullptr) return NoChannelError();
  *password = GenPass();
  if (password->empty()) {
    return Error(1, "etcd auth secrets missing or invalid: the root password cannot be derived");
  }
  return Error();
}

// Derives the password from the secrets alone: XOR with the mask, AES, Base64, then a cut to 15
// characters. UserAdd stores the result in etcd and GetTokenRenewed logs in with it, so a change
// to any step locks out users created earlier.
std::string AuthToken::GenPass() const {
  if (pass_.empty()) return std::string();
  std::string mixed = pass_;
  // Only the common length is mixed: with 20 bytes of pass_ and 16 of mask_, the last 4 bytes stay
  // as they are. Surplus mask bytes go unused.
  const size_t n = std::min(mixed.size(), mask_.size());
  for (size_t i = 0; i < n; ++i) mixed[i] = static_cast<char>(mixed[i] ^ mask_[i]);
  const std::vector<unsigned char> cipher = AesEncrypt(mixed, aes_key_, aes_iv_);
  if (cipher.empty()) return std::string();
  std::string encoded = Base64Encode(cipher.data(), static_cast<unsigned int>(cipher.size()));
  // A non-empty pass_ gives at least 17 bytes from AesEncrypt, or 24 Base64 characters, so the cut
  // leaves exactly 15 and falls before the first newline, which comes after 24 characters at the
  // earliest.
  encoded.resize(std::min(encoded.size(), kPasswordLength));
  return encoded;
}

// Encrypts with AES-128-CBC and returns 16 bytes more than it was given: 32 bytes in give 48 out,
// the last 16 zero. A key or vector of the wrong size gives an empty vector, which GenPass hands
// on and Password turns into an error.
std::vector<unsigned char> AuthToken::AesEncrypt(const std::string& plain, std::string_view key,
                                                 std::string_view iv) {
  if (key.size() != kAesBlock || iv.size() != kAesBlock) return {};
  std::vector<unsigned char> ciphers(plain.size() + kAesBlock, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  TESK_CHECK(ctx != nullptr);
  TESK_CHECK(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                                reinterpret_cast<const unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(iv.data())) == 1);
  // With padding on, the final call would write another block into the zeroed tail and so change
  // the result.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  const unsigned char* data_ptr = reinterpret_cast<const unsigned char*>(plain.data());
  const unsigned char* data_end = data_ptr + plain.size();
  unsigned char* dest = ciphers.data();
  // The context carries the CBC chaining from one chunk to the next, so the output equals that of
  // a single call over the whole input.
  while (data_ptr < data_end) {
    const int chunk = static_cast<int>(std::min<size_t>(kAesBlock, data_end - data_ptr));
    int written = 0;
    TESK_CHECK(EVP_EncryptUpdate(ctx, dest, &written, data_ptr, chunk) == 1);
    dest += written;
    data_ptr += chunk;
    // Holds because the buffer is one block longer than the input and dest never advances further
    // than data_ptr.
    TESK_CHECK(dest < ciphers.data() + ciphers.size());
    TESK_CHECK(data_ptr <= data_end);
  }
  // Padding is off: a trailing partial block yields nothing (the call then
  // reports it, which changes nothing here) and its place stays zero.
  int written = 0;
  EVP_EncryptFinal_ex(ctx, dest, &written);
  EVP_CIPHER_CTX_free(ctx);
  return ciphers;
}

std::string AuthToken::Base64Encode(const unsigned char* data, unsigned int size) {
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  TESK_CHECK(ctx != nullptr);
  // Every 48 input bytes make a line of 64 characters and a newline; the
  // final call adds the last, shorter line.
  std::string out(static_cast<size_t>(size) / 48 * 65 + 66, '\0');
  unsigned char* dest = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int total = 0;
  EVP_EncodeInit(ctx);
  if (size > 0) {
    TESK_CHECK(EVP_EncodeUpdate(ctx, dest, &written, data, static_cast<int>(size)) == 1);
    total += written;
  }
  EVP_EncodeFinal(ctx, dest + total, &written);
  total += written;
  EVP_ENCODE_CTX_free(ctx);
  // Drops the unused room and the NUL, which the written counts leave out; the newlines stay in.
  out.resize(static_cast<size_t>(total));
  return out;
}

Error AddTokenToContextRetry(const std::shared_ptr<AuthToken>& auth_token,
                             grpc::ClientContext* context, int retries) {
  const RetryRule token_step_retry = RetryRule::Immediate(retries + 1);
  // Taken before the loop, so the slow-operation time covers all attempts together.
  const uint64_t start_ns = PerfClock::FioNow();
  Error error;
  for (int retry = 0;; ++retry) {
    std::string token;
    error = auth_token->GetTokenRenewed(&token);
    if (error.Ok()) {
      // A null context is allowed: the call then only brings the cached token up to date.
      if (!token.empty() && context != nullptr) context->AddMetadata("token", token);
      // Both readings are cut to whole milliseconds first, so the difference can be off by almost
      // one: from 1.9 ms to 22.1 ms counts as 21 and is logged, though 20.2 passed.
      const uint64_t elapsed_ms = PerfClock::FioNow() / 1000000 - start_ns / 1000000;
      if (elapsed_ms > 20) {
        TESK_LOG(coordinator_logger, warning) << "slow op: " << elapsed_ms << "ms retry=" << retry;
      }
      return error;
    }
    // retry counts from 0, so retry + 1 is the number of attempts made so far. An error not worth
    // a retry ends the loop at once, whatever the rule still allows.
    if (!util::IsWorthRetry(error) || !token_step_retry.MayRetry(retry + 1)) return error;
  }
}

namespace util {

// Touches neither the cache nor its lock; GetTokenRenewed stores the result while holding the
// lock. The channel is not checked for null here: that caller gets this far only after Password
// has checked it. On failure *token is left as it was.
Error RenewToken(const std::shared_ptr<grpc::Channel>& channel, const std::string& user,
                 const std::string& password, std::string* token,
                 std::chrono::system_clock::time_point deadline) {
  const uint64_t start_ns = PerfClock::FioNow();
  etcdserverpb::AuthenticateRequest request;
  request.set_name(user);
  request.set_password(password);
  etcdserverpb::AuthenticateResponse response;
  const grpc::Status status =
      CallAuth(channel, &etcdserverpb::Auth::Stub::Authenticate, request, &response, deadline);
  if (!status.ok()) {
    Error error = StatusError(status);
    TESK_LOG(coordinator_logger, error) << "auth failed: err=" << error;
    return error;
  }
  *token = response.token();
  TESK_LOG(coordinator_logger, info) << "renew auth token: " << " cost: " << ElapsedMs(start_ns)
                                     << "ms";
  return Error();
}

Error GetMembers(const std::shared_ptr<grpc::Channel>& channel,
                 etcdserverpb::MemberListResponse* response,
                 std::chrono::system_clock::time_point deadline) {
  // CallAuth is tied to the Auth service's stub, so this Cluster call sets up its own context and
  // deadline. It attaches no token.
  auto stub = etcdserverpb::Cluster::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(deadline);
  etcdserverpb::MemberListRequest request;
  return StatusError(stub->MemberList(&context, request, response));
}

}  // namespace util
}  // namespace plimb::tesk::common::coordinator::etcd
