// The etcd client factory: the endpoint shuffle, what NewClient refuses, the
// builder's row, and a client on a cluster whose authentication it switches
// on (the token then travels with every call, and a token the server forgot
// is renewed by the retry).
#include "common/coordinator/etcd/etcd_client.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/coordinator/builder.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "support/etcd_server_process.h"
#include "support/etcd_test_client.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using testing::EtcdServerProcess;
using testing::LogCapture;
using testing::ScopedConfigFile;

std::multiset<std::string> Entries(const std::string& list) {
  std::multiset<std::string> entries;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    entries.insert(list.substr(start, comma - start));
    if (comma == std::string::npos) return entries;
    start = comma + 1;
  }
}

TEST(ShuffleEtcdUriTest, KeepsEveryEntryAndOneScheme) {
  struct Case {
    std::string uris;
    std::string scheme;  // expected prefix before the entries ("" for none)
    std::multiset<std::string> entries;
  };
  const std::vector<Case> cases = {
      {"h1:1", "", {"h1:1"}},
      {"h1:1,h2:2", "", {"h1:1", "h2:2"}},
      {"ipv4:h1:1,ipv4:h2:2,ipv4:h3:3", "ipv4:", {"h1:1", "h2:2", "h3:3"}},
      {"h1:1,ipv4:h2:2", "ipv4:", {"h1:1", "h2:2"}},   // the scheme applies to all
      {"dns:h1:1,ipv4:h2:2", "ipv4:", {"h1:1", "h2:2"}},  // the later scheme wins
      {":1", "", {":1"}},                               // not validated further
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uris);
    std::string out;
    ASSERT_TRUE(shuffle_etcd_uri(c.uris, &out));
    ASSERT_EQ(out.compare(0, c.scheme.size(), c.scheme), 0) << out;
    EXPECT_EQ(Entries(out.substr(c.scheme.size())), c.entries);
  }
}

TEST(ShuffleEtcdUriTest, ShufflesTheOrder) {
  std::set<std::string> orders;
  for (int i = 0; i < 200 && orders.size() < 2; ++i) {
    std::string out;
    ASSERT_TRUE(shuffle_etcd_uri("a:1,b:2,c:3,d:4", &out));
    orders.insert(out);
  }
  EXPECT_EQ(orders.size(), 2u);
}

TEST(ShuffleEtcdUriTest, RefusesPiecesWithoutTwoOrThreeParts) {
  for (const char* uris : {"", "h1:1,", "h1:1,,h2:2", "host", "h1:1,host", "a:b:c:d",
                           "ipv6:[::1]:2379"}) {
    SCOPED_TRACE(uris);
    LogCapture capture;
    std::string out = "untouched";
    EXPECT_FALSE(shuffle_etcd_uri(uris, &out));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(capture.Count(std::string("uri format cannot be shuffled. uri:") + uris), 1u);
  }
}

TEST(EtcdClientFactoryTest, MalformedEndpointsGiveNoClientAndNoChannel) {
  ScopedConfigFile no_options("");
  LogCapture capture;
  ClientConf conf;
  conf.endpoints = "127.0.0.1:2379,";
  EXPECT_EQ(NewClient(conf), nullptr);
  EXPECT_EQ(capture.Count("url format error. url=127.0.0.1:2379, enable auth=0"), 1u);
  EXPECT_EQ(capture.Count("after shuffle"), 0u);
  EXPECT_EQ(capture.Count("start enable auth"), 0u);
}

