// The conversions between coordinator records and etcd messages, both ways,
// and the classification of failed calls.
#include "common/coordinator/etcd/etcd_util.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/coordinator/op/op_option.h"
#include "support/log_capture.h"

namespace plimb::tesk::common::coordinator::etcd::util {
namespace {

using google::protobuf::Message;
using plimb::tesk::testing::LogCapture;

// Returns the message by value so that it can be used inside an expression. That rules out
// ASSERT_TRUE, which needs a void function: malformed text is recorded as a failure, and the test
// goes on with whatever was parsed.
template <typename M>
M Parse(const std::string& text) {
  M message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Fails with both messages printed when they differ.
void ExpectMessage(const Message& actual, const std::string& expected_text) {
  // New() makes an empty message of actual's runtime type, so one helper serves every request
  // type. A fatal failure here leaves only the helper, not the calling test.
  std::unique_ptr<Message> expected(actual.New());
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(expected_text, expected.get()))
      << expected_text;
  // Plain proto3 numbers and strings compare equal whether unset or set to their default, so
  // expected texts leave those out. Members of a oneof do track presence: "version: 0" differs
  // from no version. Repeated fields must match in order, and an empty expected text stands for an
  // empty message.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(actual, *expected))
      << "actual:   " << actual.ShortDebugString() << "\nexpected: " << expected->ShortDebugString();
}

Bytes B(const std::string& s) { return Bytes(s); }

// ---- enumerations ----

TEST(EtcdUtilEnums, SortAndCompareMapsKeepTheNumbersAndRejectTheRest) {
  // Both target enums run from 0 to 4 but mean different things: 4 is VALUE for a sort and LEASE
  // for a comparison. The compare overload returns an optional, hence the dereference.
  for (int v = 0; v <= 4; ++v) {
    EXPECT_EQ(ToEtcd(static_cast<SortOption::Target>(v)), v);
    EXPECT_EQ(*ToEtcd(static_cast<Cmp::Target>(v)), v);
  }
  for (int v = 0; v <= 2; ++v) EXPECT_EQ(ToEtcd(static_cast<SortOption::Order>(v)), v);
  for (int v = 0; v <= 3; ++v) EXPECT_EQ(*ToEtcd(static_cast<Cmp::Result>(v)), v);
  // Unknown sort values fall back to etcd's defaults; unknown compare values
  // have no etcd form at all.
  EXPECT_EQ(ToEtcd(static_cast<SortOption::Target>(9)), etcdserverpb::RangeRequest::KEY);
  // 3 is the first number past the three sort orders, so this checks the edge of the range.
  EXPECT_EQ(ToEtcd(static_cast<SortOption::Order>(3)), etcdserverpb::RangeRequest::NONE);
  // -1 is the result held by a clause that was never compared; having no etcd form is what lets
  // the request conversions reject it.
  EXPECT_FALSE(ToEtcd(static_cast<Cmp::Result>(-1)).has_value());
  EXPECT_FALSE(ToEtcd(static_cast<Cmp::Result>(4)).has_value());
  EXPECT_FALSE(ToEtcd(static_cast<Cmp::Target>(5)).has_value());
  EXPECT_FALSE(ToEtcd(static_cast<Cmp::Target>(-1)).has_value());
}

// ---- requests ----

TEST(EtcdUtilRequests, CompareClausesByTarget) {
  struct Case {
    Cmp cmp;
    std::string expected;
  };
  // One row for each target, then the two ways to widen a clause to a range. WithPrefix derives
  // the end by raising the last byte of the key, so "a" ends before "b". The value with a zero
  // byte in the middle must arrive with all 3 bytes, not cut at the zero.
  const std::vector<Case> cases = {
      {Cmp::Compare(Cmp::Version(B("k")), "=", 0), R"(result: EQUAL target: VERSION key: "k" version: 0)"},
      {Cmp::Compare(Cmp::CreateRevision(B("k")), ">", 5),
       R"(result: GREATER target: CREATE key: "k" create_revision: 5)"},
      {Cmp::Compare(Cmp::ModRevision(B("k")), "<", 7), R"(result: LESS target: MOD key: "k" mod_revision: 7)"},
      {Cmp::Compare(Cmp::Value(B("k")), "!=", B(std::string("v\0w", 3))),
       R"(result: NOT_EQUAL target: VALUE key: "k" value: "v\000w")"},
      {Cmp::Compare(Cmp::Lease(B("k")), "=", 42), R"(result: EQUAL target: LEASE key: "k" lease: 42)"},
      {Cmp::Compare(Cmp::Version(B("a")), ">", 1).WithRange(B("b")),
       R"(result: GREATER target: VERSION key: "a" range_end: "b" version: 1)"},
      {Cmp::Compare(Cmp::Version(B("a")), "=", 1).WithPrefix(),
       R"(result: EQUAL target: VERSION key: "a" range_end: "b" version: 1)"},
  };
  for (const Case& c : cases) {
    etcdserverpb::Compare compare;
    EXPECT_TRUE(CmpToCompare(c.cmp, &compare).Ok()) << c.expected;
    ExpectMessage(compare, c.expected);
    // The compared value is the oneof member of the target, so a VERSION
    // clause comparing with 0 still says which member it compares.
    EXPECT_NE(compare.target_union_case(), etcdserverpb::Compare::TARGET_UNION_NOT_SET);
  }
}

TEST(EtcdUtilRequests, ClauseWithoutComparisonIsRejectedNotSentAsEqual) {
  etcdserverpb::Compare compare;
  // In etcd's message EQUAL is the number 0, the same as an unset result. A clause sent without
  // its comparison would therefore read as "equal" and could pick the wrong branch, so the
  // conversion has to fail.
  const Error error = CmpToCompare(Cmp::Version(B("k")), &compare);
  EXPECT_EQ(error.Code(), kInvalidCompareCode);
  EXPECT_STREQ(error.Message(), "compare clause without a comparison (result -1)");
  // A rejected clause leaves the output message as it was, with not even the key filled in.
  ExpectMessage(compare, "");

  // At any depth of a transaction.
  const Op nested = Op::OpTxn({Cmp::Version(B("k"))}, {Op::OpGet(B("k"))}, {});
  // The outer transaction has no comparisons of its own and starts with a valid put, so the error
  // can only come from the nested one in second place.
  const Op outer = Op::OpTxn({}, {Op::OpPut(B("a"), B("1")), nested}, {});
  Error txn_error;
  // The returned request is ignored: failure is reported through the error argument, which callers
  // must check before sending.
  ToTxnRequest(outer, &txn_error);
  EXPECT_EQ(txn_error.Code(), kInvalidCompareCode);
  NewTxnRequest(outer, &txn_error);
  EXPECT_EQ(txn_error.Code(), kInvalidCompareCode);
  etcdserverpb::RequestOp request_op;
  // The OpTo form returns the error and fills a message the caller passes in, while the To form
  // below returns the message and fills an error. Both must report the nested clause.
  EXPECT_EQ(OpToRequestOp(nested, &request_op).Code(), kInvalidCompareCode);
  Error op_error;
  ToRequestOp(nested, &op_error);
  EXPECT_EQ(op_error.Code(), kInvalidCompareCode);
}

TEST(EtcdUtilRequests, RangeRequests) {
  struct Case {
    Op op;
    std::string expected;
  };
  // Options map one to one onto request fields, and a limit of -1 passes through as it is. An Op
  // of another kind gives an empty request rather than an error, so the caller has to check the
  // kind first.
  const std::vector<Case> cases = {
      {Op::OpGet(B("k")), R"(key: "k")"},
      {Op::OpGet(B("a"), {OpOption::WithPrefix()}), R"(key: "a" range_end: "b")"},
      {Op::OpGet(B("a"), {OpOption::WithLimit(-1), OpOption::WithRev(9), OpOption::WithSerializable(),
                          OpOption::WithKeysOnly(), OpOption::WithCountOnly(),
                          OpOption::WithMinModRev(1), OpOption::WithMaxModRev(2),
                          OpOption::WithMinCreateRev(3), OpOption::WithMaxCreateRev(4)}),
       R"(key: "a" limit: -1 revision: 9 serializable: true keys_only: true count_only: true
          min_mod_revision: 1 max_mod_revision: 2 min_create_revision: 3 max_create_revision: 4)"},
      {Op::OpGet(B("a"), {OpOption::WithSort(SortOption::MOD, SortOption::DESCEND)}),
       R"(key: "a" sort_order: DESCEND sort_target: MOD)"},
      // Order NONE sends no sort, whatever the target.
      {Op::OpGet(B("a"), {OpOption::WithSort(SortOption::VALUE, SortOption::NONE)}), R"(key: "a")"},
      // Only a Get converts.
      {Op::OpPut(B("a"), B("v")), ""},
  };
  for (const Case& c : cases) {
    // The To and New forms differ only in how they hand over the request, so both are held to the
    // same text.
    ExpectMessage(ToRangeRequest(c.op), c.expected);
    ExpectMessage(*NewRangeRequest(c.op), c.expected);
  }
}

TEST(EtcdUtilRequests, PutAndDeleteRequests) {
  struct Case {
    Op op;
    std::string put;     // ToPutRequest and NewPutRequest
    std::string remove;  // ToDeleteRangeRequest and NewDeleteRangeRequest
  };
  // Read each row as one Op put through both conversions. A put turned into a delete keeps key and
  // prev_kv but drops value, lease and the ignore flags. WithFromKey becomes a range end of one
  // zero byte, which etcd reads as every key from "a" upwards.
  const std::vector<Case> cases = {
      {Op::OpPut(B("k"), B(std::string("\0v", 2))), R"(key: "k" value: "\000v")", R"(key: "k")"},
      {Op::OpPut(B("k"), B("v"),
                 {OpOption::WithLease(7), OpOption::WithPrevKV(), OpOption::WithIgnoreValue(),
                  OpOption::WithIgnoreLease()}),
       R"(key: "k" value: "v" lease: 7 prev_kv: true ignore_value: true ignore_lease: true)",
       R"(key: "k" prev_kv: true)"},
      {Op::OpDelete(B("a"), {OpOption::WithPrefix(), OpOption::WithPrevKV()}), "",
       R"(key: "a" range_end: "b" prev_kv: true)"},
      // Only a Put converts to a put; a delete converts an Op of any kind.
      {Op::OpGet(B("a"), {OpOption::WithFromKey()}), "", R"(key: "a" range_end: "\000")"},
  };
  for (const Case& c : cases) {
    ExpectMessage(ToPutRequest(c.op), c.put);
    ExpectMessage(*NewPutRequest(c.op), c.put);
    ExpectMessage(ToDeleteRangeRequest(c.op), c.remove);
    ExpectMessage(*NewDeleteRangeRequest(c.op), c.remove);
  }
}

TEST(EtcdUtilRequests, WatchRequests) {
  // The delete filter is given before the put filter, yet NOPUT is expected first: the order in
  // the request is fixed by the conversion, not by the order of the options.
  const Op watch = Op::OpWatch(B("a"), {OpOption::WithPrefix(), OpOption::WithRev(3),
                                        OpOption::WithProgressNotify(), OpOption::WithFilterDelete(),
                                        OpOption::WithFilterPut(), OpOption::WithPrevKV(),
                                        OpOption::WithFragment()});
  ExpectMessage(ToWatchCreateRequest(watch, 12), R"(create_request {
      key: "a" range_end: "b" start_revision: 3 progress_notify: true
      filters: NOPUT filters: NODELETE prev_kv: true watch_id: 12 fragment: true })");
  // A create replaces whatever the request held; a non-watch Op changes nothing.
  etcdserverpb::WatchRequest request = ToWatchCancelRequest(5);
  ExpectMessage(request, "cancel_request { watch_id: 5 }");
  // The create and cancel requests share a oneof. A Get must not touch it, or the pending cancel
  // would be lost.
  OpToWatchCreateRequest(Op::OpGet(B("a")), 1, &request);
  ExpectMessage(request, "cancel_request { watch_id: 5 }");
  // Choosing the create member drops the cancel, so nothing of watch 5 is left beside the new
  // watch 2.
  OpToWatchCreateRequest(Op::OpWatch(B("x"), {}), 2, &request);
  ExpectMessage(request, R"(create_request { key: "x" watch_id: 2 })");
}

TEST(EtcdUtilRequests, TransactionsNestAndSkipWatches) {
  const Op inner = Op::OpTxn({Cmp::Compare(Cmp::Value(B("x")), "=", B("1"))}, {Op::OpDelete(B("x"))},
                             {Op::OpGet(B("x"))});
  // etcd has no watch inside a transaction. The watch here still takes up an empty entry, so the
  // nested transaction stays third and each entry keeps the position of its Op.
  const Op txn = Op::OpTxn({Cmp::Compare(Cmp::Version(B("k")), "=", 0)},
                           {Op::OpPut(B("k"), B("v")), Op::OpWatch(B("w"), {}), inner},
                           {Op::OpGet(B("k"), {OpOption::WithLimit(1)})});
  const std::string expected = R"(
      compare { result: EQUAL target: VERSION key: "k" version: 0 }
      success { request_put { key: "k" value: "v" } }
      success { }
      success { request_txn {
        compare { result: EQUAL target: VALUE key: "x" value: "1" }
        success { request_delete_range { key: "x" } }
        failure { request_range { key: "x" } } } }
      failure { request_range { key: "k" limit: 1 } })";
  Error error;
  const etcdserverpb::TxnRequest request = ToTxnRequest(txn, &error);
  EXPECT_TRUE(error.Ok());
  ExpectMessage(request, expected);
  // Starting from an error shows that a successful conversion resets the argument; otherwise a
  // caller reusing one Error would see an old failure.
  error = Error(-1, "not cleared");
  ExpectMessage(*NewTxnRequest(txn, &error), expected);
  EXPECT_TRUE(error.Ok());

