// The authentication token against the scriptable fake etcd: the password's
// derivation, the bootstrap's decisions on etcd's exact texts, the token
// cache, the token step's retries, deadlines, and secrets kept out of logs.
#include "common/coordinator/etcd/etcd_auth_token.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "common/configs.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "fakes/fake_etcd_server.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "support/etcd_server_process.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using plimb::tesk::testing::FakeEtcdServer;
using plimb::tesk::testing::LogCapture;
using plimb::tesk::testing::ScopedConfigFile;

// The method paths are keys into the fake server: replies are scripted, calls counted and requests
// recorded under them. They carry etcd's own package name, etcdserverpb, so a client sending the
// library's own package name on the wire would miss the scripted replies and the counts.
constexpr char kAuthDisable[] = "/etcdserverpb.Auth/AuthDisable";
constexpr char kUserAdd[] = "/etcdserverpb.Auth/UserAdd";
constexpr char kGrantRole[] = "/etcdserverpb.Auth/UserGrantRole";
constexpr char kAuthEnable[] = "/etcdserverpb.Auth/AuthEnable";
constexpr char kAuthenticate[] = "/etcdserverpb.Auth/Authenticate";
constexpr char kRange[] = "/etcdserverpb.KV/Range";

// The lengths matter: seed and mask are both 32 bytes, so the mask covers the whole seed, and key
// and IV are 16 bytes each, the only length the derivation accepts. Changing any of the four
// values changes the expected password below.
constexpr char kSeed[] = "0123456789abcdef0123456789abcdef";
constexpr char kMask[] = "fedcba9876543210fedcba9876543210";
constexpr char kKey[] = "1234567890abcdef";
constexpr char kIv[] = "fedcba0987654321";
// What `openssl enc -aes-128-cbc -nopad`, 16 zero bytes and `base64 -w64`
// make of the seed XOR the mask: the password every client derives.
constexpr char kPassword[] = "iWZzaWs49z2Jll+";
// An upper bound against hanging, not a time under test. It is long so that a slow machine does
// not fail a test that would still finish.
constexpr auto kGuard = std::chrono::seconds(30);

// The default lifetime of 300 makes a token usable for 100 s, far longer than a test runs, so by
// default a renewal comes from a missing token or a Reset and not from the clock. Tests that need
// another setting change the returned copy.
AuthToken::Options TestOptions(bool enable = true, int32_t ttl = 300) {
  AuthToken::Options options;
  options.enable = enable;
  options.ttl = ttl;
  options.user = "root";
  options.pass = kSeed;
  options.mask = kMask;
  options.aes_key = kKey;
  options.aes_iv = kIv;
  return options;
}

FakeEtcdServer::Reply Fail(grpc::StatusCode code, const char* text) { return FakeEtcdServer::Fail(code, text); }

// The reply carries a real serialized AuthenticateResponse, because the client under test parses
// the body to find its token.
FakeEtcdServer::Reply TokenReply(const std::string& token) {
  etcdserverpb::AuthenticateResponse response;
  response.set_token(token);
  return FakeEtcdServer::Ok(response);
}

