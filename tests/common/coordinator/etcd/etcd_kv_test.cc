// EtcdKV against a real etcd: every operation, the read options, the put's
// read-back, the history walk, what etcdctl sees, and a server that stalls,
// restarts or goes away under the client.
#include "common/coordinator/etcd/etcd_kv.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/kv_results.h"
#include "common/coordinator/op/op.h"
#include "support/etcd_test_client.h"
#include "support/log_capture.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using ::testing::ElementsAreArray;
using testing::EtcdSuite;

// Both accessors look the object up through client() at the time of the call, so a test that calls
// DropClient() has to take its futures and transactions beforehand, as the last two tests do.
class EtcdKvTest : public EtcdSuite {
 protected:
  KV& kv() { return *client()->kv; }
  // The cast is unchecked: it holds only while the suite's client carries an EtcdKV.
  EtcdKV& etcd_kv() { return static_cast<EtcdKV&>(*client()->kv); }

  // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a value.
  // A failed put therefore marks the test as failed but still returns its revision, and the caller
  // goes on.
  int64_t PutOk(const std::string& key, const std::string& value) {
    PutResult put = kv().Put(key, value, {}).Get();
    EXPECT_TRUE(put.error.Ok()) << put.error;
    return put.revision;
  }
};

// etcd frozen or restarted: a suite of its own, so that ctest runs it beside
// the others.
class EtcdKvOutageTest : public EtcdKvTest {};

// Keeps the order of the answer, so a comparison with the result checks the sort order as well as
// the set of keys.
std::vector<std::string> Keys(const RangeResult& result) {
  std::vector<std::string> keys;
  for (const KeyValue& kv : result.kvs) keys.push_back(kv.key.string());
  return keys;
}

TEST_F(EtcdKvTest, PutIsReadBackAndSeenByEtcdctl) {
  // Has to exist before the put, or the record of the read-back would be missed.
  testing::LogCapture capture;
  const std::string key = Key("k");
  PutResult put = kv().Put(key, "value one", {}).Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;
  EXPECT_GT(put.revision, 0);
  EXPECT_EQ(capture.Count("Put data check success, key:" + key), 1u);
  // Read through etcdctl, so that a mistake shared by Put and Get cannot hide itself.
  EXPECT_EQ(etcd().CtlGet(key), "value one");

  RangeResult got = kv().Get(key, {}).Get();
  ASSERT_TRUE(got.error.Ok()) << got.error;
  ASSERT_EQ(got.count, 1);
  EXPECT_EQ(got.kvs[0].value.string(), "value one");
  // The key is new, so one revision both created and last modified it, and its version is 1. A
  // second put would keep create_revision and raise the other two.
  EXPECT_EQ(got.kvs[0].mod_revision, put.revision);
  EXPECT_EQ(got.kvs[0].create_revision, put.revision);
  EXPECT_EQ(got.kvs[0].version, 1);
  // The revision of an answer is that of the whole store, not of the key, so it may already be
  // past the put.
  EXPECT_GE(got.revision, put.revision);
}

TEST_F(EtcdKvTest, SeesWhatEtcdctlWrote) {
  const std::string key = Key("from-ctl");
  // The explicit length of 14 takes the literal's 13 characters and its terminating zero, so
  // control bytes, a byte that is not UTF-8 and a zero byte all have to come through unchanged.
  etcd().CtlPut(key, std::string("bytes \x01\x7f\xff end", 14));
  RangeResult got = kv().Get(key, {}).Get();
  ASSERT_EQ(got.count, 1) << got.error;
  EXPECT_EQ(got.kvs[0].value.string(), std::string("bytes \x01\x7f\xff end", 14));

  ASSERT_EQ(etcd().Ctl({"del", key}).exit_code, 0);
  got = kv().Get(key, {}).Get();
  // A key that does not exist is no error: the read succeeds with a count of 0, and callers have
  // to look at the count.
  EXPECT_TRUE(got.error.Ok()) << got.error;
  EXPECT_EQ(got.count, 0);
  EXPECT_TRUE(got.kvs.empty());
}