  // Entries are appended to what the request holds.
  etcdserverpb::TxnRequest twice = request;
  // A transaction built from operations alone puts them in the then branch. The copy held 3
  // success entries (put, empty watch, nested transaction), so one delete makes 4.
  EXPECT_TRUE(OpToTxnRequest(Op::OpTxn({Op::OpDelete(B("z"))}), &twice).Ok());
  EXPECT_EQ(twice.success_size(), 4);
}

TEST(EtcdUtilRequests, TransactionOperationsByKind) {
  struct Case {
    Op op;
    std::string expected;
  };
  // A watch and a default Op have no form inside a transaction. Both give an empty message and no
  // error, unlike a clause without a comparison, which is rejected.
  const std::vector<Case> cases = {
      {Op::OpGet(B("k"), {OpOption::WithLimit(2)}), R"(request_range { key: "k" limit: 2 })"},
      {Op::OpPut(B("k"), B("v")), R"(request_put { key: "k" value: "v" })"},
      {Op::OpDelete(B("k"), {OpOption::WithPrevKV()}),
       R"(request_delete_range { key: "k" prev_kv: true })"},
      {Op::OpTxn({}, {Op::OpGet(B("x"))}, {}), R"(request_txn { success { request_range { key: "x" } } })"},
      {Op::OpWatch(B("w"), {}), ""},
      {Op(), ""},
  };
  for (const Case& c : cases) {
    // Preset to a failure so that an untouched argument can't pass for success.
    Error error(-1, "not cleared");
    ExpectMessage(ToRequestOp(c.op, &error), c.expected);
    EXPECT_TRUE(error.Ok()) << c.expected;
    // A conversion replaces the operation the message held.
    etcdserverpb::RequestOp held = Parse<etcdserverpb::RequestOp>(R"(request_put { key: "old" })");
    EXPECT_TRUE(OpToRequestOp(c.op, &held).Ok());
    // Replacement is checked only for kinds that have a request form, where the old put must be
    // gone without a trace.
    if (!c.expected.empty()) ExpectMessage(held, c.expected);
  }
}