// GoogleTest builds a new fixture for each test, so every test has its own fake server, with its
// scripts, call counts and recorded requests starting empty. A scripted reply answers one call, in
// the order scripted; a default answers the calls that have no scripted reply left.
class AuthTokenTest : public ::testing::Test {
 protected:
  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel(server_.endpoint(), grpc::InsecureChannelCredentials());
  }
  std::shared_ptr<AuthToken> NewToken(const AuthToken::Options& options = TestOptions()) {
    return std::make_shared<AuthToken>(Channel(), options);
  }
  // A token object that found the cluster's authentication on.
  std::shared_ptr<AuthToken> EnabledToken(const AuthToken::Options& options = TestOptions()) {
    // The bootstrap probes with AuthDisable and no token. This refusal means that authentication
    // is on, so EnableAuth stops after one call, adds no user and leaves the Authenticate count at
    // zero for the tests that check it.
    server_.Script(kAuthDisable, Fail(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: user name is empty"));
    auto token = NewToken(options);
    EXPECT_TRUE(token->EnableAuth().Ok());
    EXPECT_TRUE(token->auth_enabled());
    return token;
  }
  // The "token" metadata a call with `context` carries to the server.
  std::string TokenSentWith(grpc::ClientContext* context) {
    // The real KV stub is used because the metadata of a client context is best observed on the
    // server's side. The context is spent by this call, as gRPC does not allow one to be reused.
    auto stub = etcdserverpb::KV::NewStub(Channel());
    etcdserverpb::RangeRequest request;
    etcdserverpb::RangeResponse response;
    EXPECT_TRUE(stub->Range(context, request, &response).ok());
    // The last recorded request is taken to be this Range, so no other thread may be calling the
    // fake server at the same time.
    return server_.Requests().back().token;
  }

  FakeEtcdServer server_;
};

// ---- the password ----

TEST(AuthTokenPassword, CheckedTtl) {
  // The checked lifetime is a third of the configured one in whole seconds, and at least 1: 300 /
  // 3 = 100, 7 / 3 = 2, 5 / 3 = 1, while 0 and -3 are raised to 1. A null channel is enough, since
  // reading it makes no call.
  const std::map<int32_t, int64_t> cases = {{0, 1}, {5, 1}, {-3, 1}, {6, 2}, {7, 2}, {300, 100}};
  for (const auto& [ttl, checked] : cases) {
    AuthToken token(nullptr, TestOptions(true, ttl));
    EXPECT_EQ(token.checked_ttl(), checked) << "ttl " << ttl;
  }
}

// Every client of a cluster has to reach the same password from the same settings, without talking
// to the others. Two separate objects therefore must agree, and must match the fixed text, so that
// a change in the derivation that would shut clients out of existing clusters fails here.
TEST(AuthTokenPassword, DerivationIsFixedBySettings) {
  AuthToken a(nullptr, TestOptions());
  AuthToken b(nullptr, TestOptions());
  EXPECT_EQ(a.GenPass(), kPassword);
  EXPECT_EQ(b.GenPass(), kPassword);

  // Bytes past a shorter mask enter the cipher unchanged.
  AuthToken::Options short_mask = TestOptions();
  // An 8-byte mask changes only seed bytes 0 to 7; bytes 8 to 31 go into the cipher as they are.
  // The mask is not repeated to fill the seed's length, which would give another password.
  short_mask.mask = "fedcba98";
  EXPECT_EQ(AuthToken(nullptr, short_mask).GenPass(), "hCQqiv3qJg/veJK");

  // Without a seed, or with a key or IV that is not 16 bytes, there is none.
  for (auto broken : {&AuthToken::Options::pass, &AuthToken::Options::aes_key, &AuthToken::Options::aes_iv}) {
    // Each pass starts again from complete options and replaces one field through the member
    // pointer, so a failure points at that field alone.
    AuthToken::Options options = TestOptions();
    options.*broken = "";
    EXPECT_EQ(AuthToken(nullptr, options).GenPass(), "");
  }
  AuthToken::Options long_key = TestOptions();
  // This key has 17 bytes. It is refused, not cut to 16, so a mistyped key does not quietly
  // produce a different password.
  long_key.aes_key = "1234567890abcdef0";
  EXPECT_EQ(AuthToken(nullptr, long_key).GenPass(), "");
}

TEST(AuthTokenPassword, AesEncryptsWholeBlocksAndLeavesTheRestZero) {
  const std::vector<unsigned char> out = AuthToken::AesEncrypt("0123456789abcdefghij", "kkkkkkkkkkkkkkkk",
                                                               "iiiiiiiiiiiiiiii");
  // The output is the input's length plus one block of 16: 20 + 16 = 36. Only the first 16 input
  // bytes form a whole block and are encrypted; the last 4 are left out, so the 20 bytes after the
  // first block stay zero. Empty input gives 0 + 16 = 16.
  ASSERT_EQ(out.size(), 36u);
  const std::vector<unsigned char> first_block = {0x03, 0xd4, 0xd0, 0x2b, 0x69, 0x90, 0xb9, 0xe4,
                                                  0x39, 0x73, 0x91, 0xe5, 0xe0, 0x0a, 0xcf, 0xa3};
  EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 16), first_block);
  EXPECT_EQ(std::vector<unsigned char>(out.begin() + 16, out.end()), std::vector<unsigned char>(20, 0));
  EXPECT_EQ(AuthToken::AesEncrypt("", "kkkkkkkkkkkkkkkk", "iiiiiiiiiiiiiiii").size(), 16u);
  EXPECT_TRUE(AuthToken::AesEncrypt("x", "short", "iiiiiiiiiiiiiiii").empty());
}

