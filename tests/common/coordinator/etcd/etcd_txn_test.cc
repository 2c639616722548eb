// EtcdTxn against a real etcd: each branch, the responses of the branch that
// ran, an empty transaction, a nested one, and the commit's own rules.
#include "common/coordinator/etcd/etcd_txn.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/coordinator/kv_results.h"
#include "common/coordinator/op/cmp.h"
#include "common/coordinator/op/op.h"
#include "support/etcd_test_client.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

// Ties two views of one server together: transactions go through the client's kv, while
// etcd().CtlPut and CtlGet set up and check keys with etcdctl. A stored value is thus confirmed
// without relying on the transaction code under test.
class EtcdTxnTest : public testing::EtcdSuite {
 protected:
  std::unique_ptr<Txn> Begin() { return client()->kv->BeginTxn(); }
};

TEST_F(EtcdTxnTest, EachBranchRunsItsOperations) {
  const std::string key = Key("k");
  const std::string other = Key("other");
  etcd().CtlPut(key, "v1");
  etcd().CtlPut(other, "o");

  struct Case {
    const char* name;
    Cmp cmp;
    bool succeeded;
    std::string value_after;
  };
  // No case writes key, so it stays at its one put and the order of cases doesn't affect the
  // comparisons. Its version is 1. etcd starts at revision 1 and the first write makes 2, so
  // "create revision < 1" fails and "mod revision != 1" holds. A missing key compares as version
  // 0.
  const Case cases[] = {
      {"value equal", Cmp::Compare(Cmp::Value(key), "=", Bytes("v1")), true, "then"},
      {"value differs", Cmp::Compare(Cmp::Value(key), "=", Bytes("nope")), false, "else"},
      {"version greater", Cmp::Compare(Cmp::Version(key), ">", 0), true, "then"},
      {"missing key's version", Cmp::Compare(Cmp::Version(Key("missing")), "=", 0), true, "then"},
      {"create revision less", Cmp::Compare(Cmp::CreateRevision(key), "<", 1), false, "else"},
      {"mod revision not equal", Cmp::Compare(Cmp::ModRevision(key), "!=", 1), true, "then"},
      {"no lease", Cmp::Compare(Cmp::Lease(key), "=", 0), true, "then"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Txn> txn = Begin();
    txn->FillCmps({c.cmp});
    txn->FillThenOps({Op::OpPut(other, "then"), Op::OpGet(key)});
    txn->FillElseOps({Op::OpPut(other, "else")});
    TxnResult result = txn->Commit().Get();
    ASSERT_TRUE(result.error.Ok()) << result.error;
    EXPECT_EQ(result.succeeded, c.succeeded);
    // The commit's own revision stays 0 even on success; a caller who needs one takes it from an
    // operation's result, as the put below shows.
    EXPECT_EQ(result.revision, 0);
    // Responses follow the operations of the branch that ran, in order: put and get for then, a
    // single put for else.
    ASSERT_EQ(result.responses.size(), c.succeeded ? 2u : 1u);
    EXPECT_TRUE(result.responses[0].HasPutResult());
    EXPECT_GT(result.responses[0].GetPutResult().revision, 0);
    if (c.succeeded) {
      ASSERT_TRUE(result.responses[1].HasRangeResult());
      EXPECT_EQ(result.responses[1].GetRangeResult().kvs.at(0).value.string(), "v1");
    }
    EXPECT_EQ(etcd().CtlGet(other), c.value_after);
  }
}

TEST_F(EtcdTxnTest, FillsAppendAndANestedTransactionRuns) {
  const std::string a = Key("a");
  const std::string b = Key("b");
  std::unique_ptr<Txn> txn = Begin();
  txn->FillCmps({Cmp::Compare(Cmp::Version(a), "=", 0)});
  txn->FillCmps({Cmp::Compare(Cmp::Version(b), "=", 0)});
  txn->FillThenOps({Op::OpPut(a, "1")});
  // The nested transaction has no comparisons, which etcd counts as success, so its then branch
  // runs. Its get follows the outer put of a within the same commit and must already see "1".
  txn->FillThenOps({Op::OpTxn({}, {Op::OpPut(b, "2"), Op::OpGet(a)}, {})});
  TxnResult result = txn->Commit().Get();
  ASSERT_TRUE(result.error.Ok()) << result.error;
  EXPECT_TRUE(result.succeeded);
  // Two responses show that the second FillThenOps added to the first instead of replacing it; the
  // nested transaction counts as one.
  ASSERT_EQ(result.responses.size(), 2u);
  ASSERT_TRUE(result.responses[1].HasTxnResult());
  const TxnResult& nested = result.responses[1].GetTxnResult();
  EXPECT_TRUE(nested.succeeded);
  ASSERT_EQ(nested.responses.size(), 2u);
  ASSERT_TRUE(nested.responses[1].HasRangeResult());
  EXPECT_EQ(nested.responses[1].GetRangeResult().kvs.at(0).value.string(), "1");
  EXPECT_EQ(etcd().CtlGet(a), "1");
  EXPECT_EQ(etcd().CtlGet(b), "2");
}

TEST_F(EtcdTxnTest, EmptyTransactionSucceeds) {
  // With no comparisons the then branch is chosen, and as it holds nothing, success comes with an
  // empty response list.
  TxnResult result = Begin()->Commit().Get();
  ASSERT_TRUE(result.error.Ok()) << result.error;
  EXPECT_TRUE(result.succeeded);
  EXPECT_TRUE(result.responses.empty());
}

TEST_F(EtcdTxnTest, CommitsOnceAndOutlivesItsObject) {
  std::unique_ptr<Txn> txn = Begin();
  txn->FillThenOps({Op::OpPut(Key("k"), "v")});
  future::Future<TxnResult> first = txn->Commit();
  future::Future<TxnResult> second = txn->Commit();
  // The first commit used up the transaction, so the second gets a future with no result behind
  // it, and Get throws instead of waiting.
  EXPECT_FALSE(second.Valid());
  EXPECT_THROW(second.Get(), std::runtime_error);
  txn.reset();  // the call carries on without its object
  TxnResult result = first.Get();
  EXPECT_TRUE(result.error.Ok()) << result.error;
  EXPECT_EQ(etcd().CtlGet(Key("k")), "v");
}

TEST_F(EtcdTxnTest, IncompleteClauseIsRefusedBeforeSending) {
  std::unique_ptr<Txn> txn = Begin();
  txn->FillCmps({Cmp::Value(Key("k"))});  // never compared
  txn->FillThenOps({Op::OpPut(Key("k"), "v")});
  // The refusal arrives through the future as an ordinary result, so callers handle it like a
  // server error.
  TxnResult result = txn->Commit().Get();
  EXPECT_TRUE(result.error.HasError());
  EXPECT_FALSE(result.succeeded);
  // etcdctl prints nothing for a key that doesn't exist, so the put was not carried out.
  EXPECT_EQ(etcd().CtlGet(Key("k")), "");
  // Still open: another commit reports the same refusal instead of an
  // invalid future.
  EXPECT_TRUE(txn->Commit().Get().error.HasError());
}

TEST_F(EtcdTxnTest, ServerErrorsReachTheCaller) {
  // etcd refuses a transaction that writes one key twice.
  std::unique_ptr<Txn> txn = Begin();
  txn->FillThenOps({Op::OpPut(Key("k"), "1"), Op::OpPut(Key("k"), "2")});
  TxnResult result = txn->Commit().Get();
  // The gRPC code and etcd's text pass through unchanged, so callers can match on either.
  EXPECT_EQ(result.error.Code(), grpc::StatusCode::INVALID_ARGUMENT) << result.error;
  EXPECT_STREQ(result.error.Message(), "etcdserver: duplicate key given in txn request");
  EXPECT_FALSE(result.succeeded);
  EXPECT_TRUE(result.responses.empty());
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