TEST_F(EtcdKvTest, PutOptions) {
  const std::string key = Key("k");
  const int64_t first = PutOk(key, "v1");

  PutResult with_prev = kv().Put(key, "v2", {OpOption::WithPrevKV()}).Get();
  ASSERT_TRUE(with_prev.error.Ok()) << with_prev.error;
  EXPECT_EQ(with_prev.prev_kv.value.string(), "v1");
  // The previous pair is the one this put replaced, so it carries the revision of the first put
  // and not that of the answer.
  EXPECT_EQ(with_prev.prev_kv.mod_revision, first);

  // A put that keeps the stored value writes none, so its read-back only
  // checks the key (it reads "v2", not the empty value given).
  PutResult keep_value = kv().Put(key, "", {OpOption::WithIgnoreValue()}).Get();
  EXPECT_TRUE(keep_value.error.Ok()) << keep_value.error;
  EXPECT_EQ(etcd().CtlGet(key), "v2");

  // Without a key to keep a value of, etcd refuses; the put reports it.
  PutResult missing = kv().Put(Key("none"), "", {OpOption::WithIgnoreValue()}).Get();
  EXPECT_EQ(missing.error.Code(), grpc::StatusCode::INVALID_ARGUMENT) << missing.error;
}

TEST_F(EtcdKvTest, GetOptions) {
  const std::string p = Key("p/");
  // With no other writer in between, the puts take consecutive revisions: a is created at rev_a, b
  // at rev_a + 1, c at rev_a + 2, q at rev_a + 3, and a is rewritten at rev_a + 4. The
  // expectations below for old, minimum and sorted revisions rest on this order, so a put added in
  // between changes them.
  const int64_t rev_a = PutOk(p + "a", "3");
  PutOk(p + "b", "1");
  PutOk(p + "c", "2");
  PutOk(Key("q"), "x");
  PutOk(p + "a", "33");  // a: version 2, newest mod revision

  // Marks a count that cannot be known: "from key" counts up to the end of the key space, other
  // tests' keys included. Its "more" is still certain, because b, c and q are at least three keys
  // against a limit of 2.
  constexpr int32_t kAny = -1;
  struct Case {
    const char* name;
    std::string key;
    std::vector<OpOption> options;
    std::vector<std::string> keys;
    // What etcd counts in the range, before a limit or a revision filter drops keys. "limit" thus
    // returns two keys with a count of 3, and so does "min mod revision", where b at rev_a + 1
    // falls below the bound of rev_a + 2. "at an old revision" counts 1, since b and c did not
    // exist yet.
    int32_t count;
    // True when a limit cut the answer short; keys dropped by the revision filter do not set it.
    bool more;
  };
  const std::vector<Case> cases = {
      {"plain", p + "a", {}, {p + "a"}, 1, false},
      {"prefix", p, {OpOption::WithPrefix()}, {p + "a", p + "b", p + "c"}, 3, false},
      // Keys of other tests follow: only the first ones are this test's.
      {"from key", p + "b", {OpOption::WithFromKey(), OpOption::WithLimit(2)}, {p + "b", p + "c"},
       kAny, true},
      {"range", p + "a", {OpOption::WithRange(p + "c")}, {p + "a", p + "b"}, 2, false},
      {"limit", p, {OpOption::WithPrefix(), OpOption::WithLimit(2)}, {p + "a", p + "b"}, 3, true},
      {"key descending", p,
       {OpOption::WithPrefix(), OpOption::WithSort(SortOption::KEY, SortOption::DESCEND)},
       {p + "c", p + "b", p + "a"}, 3, false},
      {"value ascending", p,
       {OpOption::WithPrefix(), OpOption::WithSort(SortOption::VALUE, SortOption::ASCEND)},
       {p + "b", p + "c", p + "a"}, 3, false},
      {"mod descending", p,
       {OpOption::WithPrefix(), OpOption::WithSort(SortOption::MOD, SortOption::DESCEND)},
       {p + "a", p + "c", p + "b"}, 3, false},
      {"create ascending", p,
       {OpOption::WithPrefix(), OpOption::WithSort(SortOption::CREATE, SortOption::ASCEND)},
       {p + "a", p + "b", p + "c"}, 3, false},
      {"at an old revision", p, {OpOption::WithPrefix(), OpOption::WithRev(rev_a)}, {p + "a"}, 1,
       false},
      {"min mod revision", p, {OpOption::WithPrefix(), OpOption::WithMinModRev(rev_a + 2)},
       {p + "a", p + "c"}, 3, false},
      {"count only", p, {OpOption::WithPrefix(), OpOption::WithCountOnly()}, {}, 3, false},
      {"serializable", p, {OpOption::WithPrefix(), OpOption::WithSerializable()},
       {p + "a", p + "b", p + "c"}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeResult got = etcd_kv().Get(c.key, c.options).Get();
    ASSERT_TRUE(got.error.Ok()) << got.error;
    // Compares position by position, so the descending cases fail if the sort option is lost on
    // the way.
    EXPECT_THAT(Keys(got), ElementsAreArray(c.keys));
    if (c.count != kAny) {
      EXPECT_EQ(got.count, c.count);
    }
    EXPECT_EQ(got.more, c.more);
  }

  // The key now holds "33"; the read at rev_a has to return the value it had then.
  RangeResult old = kv().Get(p + "a", {OpOption::WithRev(rev_a)}).Get();
  ASSERT_EQ(old.count, 1);
  EXPECT_EQ(old.kvs[0].value.string(), "3");

  RangeResult keys_only = kv().Get(p, {OpOption::WithPrefix(), OpOption::WithKeysOnly()}).Get();
  ASSERT_EQ(keys_only.kvs.size(), 3u);
  for (const KeyValue& kv : keys_only.kvs) EXPECT_TRUE(kv.value.empty());
}

TEST_F(EtcdKvTest, ReadOfACompactedRevisionFails) {
  const std::string key = Key("k");
  const int64_t first = PutOk(key, "a");
  const int64_t second = PutOk(key, "b");
  // Compacting at the second revision leaves that one readable and everything older in the store
  // unreadable, so the read at the first revision has to fail.
  ASSERT_EQ(etcd().Ctl({"compact", std::to_string(second)}).exit_code, 0);
  RangeResult got = kv().Get(key, {OpOption::WithRev(first)}).Get();
  EXPECT_EQ(got.error.Code(), grpc::StatusCode::OUT_OF_RANGE) << got.error;
  EXPECT_STREQ(got.error.Message(), "etcdserver: mvcc: required revision has been compacted");
}

TEST_F(EtcdKvTest, DeleteOneKeyOrARange) {
  const std::string p = Key("d/");
  PutOk(p + "a", "1");
  PutOk(p + "b", "2");
  PutOk(p + "c", "3");

  DeleteRangeResult one = kv().Delete(p + "a", {}).Get();
  ASSERT_TRUE(one.error.Ok()) << one.error;
  EXPECT_EQ(one.deleted, 1);
  EXPECT_GT(one.revision, 0);
  // Deleted pairs come back only on request, so without WithPrevKV the list is empty although a
  // key was deleted.
  EXPECT_TRUE(one.prev_kvs.empty());
  EXPECT_EQ(etcd().CtlGet(p + "a"), "");

  // Deleting a key that is already gone succeeds and reports 0, so a repeated delete is harmless.
  DeleteRangeResult none = kv().Delete(p + "a", {}).Get();
  EXPECT_TRUE(none.error.Ok()) << none.error;
  EXPECT_EQ(none.deleted, 0);

  DeleteRangeResult rest = kv().Delete(p, {OpOption::WithPrefix(), OpOption::WithPrevKV()}).Get();
  ASSERT_TRUE(rest.error.Ok()) << rest.error;
  EXPECT_EQ(rest.deleted, 2);
  ASSERT_EQ(rest.prev_kvs.size(), 2u);
  // The pairs come in key order: b with "2", then c with "3".
  EXPECT_EQ(rest.prev_kvs[0].value.string(), "2");
  EXPECT_EQ(rest.prev_kvs[1].value.string(), "3");
  EXPECT_EQ(etcd().Ctl({"get", p, "--prefix", "--keys-only"}).out, "");
  EXPECT_EQ(kv().Get(p, {OpOption::WithPrefix()}).Get().count, 0);
}

TEST_F(EtcdKvTest, GetKeyRevisionsWalksTheHistoryNewestFirst) {
  const std::string key = Key("h");
  std::vector<int64_t> revisions;
  // Stored oldest first, the reverse of the walk's order: revisions[0] belongs to v1 and
  // revisions[4] to v5.
  for (const char* value : {"v1", "v2", "v3", "v4", "v5"}) revisions.push_back(PutOk(key, value));

  RangeResult three = kv().GetKeyRevisions(key, 3, {}).Get();
  ASSERT_TRUE(three.error.Ok()) << three.error;
  ASSERT_EQ(three.count, 3);
  std::vector<std::string> values;
  for (const KeyValue& kv : three.kvs) values.push_back(kv.value.string());
  EXPECT_THAT(values, ElementsAreArray({"v5", "v4", "v3"}));
  // The walk gives v5, v4, v3, so its entry 2 is v3, which is also entry 2 of the oldest-first
  // list of five.
  EXPECT_EQ(three.kvs[2].mod_revision, revisions[2]);

  RangeResult all = kv().GetKeyRevisions(key, 10, {OpOption::WithLimit(1)}).Get();
  ASSERT_TRUE(all.error.Ok()) << all.error;
  EXPECT_EQ(all.count, 5);  // the caller's options play no part
  EXPECT_EQ(all.kvs.back().value.string(), "v1");

  // A limit that asks for nothing gives an empty success. A running etcd answers with a revision
  // of at least 1, so the 0 shows that this result does not come from such an answer.
  for (int limit : {0, -1}) {
    RangeResult none = kv().GetKeyRevisions(key, limit, {}).Get();
    EXPECT_TRUE(none.error.Ok());
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.revision, 0);
  }
  RangeResult missing = kv().GetKeyRevisions(Key("missing"), 5, {}).Get();
  EXPECT_TRUE(missing.error.Ok()) << missing.error;
  EXPECT_EQ(missing.count, 0);

  // Older revisions compacted away: the walk ends with what it found.
  ASSERT_EQ(etcd().Ctl({"compact", std::to_string(revisions[3])}).exit_code, 0);
  RangeResult kept = kv().GetKeyRevisions(key, 10, {}).Get();
  EXPECT_TRUE(kept.error.Ok()) << kept.error;
  // Compacting at revisions[3] keeps v4 itself readable, so v5 and v4 are found. Running into the
  // compacted part ends the walk and is not passed on as an error, unlike a direct read at such a
  // revision.
  EXPECT_EQ(kept.count, 2);
}