TEST(AuthTokenPassword, Base64InOpenSslLines) {
  const std::vector<unsigned char> bytes(100, 0xfb);
  // 16 bytes make 24 characters with padding, and even a short last line ends in a newline. The
  // byte 0xfb is chosen to produce both '+' and '/', the two characters in which base64 alphabets
  // differ.
  EXPECT_EQ(AuthToken::Base64Encode(bytes.data(), 16), "+/v7+/v7+/v7+/v7+/v7+w==\n");
  const std::string one_line = AuthToken::Base64Encode(bytes.data(), 48);
  // 48 bytes fill one line exactly, 48 / 3 * 4 = 64 characters and the newline, and no empty line
  // may follow. The 49th byte starts a second line of 4 characters and a newline, which gives 65 +
  // 5 = 70. No input gives no newline either.
  EXPECT_EQ(one_line.size(), 65u);
  EXPECT_EQ(one_line.back(), '\n');
  const std::string two_lines = AuthToken::Base64Encode(bytes.data(), 49);
  EXPECT_EQ(two_lines.size(), 65u + 5u);
  EXPECT_EQ(two_lines.substr(64), "\n+w==\n");
  EXPECT_EQ(AuthToken::Base64Encode(bytes.data(), 0), "");
}

// ---- the secrets ----

TEST(AuthTokenSecrets, ReadFromTheirOwnSectionAndNeverDumped) {
  // The mask is written in quotes and must come back without them, while the other values are
  // bare, so both spellings are covered. ReadAuthSecrets takes no path: it reads the configuration
  // file that this scoped object puts in place.
  ScopedConfigFile file(std::string("[global]\nlog_config_file=/nonexistent\n[etcd_auth]\n") +
                        "password_seed=" + kSeed + "\npassword_mask=\"" + kMask + "\"\naes_key=" + kKey +
                        "\naes_iv=" + kIv + "\n");
  const AuthSecrets secrets = ReadAuthSecrets();
  EXPECT_EQ(secrets.password_seed, kSeed);
  EXPECT_EQ(secrets.password_mask, kMask);
  EXPECT_EQ(secrets.aes_key, kKey);
  EXPECT_EQ(secrets.aes_iv, kIv);

  // Readers of the option table never see them, so no dump prints them.
  Configs configs("etcd_auth");
  // The same file is read through the general option table, and both dump forms go into one
  // stream, so a single search covers them. A secret that became an ordinary option would show up
  // here.
  configs.ReadConfFile(file.path());
  std::ostringstream dump;
  configs.DumpConfigs(dump);
  configs.DumpSimpleConfigs(dump);
  for (const char* secret : {kSeed, kMask, kKey, kIv}) {
    EXPECT_EQ(dump.str().find(secret), std::string::npos) << secret;
  }

  // The secrets are read from the file at each call, so the rewritten file counts at once. A
  // missing section is not an error: all four fields come back empty.
  file.Rewrite("[global]\nlog_config_file=/nonexistent\n");
  const AuthSecrets none = ReadAuthSecrets();
  EXPECT_TRUE(none.password_seed.empty() && none.password_mask.empty() && none.aes_key.empty() &&
              none.aes_iv.empty());
  // The section header lacks its closing bracket, so the file does not parse. The result must be
  // empty, and the records written about the failure must not quote the line that holds the seed.
  // The capture starts before the read for that reason.
  file.Rewrite("[etcd_auth\npassword_seed=" + std::string(kSeed) + "\n");
  LogCapture capture;
  EXPECT_TRUE(ReadAuthSecrets().password_seed.empty());
  for (const auto& record : capture.Records()) EXPECT_EQ(record.text.find(kSeed), std::string::npos);
}

// ---- the bootstrap ----