TEST(EtcdClientFactoryTest, ChannelArgumentsAndServiceConfiguration) {
  grpc::ChannelArguments args = MakeChannelArguments("round_robin");
  const grpc_channel_args raw = args.c_channel_args();
  std::map<std::string, std::string> set;
  for (size_t i = 0; i < raw.num_args; ++i) {
    const grpc_arg& arg = raw.args[i];
    set[arg.key] = arg.type == GRPC_ARG_INTEGER ? std::to_string(arg.value.integer)
                   : arg.type == GRPC_ARG_STRING ? std::string(arg.value.string)
                                                 : "?";
  }
  EXPECT_EQ(set["grpc.max_send_message_length"], "2147483647");
  EXPECT_EQ(set["grpc.max_receive_message_length"], "2147483647");
  EXPECT_EQ(set["grpc.keepalive_time_ms"], "3000");
  EXPECT_EQ(set["grpc.keepalive_timeout_ms"], "1000");
  EXPECT_EQ(set["grpc.keepalive_permit_without_calls"], "0");
  EXPECT_EQ(set["grpc.max_reconnect_backoff_ms"], "200");
  EXPECT_EQ(set["grpc.min_reconnect_backoff_ms"], "100");
  EXPECT_EQ(set["grpc.initial_reconnect_backoff_ms"], "100");
  EXPECT_EQ(set["grpc.lb_policy_name"], "round_robin");
  EXPECT_EQ(set["grpc.service_config"], kServiceConfigJson);
  EXPECT_EQ(MakeChannelArguments("").c_channel_args().num_args + 1, raw.num_args);
}

class EtcdClientTest : public testing::EtcdSuite {};

TEST_F(EtcdClientTest, BuilderMakesAnEtcdClient) {
  std::shared_ptr<Client> built =
      testing::ClientOnceConnected([] { return Builder("etcd", etcd().endpoint()).NewClient(); });
  ASSERT_NE(built, nullptr);
  ASSERT_NE(built->kv, nullptr);
  for (int max : {-1, 0, 100}) EXPECT_EQ(built->Completion(max), 0);
  PutResult put = built->kv->Put(Key("k"), "v", {}).Get();
  EXPECT_TRUE(put.error.Ok()) << put.error;
  EXPECT_EQ(etcd().CtlGet(Key("k")), "v");
}

TEST_F(EtcdClientTest, AClientDestroyedWhileOthersRunLeavesThemAlone) {
  std::shared_ptr<Client> other = testing::NewEtcdClient(Conf());
  ASSERT_NE(other, nullptr);
  auto pending = other->kv->Put(Key("k"), "v", {});
  DropClient();
  EXPECT_TRUE(pending.Get().error.Ok());
  EXPECT_EQ(other->kv->Get(Key("k"), {}).Get().count, 1);
}

// Settles `future` and reports whether it ended with an error (a broken
// promise counts): with etcd frozen, nothing may end in success or hang.
template <typename T>
bool EndedWithAnError(future::Future<T> future) {
  try {
    return future.Get().error.HasError();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Broken promise");
    return true;
  }
}

// With etcd frozen, a client and an election with an operation pending on
// every object are destroyed within a bounded time (the key-value object
// lets its calls run into their 15 s deadlines), and every operation ends
// with an error.
TEST_F(EtcdClientTest, DestroyedWithEtcdFrozenEveryObjectReturnsAndEveryOperationEnds) {
  std::shared_ptr<Client> client = testing::NewEtcdClient(Conf());
  ASSERT_NE(client, nullptr);
  const LeaseGrantResult kept = client->Grant(60).Get();
  ASSERT_TRUE(kept.error.Ok()) << kept.error;
  ASSERT_FALSE(client->KeepAlive(kept.id, [](const LeaseKeepAliveResult&) {}));
  ASSERT_GE(client->watcher->Watch(Bytes(Key("w")), [](WatchResult) {}, {}), 0);
  std::shared_ptr<Election> election = client->NewElection(Key("e"), kept.id);
  etcd().Pause();
  auto get = client->kv->Get(Key("k"), {});
  std::unique_ptr<Txn> txn = client->kv->BeginTxn();
  txn->FillThenOps({Op::OpPut(Key("t"), "t")});
  auto commit = txn->Commit();
  auto grant = client->Grant(30);
  auto lock = client->AcquireLock(Bytes(Key("l")), 10, nullptr);
  auto campaign = election->Campaign("v");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto destroyed = std::async(std::launch::async, [&] {
    txn.reset();
    election.reset();
    client.reset();
    DropClient();
  });
  const bool returned = destroyed.wait_for(std::chrono::seconds(40)) == std::future_status::ready;
  etcd().Resume();  // lets a hung destructor finish, so that the test ends
  destroyed.get();
  EXPECT_TRUE(returned) << "a destructor waited on the frozen etcd";
  EXPECT_TRUE(EndedWithAnError(std::move(get)));
  EXPECT_TRUE(EndedWithAnError(std::move(commit)));
  EXPECT_TRUE(EndedWithAnError(std::move(grant)));
  EXPECT_TRUE(EndedWithAnError(std::move(lock)));
  EXPECT_TRUE(EndedWithAnError(std::move(campaign)));
}