// ---- responses ----

TEST(EtcdUtilResponses, KeyValuesOwnACopyWithATrailingZero) {
  // The parsed message is a temporary destroyed at the end of this statement, so the checks below
  // read valid memory only if the record holds its own copy.
  const KeyValue kv = FromEtcd(Parse<mvccpb::KeyValue>(
      R"(key: "k\000" value: "v" create_revision: 2 mod_revision: 3 version: 4 lease: 5)"));
  EXPECT_EQ(kv.key.string(), std::string("k\0", 2));
  // The zero sits just past the counted bytes: the key has length 2 and the extra zero is at index
  // 2. Because a key may itself contain zeros, its length has to come from length() and not from a
  // string scan.
  EXPECT_EQ(kv.key.data()[kv.key.length()], 0);
  EXPECT_EQ(kv.value.string(), "v");
  EXPECT_EQ(kv.value.data()[1], 0);
  EXPECT_EQ(kv.create_revision, 2);
  EXPECT_EQ(kv.mod_revision, 3);
  EXPECT_EQ(kv.version, 4);
  EXPECT_EQ(kv.lease, 5);
  // Unset fields become empty byte strings of length 0.
  const KeyValue empty = FromEtcd(mvccpb::KeyValue());
  EXPECT_EQ(empty.key.length(), 0);
  EXPECT_EQ(empty.value.length(), 0);
}