TEST_F(EtcdKvTest, GetKeyRevisionsInAContinuationOnTheCompletionThreadCompletes) {
  const std::string key = Key("k");
  PutOk(key, "v");
  std::promise<RangeResult> inside;
  // A continuation attached before the result arrives (the server is
  // paused) runs on the completion thread, which has given its turn up: the
  // walk's reads, each waited for there, are polled for by that thread.
  etcd().Pause();
  kv().Get(key, {}).Then([&](future::Future<RangeResult>) {
    inside.set_value(kv().GetKeyRevisions(key, 2, {}).Get());
  });
  // Resumed only after Then has attached the continuation; the other way round, the result could
  // already be in and the continuation would not run on the completion thread.
  etcd().Resume();
  auto walked = inside.get_future();
  // The bound turns a walk that blocks the thread it depends on into a failure with a message.
  ASSERT_EQ(walked.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "the walk waits for its own thread";
  RangeResult result = walked.get();
  EXPECT_TRUE(result.error.Ok()) << result.error;
  EXPECT_EQ(result.count, 1);
}

TEST_F(EtcdKvTest, UnsupportedOperationsAnswerAtOnce) {
  CompactResult compact = kv().Compact(5, {}).Get();
  EXPECT_EQ(compact.error.Code(), 1);
  EXPECT_STREQ(compact.error.Message(), "Do not implement");
  EXPECT_EQ(kv().BatchPut({}, {}).Get().error.Code(), 11834);
  EXPECT_EQ(kv().BatchGet({}, {}).Get().error.Code(), 11834);

  // Do answers with a transaction result even for an operation it does not run, so a caller finds
  // the error in the same place as for a transaction.
  OpResult not_txn = kv().Do(Op::OpGet(Key("k"))).Get();
  ASSERT_TRUE(not_txn.HasTxnResult());
  EXPECT_EQ(not_txn.GetTxnResult().error.Code(), -1);
}

TEST_F(EtcdKvTest, DoRunsATransactionOp) {
  const std::string key = Key("k");
  PutOk(key, "old");
  // The stored value is "old", so the first list runs. Had the comparison failed, the second would
  // have deleted the key.
  Op txn = Op::OpTxn({Cmp::Compare(Cmp::Value(key), "=", Bytes("old"))},
                     {Op::OpPut(key, "new"), Op::OpGet(key)}, {Op::OpDelete(key)});
  OpResult done = kv().Do(txn).Get();
  ASSERT_TRUE(done.HasTxnResult());
  const TxnResult& result = done.GetTxnResult();
  ASSERT_TRUE(result.error.Ok()) << result.error;
  EXPECT_TRUE(result.succeeded);
  ASSERT_EQ(result.responses.size(), 2u);
  EXPECT_TRUE(result.responses[0].HasPutResult());
  ASSERT_TRUE(result.responses[1].HasRangeResult());
  // Operations in a transaction run in order and see earlier ones, so the get returns the value
  // the put has just written.
  EXPECT_EQ(result.responses[1].GetRangeResult().kvs.at(0).value.string(), "new");

  // A clause that was never compared is refused, not sent as EQUAL.
  OpResult refused = kv().Do(Op::OpTxn({Cmp::Value(key)}, {Op::OpDelete(key)}, {})).Get();
  ASSERT_TRUE(refused.HasTxnResult());
  EXPECT_TRUE(refused.GetTxnResult().error.HasError());
  // The key is still there, so the delete of the refused transaction never took effect.
  EXPECT_EQ(etcd().CtlGet(key), "new");
}

TEST_F(EtcdKvTest, ConcurrentCallersEachGetTheirOwnResults) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value, because it changes while the threads run. What is
    // captured by reference outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      std::vector<future::Future<PutResult>> puts;
      for (int i = 0; i < kCalls; ++i) {
        const std::string key = Key("t" + std::to_string(t) + "/" + std::to_string(i));
        // The value is the key itself, so an answer handed to the wrong caller shows up as a
        // mismatch. No put is waited for until all 40 of its thread are started, which leaves up
        // to 320 outstanding at once.
        puts.push_back(kv().Put(key, key, {}));
      }
      for (auto& put : puts) failures += put.Get().error.HasError() ? 1 : 0;
      for (int i = 0; i < kCalls; ++i) {
        const std::string key = Key("t" + std::to_string(t) + "/" + std::to_string(i));
        RangeResult got = kv().Get(key, {}).Get();
        failures += (got.count == 1 && got.kvs[0].value.string() == key) ? 0 : 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(EtcdKvOutageTest, CallsToAPausedServerFailWithinTheDeadline) {
  const std::string key = Key("k");
  PutOk(key, "v");
  etcd().Pause();
  // Both calls start before either is waited for, so their deadlines run side by side and the test
  // waits for about one of them, not two.
  auto get = kv().Get(key, {});
  auto put = kv().Put(key, "w", {});
  // The channel's keep-alive may give the connection up before the 15 s
  // deadline passes: either way the calls end with an error.
  for (int code : {get.Get().error.Code(), put.Get().error.Code()}) {
    EXPECT_TRUE(code == grpc::StatusCode::DEADLINE_EXCEEDED ||
                code == grpc::StatusCode::UNAVAILABLE)
        << code;
  }
  etcd().Resume();
  // The value is left unchecked: the frozen server may still apply the put that failed for its
  // caller, so either "v" or "w" can be stored.
  RangeResult got = kv().Get(key, {}).Get();
  EXPECT_TRUE(got.error.Ok()) << got.error;
}

TEST_F(EtcdKvOutageTest, ServesAgainAfterTheServerRestarts) {
  const std::string key = Key("k");
  PutOk(key, "before");
  etcd().Restart();
  // The same client is used across the restart with no retry here, so the call itself has to get
  // through the reconnection.
  RangeResult got = kv().Get(key, {}).Get();
  ASSERT_TRUE(got.error.Ok()) << got.error;
  EXPECT_EQ(got.kvs.at(0).value.string(), "before");
  PutOk(key, "after");
  EXPECT_EQ(etcd().CtlGet(key), "after");
}

TEST_F(EtcdKvTest, DestroyingTheClientWaitsForOutstandingCalls) {
  const std::string key = Key("k");
  PutOk(key, "v");
  etcd().Pause();
  // This key is never written, which is why the read ends with a count of 0.
  auto get = kv().Get(Key("other"), {});
  auto put = kv().Put(key, "w", {});
  std::unique_ptr<Txn> txn = kv().BeginTxn();
  txn->FillThenOps({Op::OpPut(Key("t"), "t")});
  auto commit = txn->Commit();
  // While every call waits on the server, the client goes; its destructor
  // waits for them.
  auto dropped = std::async(std::launch::async, [this] { DropClient(); });
  // A timeout is the wanted outcome: it shows that the destructor is still blocked while the
  // server is paused. The launch policy above matters, since a deferred task would not have
  // started.
  EXPECT_EQ(dropped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  etcd().Resume();
  // Returns once the client is gone, so the results read below have to stand without it.
  dropped.get();
  // Each caller has what etcd did, the put read back as usual.
  const RangeResult got = get.Get();
  EXPECT_TRUE(got.error.Ok()) << got.error;
  EXPECT_EQ(got.count, 0);
  const PutResult written = put.Get();
  EXPECT_TRUE(written.error.Ok()) << written.error;
  EXPECT_GT(written.revision, 0);
  const TxnResult committed = commit.Get();
  EXPECT_TRUE(committed.error.Ok()) << committed.error;
  // A transaction without comparisons counts as succeeded, so its put runs.
  EXPECT_TRUE(committed.succeeded);
  EXPECT_EQ(etcd().CtlGet(key), "w");
  EXPECT_EQ(etcd().CtlGet(Key("t")), "t");
}

TEST_F(EtcdKvTest, CallsAfterShutdownBeganAreRefused) {
  // A transaction outlives its key-value object; its commit is refused.
  std::unique_ptr<Txn> txn = kv().BeginTxn();
  txn->FillThenOps({Op::OpPut(Key("k"), "v")});
  // The transaction has to be begun and filled before this, as kv() needs the client.
  DropClient();
  TxnResult result = txn->Commit().Get();
  EXPECT_EQ(result.error.Code(), grpc::StatusCode::CANCELLED);
  // etcdctl prints nothing for a missing key, so the refused commit wrote nothing.
  EXPECT_EQ(etcd().CtlGet(Key("k")), "");
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