// The names an operator sees in `top -H`: every thread of a client, and of an
// election, says what it is (the client's were all unnamed once).
TEST_F(EtcdClientTest, ThreadsAreNamed) {
  auto names = [] {
    std::multiset<std::string> seen;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name)) seen.insert(name);
    }
    return seen;
  };
  const std::vector<std::string> expected = {"etcd-kv-cq",   "etcd-lease-cq", "etcd-lease-ka",
                                              "etcd-lease-exp", "etcd-lock-cq", "etcd-watch-cq",
                                              "etcd-elect-cq"};
  std::shared_ptr<Election> election = client()->NewElection(Key("e"), 0);
  // Each thread names itself as it starts.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::multiset<std::string> seen = names();
  auto all_seen = [&] {
    return std::all_of(expected.begin(), expected.end(),
                       [&](const std::string& name) { return seen.count(name) > 0; });
  };
  while (!all_seen() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = names();
  }
  for (const std::string& name : expected) EXPECT_GE(seen.count(name), 1u) << name;
}

// A cluster of its own: switching authentication on must not touch the
// suite's server.
TEST(EtcdClientAuthTest, SwitchesAuthenticationOnAndRenewsAForgottenToken) {
  KX_REQUIRE_ETCD_OR_SKIP();
  ScopedConfigFile secrets(
      "[etcd_auth]\n"
      "password_seed = 00112233445566778899aabbccddeeff\n"
      "password_mask = 0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
      "aes_key = 0123456789abcdef\n"
      "aes_iv = fedcba9876543210\n");
  EtcdServerProcess etcd;
  etcd.Start();
  ClientConf conf;
  conf.endpoints = etcd.endpoint();
  conf.auth_token_ttl = 300;
  conf.enable_auth = true;

  LogCapture capture;
  std::shared_ptr<Client> client = testing::NewEtcdClient(conf);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(capture.Count("etcd auth enabled."), 1u);
  // Without credentials etcdctl is refused now.
  EXPECT_NE(etcd.Ctl({"get", "k"}).exit_code, 0);

  PutResult put = client->kv->Put("k", "v", {}).Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;

  // A later client finds authentication on, whatever its own flag says.
  conf.enable_auth = false;
  std::shared_ptr<Client> second = testing::NewEtcdClient(conf);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->kv->Get("k", {}).Get().count, 1);

  // Switching authentication off and on again makes etcd forget every token:
  // each client's cached token is refused once, reset and renewed, and the
  // caller sees only the result.
  AuthToken::Options options;
  options.user = "root";
  options.pass = "00112233445566778899aabbccddeeff";
  options.mask = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  options.aes_key = "0123456789abcdef";
  options.aes_iv = "fedcba9876543210";
  const std::string root = "root:" + AuthToken(nullptr, options).GenPass();
  const auto disabled = etcd.Ctl({"--user", root, "auth", "disable"});
  ASSERT_EQ(disabled.exit_code, 0) << disabled.err;
  const auto enabled = etcd.Ctl({"auth", "enable"});
  ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
  // Refused exactly once each; a loaded machine may add a retry for a lost
  // connection ("keepalive watchdog timeout", "etcdserver: request timed
  // out"), which these counts leave out.
  const std::string refused = "msg:etcdserver: invalid auth token";
  capture.Clear();
  RangeResult got = client->kv->Get("k", {}).Get();
  ASSERT_TRUE(got.error.Ok()) << got.error;
  EXPECT_EQ(got.kvs.at(0).value.string(), "v");
  EXPECT_EQ(capture.Count(refused), 1u);
  EXPECT_GE(capture.Count("Get retry. call_id:"), 1u);
  capture.Clear();
  std::unique_ptr<Txn> txn = second->kv->BeginTxn();
  txn->FillThenOps({Op::OpPut("k", "w")});
  TxnResult committed = txn->Commit().Get();
  EXPECT_TRUE(committed.error.Ok()) << committed.error;
  EXPECT_EQ(capture.Count(refused), 1u);
  EXPECT_GE(capture.Count("Commit retry."), 1u);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