TEST_F(AuthTokenTest, BootstrapFollowsEtcdsAnswers) {
  // One bootstrap run. The script lists only the answers that differ; a method without an entry
  // succeeds. The calls show where the run stopped, so {1, 1, 0, 0} means that it ended after
  // UserAdd.
  struct Case {
    const char* name;
    bool enable;
    std::vector<std::pair<const char*, FakeEtcdServer::Reply>> script;
    int code;                    // of EnableAuth's result
    bool auth_enabled;
    std::vector<int> calls;      // AuthDisable, UserAdd, GrantRole, AuthEnable
    const char* record;          // a record the run must write
  };
  const auto ok = FakeEtcdServer::Reply();
  // The outcome rests on etcd's message text, compared without regard to case but otherwise in
  // full: the upper-case "already exists" lets the run go on, while the same text with a final
  // period ends it with code 9. The expected codes are the gRPC status numbers. Note that
  // auth_enabled stays true when a later step fails, so it does not prove success; the result of
  // EnableAuth has to be checked first.
  const std::vector<Case> cases = {
      {"auth already on", true,
       {{kAuthDisable, Fail(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: user name is empty")}},
       0, true, {1, 0, 0, 0}, "etcd auth already enabled."},
      {"auth off and not wanted", false, {}, 0, false, {1, 0, 0, 0}, "cluster auth disabled."},
      {"fresh cluster", true, {}, 0, true, {1, 1, 1, 1}, "etcd auth enabled."},
      {"root exists (any case)", true,
       {{kUserAdd, Fail(grpc::StatusCode::FAILED_PRECONDITION, "ETCDSERVER: User Name Already Exists")}},
       0, true, {1, 1, 1, 1}, "locks every client out"},
      {"root exists, text with an extra character", true,
       {{kUserAdd, Fail(grpc::StatusCode::FAILED_PRECONDITION, "etcdserver: user name already exists.")}},
       9, true, {1, 1, 0, 0}, "add user failed: err={code: 9, msg: \"etcdserver: user name already exists.\"}"},
      {"switched on meanwhile (user add)", true,
       {{kUserAdd, Fail(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: user name is empty")}},
       0, true, {1, 1, 0, 0}, "etcd auth already enabled."},
      {"switched on meanwhile (grant)", true,
       {{kGrantRole, Fail(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: user name is empty")}},
       0, true, {1, 1, 1, 0}, "etcd auth already enabled."},
      {"root role missing", true,
       {{kGrantRole, Fail(grpc::StatusCode::FAILED_PRECONDITION, "etcdserver: root user does not have root role")}},
       0, true, {1, 1, 1, 1}, "etcd auth enabled."},
      {"grant fails", true, {{kGrantRole, Fail(grpc::StatusCode::INTERNAL, "boom")}},
       13, true, {1, 1, 1, 0}, "grant user role failed: err={code: 13, msg: \"boom\"}"},
      {"enable meets a user", true,
       {{kAuthEnable, Fail(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: user name is empty")}},
       0, true, {1, 1, 1, 1}, "etcd auth enabled."},
      {"enable fails", true,
       {{kAuthEnable, Fail(grpc::StatusCode::FAILED_PRECONDITION, "etcdserver: root user does not exist")}},
       9, true, {1, 1, 1, 1}, "auth enable failed: err="},
      {"probe fails", true, {{kAuthDisable, Fail(grpc::StatusCode::UNAVAILABLE, "etcdserver: request timed out")}},
       14, false, {1, 0, 0, 0}, "auth disable error. code:14 msg:etcdserver: request timed out channel_state:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own for each case keeps call counts and unused scripted replies from leaking
    // into the next one.
    FakeEtcdServer server;
    for (const auto& [method, reply] : c.script) server.Script(method, reply);
    LogCapture capture;
    AuthToken token(grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials()),
                    TestOptions(c.enable));
    EXPECT_EQ(token.EnableAuth().Code(), c.code);
    EXPECT_EQ(token.auth_enabled(), c.auth_enabled);
    // The counts are compared as one vector, so a failure prints all four steps together and shows
    // how far the run went.
    EXPECT_EQ((std::vector<int>{server.Calls(kAuthDisable), server.Calls(kUserAdd), server.Calls(kGrantRole),
                                server.Calls(kAuthEnable)}),
              c.calls);
    EXPECT_EQ(capture.Count(c.record), 1u);
  }
}

TEST_F(AuthTokenTest, BootstrapRegistersTheDerivedPasswordForRoot) {
  auto token = NewToken();
  ASSERT_TRUE(token->EnableAuth().Ok());
  std::map<std::string, std::string> bodies;
  // Bootstrap requests must go out without a token, since there is none to send before
  // authentication is on. Bodies are kept by method, which loses nothing here because a fresh
  // cluster gets each call once.
  for (const auto& request : server_.Requests()) {
    EXPECT_TRUE(request.token.empty()) << request.method;
    bodies[request.method] = request.body;
  }
  etcdserverpb::AuthUserAddRequest add;
  ASSERT_TRUE(add.ParseFromString(bodies[kUserAdd]));
  EXPECT_EQ(add.name(), "root");
  EXPECT_EQ(add.password(), kPassword);
  // No options may be set, because etcd's user options can mark a user as having no password, and
  // such a user could not authenticate with the derived one.
  EXPECT_FALSE(add.has_options());
  etcdserverpb::AuthUserGrantRoleRequest grant;
  ASSERT_TRUE(grant.ParseFromString(bodies[kGrantRole]));
  EXPECT_EQ(grant.user(), "root");
  EXPECT_EQ(grant.role(), "root");
}

// Without secrets the client still works against a cluster without
// authentication, but cannot switch it on or authenticate.
TEST_F(AuthTokenTest, MissingSecretsOnlyMatterWhenAuthenticationIsUsed) {
  AuthToken::Options options = TestOptions(false);
  options.pass = "";
  LogCapture capture;
  auto token = NewToken(options);
  // The missing seed is reported once, at construction, and is not an error yet. The capture
  // therefore has to exist before the object does.
  EXPECT_EQ(capture.Count("pass.empty()"), 1u);
  EXPECT_TRUE(token->EnableAuth().Ok());
  // The out-parameter starts with a stale value to show that it is cleared when no token is
  // needed. Otherwise a caller would send whatever the string held before.
  std::string value = "stale";
  EXPECT_TRUE(token->GetTokenRenewed(&value).Ok());
  EXPECT_EQ(value, "");

  options.enable = true;
  auto wanting = NewToken(options);
  // The probe finds authentication off and the options want it on, but no password can be derived.
  // The run fails with code 1 before UserAdd, so no root user is created with a password that
  // clients could not use.
  const Error error = wanting->EnableAuth();
  EXPECT_EQ(error.Code(), 1);
  EXPECT_EQ(server_.Calls(kUserAdd), 0);

  // A default-constructed object has no channel. EnableAuth must report that as an error instead
  // of using it.
  AuthToken unusable;
  EXPECT_TRUE(unusable.EnableAuth().HasError());
}

// ---- the token ----

TEST_F(AuthTokenTest, WithoutAuthenticationNoTokenIsUsed) {
  server_.Script(kAuthDisable, FakeEtcdServer::Reply());
  auto token = NewToken(TestOptions(false));
  ASSERT_TRUE(token->EnableAuth().Ok());
  std::string value = "x";
  EXPECT_TRUE(token->GetTokenRenewed(&value).Ok());
  EXPECT_EQ(value, "");
  // A Reset without a cached token must do no harm and must not make the next step ask etcd for
  // one.
  token->Reset();
  grpc::ClientContext context;
  EXPECT_TRUE(AddTokenToContextRetry<3>(token, &context).Ok());
  EXPECT_EQ(TokenSentWith(&context), "");
  EXPECT_EQ(server_.Calls(kAuthenticate), 0);
}

TEST_F(AuthTokenTest, TokenIsCachedResetAndRenewed) {
  // Two different tokens are scripted so that the value itself tells which renewal it came from.
  // The second request falls within the 100 s of use and is answered from the cache, so the count
  // stays at 1.
  server_.Script(kAuthenticate, TokenReply("t1"));
  server_.Script(kAuthenticate, TokenReply("t2"));
  auto token = EnabledToken();
  std::string value;
  ASSERT_TRUE(token->GetTokenRenewed(&value).Ok());
  EXPECT_EQ(value, "t1");
  ASSERT_TRUE(token->GetTokenRenewed(&value).Ok());
  EXPECT_EQ(value, "t1");
  EXPECT_EQ(server_.Calls(kAuthenticate), 1);
  etcdserverpb::AuthenticateRequest sent;
  ASSERT_TRUE(sent.ParseFromString(server_.Requests().back().body));
  EXPECT_EQ(sent.name(), "root");
  EXPECT_EQ(sent.password(), kPassword);

  token->Reset();
  ASSERT_TRUE(token->GetTokenRenewed(&value).Ok());
  EXPECT_EQ(value, "t2");
  EXPECT_EQ(server_.Calls(kAuthenticate), 2);

  // The token step goes through the same cache, so it attaches t2, the token from the renewal
  // after the reset, without a further Authenticate.
  grpc::ClientContext context;
  ASSERT_TRUE(AddTokenToContextRetry<3>(token, &context).Ok());
  EXPECT_EQ(TokenSentWith(&context), "t2");
}

TEST_F(AuthTokenTest, TokenRunsOutAfterAThirdOfItsLifetime) {
  server_.SetDefault(kAuthenticate, TokenReply("t"));
  auto token = EnabledToken(TestOptions(true, 3));  // used for 1 s
  std::string value;
  ASSERT_TRUE(token->GetTokenRenewed(&value).Ok());
  const auto renewed_at = std::chrono::steady_clock::now();
  // Asked again and again, it is renewed once its second has passed.
  while (server_.Calls(kAuthenticate) < 2) {
    // The guard ends the loop if the token is never renewed. Polling finds the moment of renewal
    // without a fixed sleep, which could be too short or waste time.
    ASSERT_LT(std::chrono::steady_clock::now() - renewed_at, kGuard);
    ASSERT_TRUE(token->GetTokenRenewed(&value).Ok());
    std::this_thread::yield();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - renewed_at, std::chrono::seconds(1));
}

// Without sharing, 16 callers that find no token would send 16 Authenticate calls. They must wait
// for the one renewal in progress and all leave with its token.
TEST_F(AuthTokenTest, ConcurrentCallersOfAStaleTokenShareOneRenewal) {
  server_.SetDefault(kAuthenticate, TokenReply("shared"));
  auto token = EnabledToken();
  constexpr int kThreads = 16;
  // The counter works as a starting gate: every thread spins until all 16 have arrived, so that
  // their calls overlap. Without it the first could finish before the last was created, and the
  // cache alone would pass the test.
  std::atomic<int> ready{0};
  std::vector<std::string> values(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each thread writes only its own element of a vector sized beforehand, so the results need
      // no lock. They are read after the joins.
      EXPECT_TRUE(token->GetTokenRenewed(&values[i]).Ok());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(server_.Calls(kAuthenticate), 1);
  for (const auto& value : values) EXPECT_EQ(value, "shared");
}

TEST_F(AuthTokenTest, FailedRenewalReportsAndTheNextCallTriesAgain) {
  server_.Script(kAuthenticate,
                 Fail(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: authentication failed, invalid user ID or password"));
  server_.Script(kAuthenticate, TokenReply("t"));
  auto token = EnabledToken();
  LogCapture capture;
  std::string value = "x";
  const Error error = token->GetTokenRenewed(&value);
  EXPECT_EQ(error.Code(), 3);
  // A failed renewal clears the output, so a caller that overlooks the error does not send an old
  // value. The failure is not cached either: the next call sends a new Authenticate at once.
  EXPECT_EQ(value, "");
  EXPECT_EQ(capture.Count("renew auth failed: err={code: 3, msg: \"etcdserver: authentication failed"), 1u);
  EXPECT_EQ(capture.Count("auth failed: err="), 2u);  // the call's record and the renewal's
  EXPECT_TRUE(token->GetTokenRenewed(&value).Ok());
  EXPECT_EQ(value, "t");
}

TEST_F(AuthTokenTest, TokenStepRetriesOnlyWhatIsWorthIt) {
  auto token = EnabledToken();
  // Not worth a retry: one attempt.
  server_.Script(kAuthenticate, Fail(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: authentication failed"));
  // The template argument counts retries, not attempts. A refused login would be refused again, so
  // the step stops after one call. The context may be null when only the result matters.
  EXPECT_EQ(AddTokenToContextRetry<3>(token, nullptr).Code(), 3);
  EXPECT_EQ(server_.Calls(kAuthenticate), 1);

  // Worth it: four attempts in all, the last error returned.
  server_.Script(kAuthenticate, Fail(grpc::StatusCode::UNAVAILABLE, "Connection reset by peer"));
  // The errors differ in code and text, covering lost connections, a timeout inside etcd and a
  // rejected token, and all of them must count as worth a retry. The fourth text is unique, which
  // shows that the last error is the one returned. The count is cumulative: 1 from before plus 1 +
  // 3 makes 5.
  server_.Script(kAuthenticate, Fail(grpc::StatusCode::UNAVAILABLE, "etcdserver: request timed out"));
  server_.Script(kAuthenticate, Fail(grpc::StatusCode::UNAUTHENTICATED, "etcdserver: invalid auth token"));
  server_.Script(kAuthenticate, Fail(grpc::StatusCode::UNAVAILABLE, "keepalive watchdog timeout"));
  const Error error = AddTokenToContextRetry<3>(token, nullptr);
  EXPECT_EQ(server_.Calls(kAuthenticate), 5);
  EXPECT_STREQ(error.Message(), "keepalive watchdog timeout");

  // A retry that succeeds puts the token on the context.
  server_.Script(kAuthenticate, Fail(grpc::StatusCode::UNAVAILABLE, "Connection timed out"));
  server_.Script(kAuthenticate, TokenReply("t"));
  grpc::ClientContext context;
  EXPECT_TRUE(AddTokenToContextRetry<3>(token, &context).Ok());
  EXPECT_EQ(TokenSentWith(&context), "t");
}

TEST_F(AuthTokenTest, FailedTokenStepLeavesAReadyFailedFuture) {
  server_.SetDefault(kAuthenticate, Fail(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: authentication failed"));
  auto token = EnabledToken();
  // The step runs before an asynchronous call is started. When it returns false, the caller can
  // hand this future straight to its own caller, already completed with the error. When it returns
  // true, the future is left invalid for the real call to fill.
  future::Future<PutResult> future;
  grpc::ClientContext context;
  EXPECT_FALSE(AddTokenToContext(token, &context, &future));
  ASSERT_TRUE(future.Valid());
  const PutResult result = future.Get();  // ready: returns at once
  EXPECT_EQ(result.error.Code(), 3);
  EXPECT_STREQ(result.error.Message(), "etcdserver: authentication failed");

  server_.SetDefault(kAuthenticate, TokenReply("t"));
  future::Future<PutResult> untouched;
  EXPECT_TRUE(AddTokenToContext(token, &context, &untouched));
  EXPECT_FALSE(untouched.Valid());
}

TEST_F(AuthTokenTest, BlockingCallsHaveADeadline) {
  // One channel, connected before the timed calls, so that only the server's
  // silence can make them late.
  auto channel = Channel();
  etcdserverpb::MemberListResponse members;
  // This first call establishes the connection, under the generous guard. Connecting lazily inside
  // a timed call would use up part of its one second and could end in another error.
  ASSERT_TRUE(util::GetMembers(channel, &members, std::chrono::system_clock::now() + kGuard).Ok());
  AuthToken::Options options = TestOptions();
  options.call_timeout = std::chrono::milliseconds(1000);

  server_.SetDefault(kAuthDisable, FakeEtcdServer::Hang());
  // A server that accepts a call and stays silent would block a client without a deadline forever.
  // The three blocking calls are each tried against that silence: the bootstrap's probe, the token
  // renewal and the member list.
  auto probe = std::make_shared<AuthToken>(channel, options);
  EXPECT_EQ(probe->EnableAuth().Code(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));

  // The default for the probe is replaced so that this object finds authentication on; otherwise
  // the silent Authenticate would not be reached.
  server_.SetDefault(kAuthDisable, Fail(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: user name is empty"));
  server_.SetDefault(kAuthenticate, FakeEtcdServer::Hang());
  auto token = std::make_shared<AuthToken>(channel, options);
  ASSERT_TRUE(token->EnableAuth().Ok());
  std::string value;
  EXPECT_EQ(token->GetTokenRenewed(&value).Code(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));

  server_.SetDefault("/etcdserverpb.Cluster/MemberList", FakeEtcdServer::Hang());
  // GetMembers takes an absolute deadline, so the timeout is added to the current time here,
  // whereas the token object is given a duration in its options.
  EXPECT_EQ(util::GetMembers(channel, &members, std::chrono::system_clock::now() + options.call_timeout).Code(),
            static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
}

TEST_F(AuthTokenTest, NeitherSecretsNorPasswordNorTokenReachTheLog) {
  server_.SetDefault(kAuthenticate, TokenReply("secret-token-value"));
  // The capture begins before construction, so the whole life of the object is covered: bootstrap,
  // first renewal, reset and the renewal made by the token step.
  LogCapture capture;
  auto token = NewToken();
  ASSERT_TRUE(token->EnableAuth().Ok());
  std::string value;
  ASSERT_TRUE(token->GetTokenRenewed(&value).Ok());
  token->Reset();
  ASSERT_TRUE(AddTokenToContextRetry<3>(token, nullptr).Ok());
  // The renewal's record must be present, or the search below could pass merely because nothing
  // was logged.
  EXPECT_GE(capture.Count("renew auth token: "), 1u);
  for (const auto& record : capture.Records()) {
    for (const char* secret : {kSeed, kMask, kKey, kIv, kPassword, "secret-token-value"}) {
      EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
    }
  }
}

// ---- against a real etcd ----

namespace real {

using plimb::tesk::testing::EtcdServerProcess;

// Sends one Put with the token given, outside the token object, so a test can present a missing or
// outdated token. An empty token adds no metadata at all, which is how a client without
// authentication calls.
grpc::Status PutWithToken(const std::shared_ptr<grpc::Channel>& channel, const std::string& token) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kGuard);
  if (!token.empty()) context.AddMetadata("token", token);
  etcdserverpb::PutRequest request;
  request.set_key("k");
  request.set_value("v");
  etcdserverpb::PutResponse response;
  return etcdserverpb::KV::NewStub(channel)->Put(&context, request, &response);
}

// A fresh etcd is bootstrapped once; a second object finds authentication
// on and derives the same password.
TEST(AuthTokenEtcdTest, BootstrapsAFreshClusterAndJoinsOneWithAuthOn) {
  KX_REQUIRE_ETCD_OR_SKIP();
  EtcdServerProcess etcd;
  etcd.Start();
  auto channel = grpc::CreateChannel(etcd.endpoint(), grpc::InsecureChannelCredentials());
  LogCapture capture;
  auto first = std::make_shared<AuthToken>(channel, TestOptions());
  ASSERT_TRUE(first->EnableAuth().Ok());
  EXPECT_EQ(capture.Count("etcd auth enabled."), 1u);
  EXPECT_TRUE(first->auth_enabled());
  // Without a token etcd now refuses.
  const grpc::Status refused = PutWithToken(channel, "");
  EXPECT_FALSE(refused.ok());
  // This is the text that the fake server's scripts use for a cluster with authentication on.
  // Checking it against a real etcd ties those scripts to actual behaviour.
  EXPECT_EQ(refused.error_message(), "etcdserver: user name is empty");

  capture.Clear();
  // The second object does not ask for authentication but finds it on, and must use it all the
  // same: the state of the cluster outweighs the option. The log was cleared so that the counts
  // cover this object alone.
  auto second = std::make_shared<AuthToken>(channel, TestOptions(false));
  ASSERT_TRUE(second->EnableAuth().Ok());
  EXPECT_TRUE(second->auth_enabled());
  EXPECT_EQ(capture.Count("etcd auth already enabled."), 1u);
  EXPECT_EQ(capture.Count("cluster auth enabled."), 1u);
  for (const auto& token : {first, second}) {
    grpc::ClientContext context;
    ASSERT_TRUE(AddTokenToContextRetry<3>(token, &context).Ok());
    // The token is fetched again to pass it to PutWithToken. It comes from the cache that the
    // token step has just filled, so both objects prove that their password was accepted and their
    // token works.
    std::string value;
    ASSERT_TRUE(token->GetTokenRenewed(&value).Ok());
    EXPECT_TRUE(PutWithToken(channel, value).ok());
  }
}

// etcd forgets a token left unused for --auth-token-ttl seconds; the call
// is refused with the token text, and a reset makes the next step renew it.
TEST(AuthTokenEtcdTest, TokenForgottenByEtcdIsRenewedAfterAReset) {
  KX_REQUIRE_ETCD_OR_SKIP();
  EtcdServerProcess etcd(EtcdServerProcess::Options{{"--auth-token-ttl=1"}, ""});
  etcd.Start();
  auto channel = grpc::CreateChannel(etcd.endpoint(), grpc::InsecureChannelCredentials());
  // The client goes on using its token for 300 / 3 = 100 s, while etcd may drop it after about one
  // idle second. The cache therefore outlives the token, which is the situation under test.
  auto token = std::make_shared<AuthToken>(channel, TestOptions(true, 300));  // cached for 100 s
  ASSERT_TRUE(token->EnableAuth().Ok());
  std::string first;
  ASSERT_TRUE(token->GetTokenRenewed(&first).Ok());
  ASSERT_TRUE(PutWithToken(channel, first).ok());

  // etcd extends a token's life at each use and sweeps once a second, so
  // the only way to see it forgotten is to leave it unused for longer.
  grpc::Status refused;
  const auto until = std::chrono::steady_clock::now() + kGuard;
  // A Put that succeeds extends the token's life, so each round waits out a full idle period of
  // 2.5 s before trying again. The guard bounds the loop, and the assertion after it fails if the
  // token was never forgotten.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    refused = PutWithToken(channel, first);
  } while (refused.ok() && std::chrono::steady_clock::now() < until);
  const Error error = util::FromGRPC(refused);
  ASSERT_TRUE(util::IsAuthTokenError(error)) << error;
  // The error is worth a retry, but only after a reset: the cache cannot know that etcd dropped
  // the token and would supply the same one again, as the next step shows.
  EXPECT_TRUE(util::IsWorthRetry(error));

  // The cache still holds the forgotten token until it is reset.
  std::string cached;
  ASSERT_TRUE(token->GetTokenRenewed(&cached).Ok());
  EXPECT_EQ(cached, first);
  token->Reset();
  std::string renewed;
  ASSERT_TRUE(token->GetTokenRenewed(&renewed).Ok());
  EXPECT_NE(renewed, first);
  EXPECT_TRUE(PutWithToken(channel, renewed).ok());
}

}  // namespace real

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