TEST(EtcdUtilResponses, EventTypes) {
  struct Case {
    std::string text;
    int32_t type;
    bool has_prev;
  };
  // Event numbers are shifted by one from etcd's, where PUT is 0 and DELETE is 1: here they become
  // 1 and 2, which leaves 0 for a type that isn't known. The unknown type 7 still delivers its
  // key.
  for (const Case& c : std::vector<Case>{{R"(type: PUT kv { key: "a" } prev_kv { key: "a" })", 1, true},
                                         {R"(type: DELETE kv { key: "a" })", 2, false},
                                         {R"(type: 7 kv { key: "a" })", 0, false}}) {
    const Event event = FromEtcd(Parse<mvccpb::Event>(c.text));
    EXPECT_EQ(event.type, c.type) << c.text;
    EXPECT_EQ(event.kv.key.string(), "a");
    // A missing prev_kv reads as an empty record, so an empty key is the sign that there was no
    // previous value.
    EXPECT_EQ(event.prev_kv.key.string(), c.has_prev ? "a" : "");
  }
}

TEST(EtcdUtilResponses, KeyValueResponses) {
  const grpc::Status ok;
  const PutResult put = FromEtcd(ok, Parse<etcdserverpb::PutResponse>(
                                         R"(header { revision: 8 } prev_kv { key: "k" value: "old" })"));
  EXPECT_TRUE(put.error.Ok());
  EXPECT_EQ(put.revision, 8);
  EXPECT_EQ(put.prev_kv.value.string(), "old");
  // A response without a header gives revision 0 instead of failing.
  const PutResult bare = FromEtcd(ok, etcdserverpb::PutResponse());
  EXPECT_EQ(bare.revision, 0);
  EXPECT_EQ(bare.prev_kv.key.length(), 0);

  const RangeResult range = FromEtcd(ok, Parse<etcdserverpb::RangeResponse>(
      R"(header { revision: 9 } kvs { key: "a" } kvs { key: "b" } more: true count: 4294967298)"));
  ASSERT_EQ(range.kvs.size(), 2u);
  EXPECT_EQ(range.kvs[0].key.string(), "a");
  EXPECT_EQ(range.kvs[1].key.string(), "b");
  EXPECT_TRUE(range.more);
  // The count is narrowed to 32 bits: 4294967298 is 2^32 + 2, so 2 remains. With more than 2^31 -
  // 1 keys the number can't be relied on.
  EXPECT_EQ(range.count, 2);  // the low 32 bits
  EXPECT_EQ(range.revision, 9);

  const DeleteRangeResult deleted = FromEtcd(ok, Parse<etcdserverpb::DeleteRangeResponse>(
      R"(header { revision: 10 } deleted: 2 prev_kvs { key: "a" } prev_kvs { key: "b" })"));
  EXPECT_EQ(deleted.deleted, 2);
  ASSERT_EQ(deleted.prev_kvs.size(), 2u);
  // The previous records keep the order of the response.
  EXPECT_EQ(deleted.prev_kvs[1].key.string(), "b");
  EXPECT_EQ(deleted.revision, 10);

  // The header's revision 3 is not carried over for a compaction; the result keeps 0.
  EXPECT_EQ(FromEtcd(ok, Parse<etcdserverpb::CompactionResponse>("header { revision: 3 }")).revision, 0);
}

