#include "common/coordinator/op_result.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/coordinator/kv_results.h"

namespace plimb::tesk::common::coordinator {
namespace {

OpResult RangeOf(const char* key) {
  auto* r = new RangeResult();
  r->revision = 9;
  r->count = 1;
  r->kvs.push_back(KeyValue{Bytes(key), Bytes("v")});
  return OpResult(r);
}

TEST(OpResult, KindsAndAccessors) {
  struct Case {
    const char* name;
    OpResult holder;
    int32_t kind;
  } cases[] = {
      {"empty", OpResult(), OpResult::kNone},
      {"range", OpResult(new RangeResult()), OpResult::kRange},
      {"put", OpResult(new PutResult()), OpResult::kPut},
      {"delete", OpResult(new DeleteRangeResult()), OpResult::kDeleteRange},
      {"txn", OpResult(new TxnResult()), OpResult::kTxn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.holder.GetResultCase(), c.kind);
    EXPECT_EQ(c.holder.HasRangeResult(), c.kind == OpResult::kRange);
    EXPECT_EQ(c.holder.HasPutResult(), c.kind == OpResult::kPut);
    EXPECT_EQ(c.holder.HasDeleteRangeResult(), c.kind == OpResult::kDeleteRange);
    EXPECT_EQ(c.holder.HasTxnResult(), c.kind == OpResult::kTxn);
    // Every getter answers: a mismatched one gives a clear, empty record.
    EXPECT_TRUE(c.holder.GetRangeResult().error.Ok());
    EXPECT_TRUE(c.holder.GetPutResult().error.Ok());
    EXPECT_EQ(c.holder.GetDeleteRangeResult().deleted, 0);
    EXPECT_TRUE(c.holder.GetTxnResult().responses.empty());
  }
  OpResult range = RangeOf("k");
  EXPECT_EQ(range.GetRangeResult().kvs.at(0).key.string(), "k");
  EXPECT_EQ(range.GetPutResult().revision, 0);
  EXPECT_EQ(range.ReleasePutResult(), nullptr);
}

TEST(OpResult, CopiesShareOneRecordUntilTheLastReleases) {
  OpResult a = RangeOf("k");
  OpResult b(a);
  OpResult c;
  c = b;
  EXPECT_EQ(&a.GetRangeResult(), &b.GetRangeResult());
  EXPECT_EQ(&a.GetRangeResult(), &c.GetRangeResult());
  a.Release();
  EXPECT_EQ(a.GetResultCase(), OpResult::kNone);
  b.Release();
  EXPECT_TRUE(c.HasRangeResult());
  EXPECT_EQ(c.GetRangeResult().kvs.at(0).key.string(), "k");  // still alive (ASan)
}

TEST(OpResult, CopyFromReplacesWhatTheTargetHeld) {
  OpResult target(new PutResult());
  OpResult source = RangeOf("k");
  target.CopyFrom(source);  // the put record is freed, not leaked (ASan)
  EXPECT_TRUE(target.HasRangeResult());
  EXPECT_EQ(&target.GetRangeResult(), &source.GetRangeResult());

  target.CopyFrom(OpResult());  // an empty source changes nothing
  EXPECT_TRUE(target.HasRangeResult());
  target.CopyFrom(target);
  EXPECT_TRUE(target.HasRangeResult());
  target = target;
  EXPECT_TRUE(target.HasRangeResult());
}

TEST(OpResult, AssigningAnEmptyHolderEmptiesTheTarget) {
  const OpResult empty;
  OpResult target(new PutResult());
  OpResult other = target;
  target = empty;  // releases its share (ASan: nothing leaks once `other` goes)
  EXPECT_EQ(target.GetResultCase(), OpResult::kNone);
  EXPECT_FALSE(target.HasPutResult());
  EXPECT_TRUE(other.HasPutResult());

  // A holder assigned one of its own transaction's responses, full or empty,
  // lets the transaction go without reading the freed response (ASan).
  auto transaction = [] {
    auto* txn = new TxnResult();
    txn->responses.push_back(RangeOf("nested"));
    txn->responses.push_back(OpResult());
    return OpResult(txn);
  };
  OpResult holder = transaction();
  holder = holder.GetTxnResult().responses[0];
  EXPECT_EQ(holder.GetRangeResult().kvs.at(0).key.string(), "nested");
  holder = transaction();
  holder = holder.GetTxnResult().responses[1];
  EXPECT_EQ(holder.GetResultCase(), OpResult::kNone);
}

TEST(OpResult, ReleaseHandsOverTheRecordOfASoleHolder) {
  OpResult holder = RangeOf("k");
  const RangeResult* inside = &holder.GetRangeResult();
  std::unique_ptr<RangeResult> out(holder.ReleaseRangeResult());
  EXPECT_EQ(out.get(), inside);
  EXPECT_EQ(holder.GetResultCase(), OpResult::kRange);  // handed out: kind stays
  EXPECT_FALSE(holder.HasRangeResult());
  EXPECT_EQ(holder.ReleaseRangeResult(), nullptr);
  OpResult copy(holder);  // copying a handed-out holder shares no record
  EXPECT_EQ(copy.GetResultCase(), OpResult::kRange);
  EXPECT_FALSE(copy.HasRangeResult());
}

TEST(OpResult, ReleaseOfASharedRecordHandsOutACopy) {
  OpResult a = RangeOf("k");
  OpResult b = a;
  std::unique_ptr<RangeResult> out(a.ReleaseRangeResult());
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out.get(), &b.GetRangeResult());  // b keeps its own record
  EXPECT_EQ(out->kvs.at(0).key.string(), "k");
  out.reset();
  EXPECT_EQ(b.GetRangeResult().kvs.at(0).key.string(), "k");
  EXPECT_FALSE(a.HasRangeResult());
}

TEST(OpResult, MovesLeaveTheSourceEmpty) {
  OpResult a = RangeOf("k");
  OpResult b(std::move(a));
  EXPECT_EQ(a.GetResultCase(), OpResult::kNone);  // NOLINT(bugprone-use-after-move)
  OpResult c(new PutResult());
  c = std::move(b);
  EXPECT_TRUE(c.HasRangeResult());
  EXPECT_EQ(b.GetResultCase(), OpResult::kNone);  // NOLINT(bugprone-use-after-move)
}

TEST(OpResult, TxnReleasesItsNestedResults) {
  auto* txn = new TxnResult();
  txn->succeeded = true;
  txn->responses.push_back(RangeOf("a"));
  txn->responses.push_back(OpResult(new PutResult()));
  OpResult inner = txn->responses[0];
  {
    OpResult holder(txn);
    OpResult copy = holder;
    EXPECT_EQ(copy.GetTxnResult().responses.size(), 2u);
  }
  // The transaction is gone; the nested range result lives on in `inner`.
  EXPECT_EQ(inner.GetRangeResult().kvs.at(0).key.string(), "a");
}

// Holders copied and dropped on many threads at once: the last one, whichever
// thread it is on, frees the record once (a double free or a race that only
// --asan or --tsan sees).
TEST(OpResultUnderSanitizers, SharingAcrossThreads) {
  for (int round = 0; round < 50; ++round) {
    OpResult origin = RangeOf("k");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([copy = origin] {
        for (int i = 0; i < 100; ++i) {
          OpResult mine(copy);
          if (mine.GetRangeResult().kvs.size() != 1) std::abort();
        }
      });
    }
    origin.Release();
    for (auto& th : threads) th.join();
  }
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator
