// The key-value object, transactions, elections and the client factory
// against a fake etcd that answers with the exact texts a real one gives only
// by accident: what is retried, how often, what the caller finally sees, and
// the read-back check of a put meeting a different value; and the schedule of
// every object's retries.
//
// Failures are scripted with status UNKNOWN: the channel's own retry policy
// (UNAVAILABLE, UNAUTHENTICATED) then stays out of the count, so each scripted
// reply is exactly one attempt of ours.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/client_conf.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/etcd/etcd_retry_rule.h"
#include "common/coordinator/kv_results.h"
#include "common/coordinator/op/op.h"
#include "fakes/fake_etcd_server.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.pb.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using testing::FakeEtcdServer;
using testing::LogCapture;

constexpr char kPut[] = "/etcdserverpb.KV/Put";
constexpr char kRange[] = "/etcdserverpb.KV/Range";
constexpr char kDeleteRange[] = "/etcdserverpb.KV/DeleteRange";
constexpr char kTxn[] = "/etcdserverpb.KV/Txn";
constexpr char kAuthDisable[] = "/etcdserverpb.Auth/AuthDisable";
constexpr char kLeader[] = "/v3electionpb.Election/Leader";

FakeEtcdServer::Reply Lost(const char* text) {
  return FakeEtcdServer::Fail(grpc::StatusCode::UNKNOWN, text);
}

FakeEtcdServer::Reply Holding(const std::string& key, const std::string& value) {
  etcdserverpb::RangeResponse response;
  response.mutable_header()->set_revision(9);
  if (!key.empty()) {
    mvccpb::KeyValue* kv = response.add_kvs();
    kv->set_key(key);
    kv->set_value(value);
    kv->set_mod_revision(9);
    response.set_count(1);
  }
  return FakeEtcdServer::Ok(response);
}

FakeEtcdServer::Reply PutAt(int64_t revision) {
  etcdserverpb::PutResponse response;
  response.mutable_header()->set_revision(revision);
  return FakeEtcdServer::Ok(response);
}

class EtcdRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientConf conf;
    conf.endpoints = server.endpoint();
    conf.auth_token_ttl = 300;
    client = NewClient(conf);  // the fake answers AuthDisable: auth is off
    ASSERT_NE(client, nullptr);
  }

  KV& kv() { return *client->kv; }

  testing::ScopedConfigFile no_options{""};
  FakeEtcdServer server;
  std::shared_ptr<Client> client;
};

TEST_F(EtcdRetryTest, WorthRetryTextsAreIssuedAgainUntilAnAnswerIsNot) {
  for (const char* text : {"Connection timed out", "Connection reset by peer",
                           "etcdserver: request timed out", "keepalive watchdog timeout",
                           "ETCDSERVER: INVALID AUTH TOKEN"}) {
    SCOPED_TRACE(text);
    server.Script(kRange, Lost(text));
    server.Script(kRange, Holding("k", "v"));
    LogCapture capture;
    const int before = server.Calls(kRange);
    RangeResult got = kv().Get("k", {OpOption::WithLimit(1)}).Get();
    ASSERT_TRUE(got.error.Ok()) << got.error;
    EXPECT_EQ(got.kvs.at(0).value.string(), "v");
    EXPECT_EQ(server.Calls(kRange) - before, 2);
    EXPECT_EQ(capture.Count(" key=k op size=1"), 1u);  // "Get retry. call_id:N key=k op size=1"
  }
}

TEST_F(EtcdRetryTest, OtherTextsReachTheCallerAtOnce) {
  for (const char* text : {"Connection reset by peer.", "rpc: Connection timed out",
                           "etcdserver: too many requests"}) {
    SCOPED_TRACE(text);
    server.Script(kRange, Lost(text));
    const int before = server.Calls(kRange);
    RangeResult got = kv().Get("k", {}).Get();
    EXPECT_EQ(got.error.Code(), grpc::StatusCode::UNKNOWN);
    EXPECT_STREQ(got.error.Message(), text);
    EXPECT_EQ(server.Calls(kRange) - before, 1);
  }
}