TEST(EtcdUtilResponses, TransactionResponsesNest) {
  const TxnResult txn = FromEtcd(grpc::Status(), Parse<etcdserverpb::TxnResponse>(R"(
      header { revision: 11 } succeeded: true
      responses { response_put { header { revision: 11 } } }
      responses { response_range { kvs { key: "a" } count: 1 } }
      responses { response_delete_range { deleted: 1 } }
      responses { response_txn { succeeded: true responses { response_range { count: 0 } } } }
      responses { })"));
  // The transaction's header says 11 but its result keeps 0, while the put inside reports 11 from
  // its own header. Revisions have to be read from the single responses.
  EXPECT_EQ(txn.revision, 0);
  EXPECT_TRUE(txn.succeeded);
  // The empty response at the end is counted too, so the index of a result matches the index of
  // its operation.
  ASSERT_EQ(txn.responses.size(), 5u);
  EXPECT_EQ(txn.responses[0].GetPutResult().revision, 11);
  EXPECT_EQ(txn.responses[1].GetRangeResult().kvs.at(0).key.string(), "a");
  EXPECT_EQ(txn.responses[2].GetDeleteRangeResult().deleted, 1);
  ASSERT_TRUE(txn.responses[3].HasTxnResult());
  EXPECT_TRUE(txn.responses[3].GetTxnResult().succeeded);
  // Conversion goes down into nested transactions; a range that found nothing is still a range
  // result, not an empty one.
  EXPECT_TRUE(txn.responses[3].GetTxnResult().responses.at(0).HasRangeResult());
  // A response with no member set is marked kNone, which callers can test before asking for a
  // typed result.
  EXPECT_EQ(txn.responses[4].GetResultCase(), OpResult::kNone);
}

TEST(EtcdUtilResponses, WatchLeaseElectionAndLockResponses) {
  const grpc::Status ok;
  // Every field is set at once, a mix chosen for coverage: the point is that each one reaches its
  // own place in the result.
  const WatchResult watch = FromEtcd(ok, Parse<etcdserverpb::WatchResponse>(R"(
      header { revision: 5 } watch_id: 3 created: true canceled: true compact_revision: 2
      cancel_reason: "gone" fragment: true events { type: DELETE kv { key: "a" } })"));
  EXPECT_EQ(watch.revision, 5);
  EXPECT_TRUE(watch.created);
  EXPECT_TRUE(watch.canceled);
  EXPECT_EQ(watch.compact_revision, 2);
  EXPECT_EQ(watch.cancel_reason, "gone");
  ASSERT_EQ(watch.events.size(), 1u);
  EXPECT_EQ(watch.events[0].type, 2);
  // A watch canceled by etcd is not a failed call. The reason is found in canceled and
  // cancel_reason, and the error stays clear.
  EXPECT_TRUE(watch.reserved_error.Ok());

  const LeaseGrantResult grant =
      FromEtcd(ok, Parse<etcdserverpb::LeaseGrantResponse>(R"(header { revision: 1 } ID: 77 TTL: 9 error: "x")"));
  // The response carries an error text of its own, "x", but the result's error is taken from the
  // call's status alone, which is OK here.
  EXPECT_TRUE(grant.error.Ok());
  EXPECT_EQ(grant.id, 77);
  EXPECT_EQ(grant.ttl, 9);
  EXPECT_EQ(FromEtcd(ok, Parse<etcdserverpb::LeaseRevokeResponse>("header { revision: 4 }")).revision, 4);
  const LeaseTimeToLiveResult ttl = FromEtcd(ok, Parse<etcdserverpb::LeaseTimeToLiveResponse>(
      R"(header { revision: 2 } ID: 7 TTL: 3 grantedTTL: 10 keys: "a" keys: "b")"));
  // The granted TTL is what the lease was given, 10 seconds, and ttl is what is left of it, 3.
  // Swapping the two would make a lease look fresher or older than it is.
  EXPECT_EQ(ttl.granted_ttl, 10);
  EXPECT_EQ(ttl.ttl, 3);
  ASSERT_EQ(ttl.keys.size(), 2u);
  EXPECT_EQ(ttl.keys[1].string(), "b");
  const LeaseLeasesResult leases =
      FromEtcd(ok, Parse<etcdserverpb::LeaseLeasesResponse>("header { revision: 6 } leases { ID: 1 } leases { ID: 2 }"));
  ASSERT_EQ(leases.leases.size(), 2u);
  EXPECT_EQ(leases.leases[1].id, 2);
  // Only the id comes from the response; the reserved field is left at 0.
  EXPECT_EQ(leases.leases[1].reserved, 0);

  const CampaignResult campaign = FromEtcd(ok, Parse<v3electionpb::CampaignResponse>(
      R"(header { revision: 12 } leader { name: "e" key: "e/1" rev: 12 lease: 99 })"));
  // The header's revision and the leader's rev are both 12, so this row can't tell whether they
  // were swapped; the other leader fields are distinct.
  EXPECT_EQ(campaign.revision, 12);
  EXPECT_EQ(campaign.leader.name, "e");
  EXPECT_EQ(campaign.leader.key, "e/1");
  EXPECT_EQ(campaign.leader.rev, 12);
  EXPECT_EQ(campaign.leader.lease, 99);
  EXPECT_EQ(FromEtcd(ok, Parse<v3electionpb::ProclaimResponse>("header { revision: 3 }")).revision, 3);
  const ResignResult resign = FromEtcd(ok, Parse<v3electionpb::ResignResponse>("header { revision: 3 }"));
  EXPECT_EQ(resign.revision, 3);
  // A resign response names no leader, so that part of the result stays empty and only the
  // revision is filled.
  EXPECT_TRUE(resign.leader.name.empty());
  const auto leader_response = Parse<v3electionpb::LeaderResponse>(R"(header { revision: 13 } kv { key: "e/1" value: "me" })");
  // The leader response converts with or without a status. Both overloads are run on one message
  // so that they can't drift apart.
  for (const LeaderResult& leader : {FromEtcd(ok, leader_response), FromEtcd(leader_response)}) {
    EXPECT_EQ(leader.revision, 13);
    EXPECT_EQ(leader.kv.value.string(), "me");
  }
  const LockResult lock = FromEtcd(ok, Parse<v3lockpb::LockResponse>(R"(header { revision: 3 } key: "l/1")"));
  EXPECT_EQ(lock.key.string(), "l/1");
  // A lock result gives the key and no revision, although the header has 3. The unlock result
  // below follows the same rule.
  EXPECT_EQ(lock.revision, 0);
  EXPECT_EQ(FromEtcd(ok, Parse<v3lockpb::UnlockResponse>("header { revision: 3 }")).revision, 0);
}

TEST(EtcdUtilResponses, FailedStatusGivesTheErrorAndNothingElse) {
  LogCapture capture;
  const grpc::Status failed(grpc::StatusCode::UNAVAILABLE, "Connection reset by peer", "d");
  // The response is filled in on purpose: with a failed status none of it may leak into the
  // result, so revision stays 0 and kvs empty despite the 9 and the "a".
  const RangeResult range = FromEtcd(failed, Parse<etcdserverpb::RangeResponse>(
      R"(header { revision: 9 } kvs { key: "a" } count: 1)"));
  EXPECT_EQ(range.error.Code(), 14);
  EXPECT_STREQ(range.error.Message(), "Connection reset by peer");
  EXPECT_EQ(range.revision, 0);
  EXPECT_TRUE(range.kvs.empty());
  // The failure is logged once, with the gRPC details, which the checks on the result's code and
  // message don't cover.
  EXPECT_EQ(capture.Count("grpc status, error code:14, msg:Connection reset by peer, details:d"), 1u);

  // Any other lock failure is the gRPC code.
  const LockResult other_unknown =
      FromEtcd(grpc::Status(grpc::StatusCode::UNKNOWN, "etcdserver: request timed out"), v3lockpb::LockResponse());
  // UNKNOWN alone doesn't mean a timeout. Here the text is etcd's request timeout, not its
  // context's deadline, so code 2 is passed on.
  EXPECT_EQ(other_unknown.error.Code(), 2);

  // The lock's deadline is its TTL: running into it is its own error, unlogged.
  capture.Clear();
  // etcd reports its own copy of that deadline as UNKNOWN with its context's
  // text when it ends first (seen on a loaded machine).
  for (const grpc::Status& timeout :
       {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"),
        grpc::Status(grpc::StatusCode::UNKNOWN, "context deadline exceeded")}) {
    // Two different statuses must end in the same code and text, so a caller waiting for a lock
    // has one timeout case to handle whichever side's deadline ends first.
    const LockResult lock = FromEtcd(timeout, v3lockpb::LockResponse());
    EXPECT_EQ(lock.error.Code(), kLockTimeoutCode) << timeout.error_message();
    EXPECT_STREQ(lock.error.Message(), "The lock was not obtained within the ttl time, please try again.");
  }
  // A campaign is retried on every error: its failures are not logged here.
  const CampaignResult campaign = FromEtcd(failed, v3electionpb::CampaignResponse());
  // The error still reaches the caller with its code and text; only the log line is left out.
  EXPECT_EQ(campaign.error.Code(), 14);
  EXPECT_STREQ(campaign.error.Message(), "Connection reset by peer");
  // The capture was cleared before the lock timeouts, so this zero covers both of them as well as
  // the failed campaign.
  EXPECT_EQ(capture.Count("grpc status"), 0u);

  // A won campaign is.
  FromEtcd(grpc::Status(), Parse<v3electionpb::CampaignResponse>(
                               R"(header { revision: 12 } leader { name: "e" key: "e/1" rev: 12 lease: 99 })"));
  // The result is dropped because only the log matters here. The text is matched literally,
  // including "leader rev12" without a colon, so changing the log format means changing this
  // string.
  EXPECT_EQ(capture.Count("Campaign success,header revision:12,leader name:e,leader key:e/1,leader rev12,"
                          "leader lease:99"),
            1u);
}

// ---- errors ----

TEST(EtcdUtilErrors, FromGRPC) {
  // An OK status becomes an Error that counts as no error.
  EXPECT_TRUE(FromGRPC(grpc::Status()).Ok());
  const Error error = FromGRPC(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "etcdserver: invalid auth token"));
  EXPECT_EQ(error.Code(), 16);
  EXPECT_STREQ(error.Message(), "etcdserver: invalid auth token");
  // The plain conversion keeps a deadline as code 4; turning it into a timeout of its own is
  // particular to lock responses.
  EXPECT_EQ(FromGRPC(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "")).Code(), 4);
}