TEST_F(EtcdRetryTest, AttemptsAreCappedAndTheLastErrorIsReturned) {
  server.SetDefault(kRange, Lost("Connection timed out"));
  LogCapture capture;
  RangeResult got = kv().Get("k", {}).Get();
  EXPECT_EQ(got.error.Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_STREQ(got.error.Message(), "Connection timed out");
  EXPECT_EQ(server.Calls(kRange), 4);
  EXPECT_EQ(capture.Count("Get retry."), 4u);  // three retries and the last word
  EXPECT_EQ(capture.Count("gave up after 4 attempts"), 1u);
}

TEST_F(EtcdRetryTest, APutIsRetriedAndReadBackOnce) {
  server.Script(kPut, Lost("etcdserver: request timed out"));
  server.Script(kPut, PutAt(12));
  server.SetDefault(kRange, Holding("k", "v"));
  LogCapture capture;
  PutResult put = kv().Put("k", "v", {}).Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;
  EXPECT_EQ(put.revision, 12);
  EXPECT_EQ(server.Calls(kPut), 2);
  EXPECT_EQ(server.Calls(kRange), 1);
  EXPECT_EQ(capture.Count("Put retry. call_id:1 revision:0 errcode:2 "
                          "errmsg:etcdserver: request timed out"),
            1u);
}

// The read-back follows the rule of a Get: a read worth a retry is issued
// again, and the put's result comes from the first read that is not.
TEST_F(EtcdRetryTest, APutsReadBackIsRetriedLikeAGet) {
  struct Case {
    const char* name;
    std::vector<FakeEtcdServer::Reply> reads;
    int64_t code;  // of the put's result
    int ranges;
    size_t retry_lines;  // "Get retry. call_id:N key=k op size=0"
  };
  const Case cases[] = {
      {"then the value", {Lost("Connection reset by peer"), Holding("k", "v")}, 0, 2, 1},
      {"then another value", {Lost("Connection reset by peer"), Holding("k", "w")}, -1, 2, 1},
      {"every attempt",
       {Lost("Connection timed out"), Lost("Connection timed out"), Lost("Connection timed out"),
        Lost("Connection timed out")},
       -1, 4, 4},  // three retries and the last word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script(kPut, PutAt(7));
    for (const FakeEtcdServer::Reply& read : c.reads) server.Script(kRange, read);
    const int before = server.Calls(kRange);
    LogCapture capture;
    PutResult put = kv().Put("k", "v", {}).Get();
    EXPECT_EQ(put.error.Code(), c.code) << put.error;
    EXPECT_EQ(put.revision, c.code == 0 ? 7 : 0);
    EXPECT_EQ(server.Calls(kRange) - before, c.ranges);
    EXPECT_EQ(capture.Count(" key=k op size=0"), c.retry_lines);
  }
}

TEST_F(EtcdRetryTest, APutThatReadsBackSomethingElseFails) {
  struct Case {
    const char* name;
    FakeEtcdServer::Reply read;
    const char* warning;
  };
  const Case cases[] = {
      {"another value", Holding("k", "other"),
       "Put data check failure, get count:1,get key:k,get val:other,put val:v"},
      {"the key is gone", Holding("", ""),
       "Put data check failure, get count:0,get key:k,get val:,put val:v"},
      {"the read fails", FakeEtcdServer::Fail(grpc::StatusCode::UNKNOWN, "nope"),
       "Put data check failure, get count:0,get key:k,get val:,put val:v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script(kPut, PutAt(5));
    server.Script(kRange, c.read);
    LogCapture capture;
    PutResult put = kv().Put("k", "v", {}).Get();
    EXPECT_EQ(put.error.Code(), -1);
    EXPECT_STREQ(put.error.Message(), "Put data check failure.");
    EXPECT_EQ(put.revision, 0);
    EXPECT_EQ(capture.Count(c.warning), 1u);
  }
}

TEST_F(EtcdRetryTest, DeleteDoAndCommitFollowTheSameRule) {
  server.Script(kDeleteRange, Lost("Connection reset by peer"));
  LogCapture capture;
  EXPECT_TRUE(kv().Delete("k", {}).Get().error.Ok());
  EXPECT_EQ(capture.Count("Delete retry."), 1u);
  server.Script(kTxn, Lost("keepalive watchdog timeout"));
  OpResult done = kv().Do(Op::OpTxn({Op::OpGet("k")})).Get();
  ASSERT_TRUE(done.HasTxnResult());
  EXPECT_TRUE(done.GetTxnResult().error.Ok()) << done.GetTxnResult().error;
  EXPECT_EQ(capture.Count("Do(op) retry."), 1u);
  server.Script(kTxn, Lost("Connection timed out"));
  TxnResult committed = kv().BeginTxn()->Commit().Get();  // the object goes at once
  EXPECT_TRUE(committed.error.Ok()) << committed.error;
  EXPECT_EQ(capture.Count("Commit retry."), 1u);
  EXPECT_EQ(server.Calls(kTxn), 4);
}

// An election's unary calls count their attempts as every other object's do.
TEST_F(EtcdRetryTest, ElectionCallsAreCappedLikeEveryOtherCall) {
  server.SetDefault(kLeader, Lost("Connection timed out"));
  std::shared_ptr<Election> election = client->NewElection("e", 0);
  LogCapture capture;
  LeaderResult got = election->Leader("e").Get();
  EXPECT_EQ(got.error.Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_STREQ(got.error.Message(), "Connection timed out");
  EXPECT_EQ(server.Calls(kLeader), kCallRetry.max_attempts);
  EXPECT_EQ(capture.Count("Leader retry."), static_cast<size_t>(kCallRetry.max_attempts - 1));
}

TEST_F(EtcdRetryTest, ACallWaitingForItsRetryEndsWhenTheClientGoes) {
  server.SetDefault(kRange, Lost("Connection reset by peer"));
  auto get = kv().Get("k", {});
  ASSERT_TRUE(server.WaitForCalls(kRange, 1, std::chrono::seconds(30)));
  client.reset();
  // The pending retry is not issued once the client goes, and an attempt
  // under way ends with its own answer: the caller gets the last attempt's.
  RangeResult got = get.Get();
  EXPECT_EQ(got.error.Code(), grpc::StatusCode::UNKNOWN) << got.error;
  EXPECT_STREQ(got.error.Message(), "Connection reset by peer");
}

TEST(EtcdFactoryRetryTest, EnableAuthIsTriedThreeTimesOnTimeouts) {
  testing::ScopedConfigFile no_options("");
  struct Case {
    const char* text;
    int calls;           // AuthDisable probes made
    size_t warnings;     // "retry enable auth" records
  };
  const Case cases[] = {
      {"etcdserver: request timed out", 3, 3},
      {"ETCDSERVER: REQUEST TIMED OUT", 3, 3},
      {"keepalive watchdog timeout", 3, 3},
      {"etcdserver: request timed out, really", 1, 0},
      {"etcdserver: permission denied", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeEtcdServer server;
    server.SetDefault(kAuthDisable, FakeEtcdServer::Fail(grpc::StatusCode::UNKNOWN, c.text));
    ClientConf conf;
    conf.endpoints = server.endpoint();
    LogCapture capture;
    EXPECT_EQ(NewClient(conf), nullptr);
    EXPECT_EQ(server.Calls(kAuthDisable), c.calls);
    EXPECT_EQ(capture.Count("retry enable auth, errcode:2 errmsg:"), c.warnings);
    for (size_t n = 0; n < c.warnings; ++n) {
      EXPECT_EQ(capture.Count(" count:" + std::to_string(n)), 1u);
    }
    EXPECT_EQ(capture.Count("enable auth error, errcode:2"), c.warnings == 0 ? 1u : 0u);
  }
  // A timeout followed by an answer builds the client.
  FakeEtcdServer server;
  server.Script(kAuthDisable, FakeEtcdServer::Fail(grpc::StatusCode::UNKNOWN,
                                                   "etcdserver: request timed out"));
  ClientConf conf;
  conf.endpoints = server.endpoint();
  EXPECT_NE(NewClient(conf), nullptr);
  EXPECT_EQ(server.Calls(kAuthDisable), 2);
}

// The pauses each object keeps between its attempts, and where it stops.
TEST(RetryRuleTest, EveryObjectKeepsItsSchedule) {
  struct Case {
    const char* what;
    RetryRule rule;
    int attempts;            // in all, the first included; 0 for no limit
    std::vector<int> pauses;  // ms after attempt 1, 2, ...
  };
  const Case cases[] = {
      {"unary call", kCallRetry, 4, {100, 200, 400}},
      {"campaign", kCampaignRetry, 0, {500, 500, 500, 500}},
      {"observe stream", kObserveReopen, 0, {0, 100, 200, 400, 800, 1600, 3200, 5000, 5000}},
      {"watch stream", kWatchReopen, 0, {1000, 2000, 4000, 8000, 8000}},
      {"enable auth", kEnableAuthRetry, 3, {0, 0}},
      {"token step", RetryRule::Immediate(4), 4, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t n = 1; n <= c.pauses.size(); ++n) {
      EXPECT_TRUE(c.rule.MayRetry(static_cast<int>(n))) << n;
      EXPECT_EQ(c.rule.PauseAfter(static_cast<int>(n)).count(), c.pauses[n - 1]) << n;
    }
    if (c.attempts != 0) {
      EXPECT_FALSE(c.rule.MayRetry(c.attempts));
    } else {
      EXPECT_TRUE(c.rule.MayRetry(1 << 30));
      EXPECT_EQ(c.rule.PauseAfter(1 << 30), c.rule.max_pause);  // no overflow past the cap
    }
  }
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