TEST(EtcdUtilErrors, RetryClassification) {
  struct Case {
    Error error;
    bool connection;
    bool token;
    bool retry;
  };
  // A retry needs two things: a text that is a known connection or token failure, and a code other
  // than 0. The match ignores case but must cover the whole text, so one extra period or space
  // turns it down. Code 0 with "Connection timed out" is thus a connection text but not worth a
  // retry, and code 14 without text isn't either.
  const std::vector<Case> cases = {
      {Error(14, "Connection timed out"), true, false, true},
      {Error(14, "connection reset by peer"), true, false, true},
      {Error(14, "CONNECTION RESET BY PEER"), true, false, true},
      {Error(14, "etcdserver: request timed out"), true, false, true},
      {Error(4, "ETCDSERVER: REQUEST TIMED OUT"), true, false, true},
      {Error(14, "keepalive watchdog timeout"), true, false, true},
      {Error(16, "etcdserver: invalid auth token"), false, true, true},
      {Error(16, "ETCDSERVER: Invalid Auth Token"), false, true, true},
      // Only the whole text counts.
      {Error(14, "Connection timed out."), false, false, false},
      {Error(14, "rpc error: Connection timed out"), false, false, false},
      {Error(14, " keepalive watchdog timeout"), false, false, false},
      {Error(16, "etcdserver: invalid auth token "), false, false, false},
      {Error(14, "failed to connect to all addresses"), false, false, false},
      {Error(4, "Deadline Exceeded"), false, false, false},
      // The text decides, whatever the code; a text without an error is none.
      {Error(0, "Connection timed out"), true, false, false},
      {Error(), false, false, false},
      {Error(14), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.error.Message()) + " code " + std::to_string(c.error.Code()));
    // The connection check takes only the text, so the code can't influence it, while the retry
    // check takes the whole Error because it needs both parts.
    EXPECT_EQ(IsConnectionError(c.error.Message()), c.connection);
    EXPECT_EQ(IsAuthTokenError(c.error), c.token);
    EXPECT_EQ(IsWorthRetry(c.error), c.retry);
  }
  // A default string_view has a null data pointer and length 0. It must count as no match, just
  // like the empty string below.
  EXPECT_FALSE(IsAuthTokenError(std::string_view()));
  EXPECT_FALSE(IsConnectionError(""));
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd::util
