// The fake index server's key-value service, called over the transport with
// a real channel, as the native back end calls it.
#include "fakes/fake_kv_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/rpc_errno.h"

namespace plimb::tesk::fakes {
namespace {


// Gives each test its own peer on an ephemeral port, with a fresh service and store behind it, and
// calls the service through a stub over a real channel. The store therefore starts every test at
// revision 1, and the exact revisions expected below count up from there.
class FakeKvServiceTest : public ::testing::Test {
 protected:
  // The order matters: the service joins the peer before Start, and the channel is set up after it
  // because address() needs the port that Start picked. The raw pointer is taken before ownership
  // moves to the peer, so tests can still reach the store and the checks.
  void SetUp() override {
    auto owned = std::make_unique<FakeKvService>(&peer);
    service = owned.get();
    peer.AddService(std::move(owned));
    ASSERT_EQ(peer.Start(), 0);
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    options.connect_timeout_ms = 5000;
    // Without retries one stub call is one call at the peer. A retry would use up another scripted
    // fault and upset the exact call counts.
    options.max_retry = 0;
    ASSERT_EQ(channel_.Init(peer.address().c_str(), &options), 0);
  }

  // A null closure makes the stub call block, so the response is complete on return. Only a failed
  // call breaks the expectation here; an error in the response header passes through, and the
  // fault test reads it.
  teskrpcpb::KvBatchPutResponse Put(const std::vector<std::pair<std::string, std::string>>& kvs,
                                    bool prev_value = false) {
    teskrpcpb::KvBatchPutRequest request;
    for (const auto& [key, value] : kvs) {
      teskrpcpb::KeyValue* record = request.add_records();
      record->set_key(key);
      record->set_value(value);
    }
    request.set_prev_value(prev_value);
    teskrpcpb::KvBatchPutResponse response;
    rpc::Controller cntl;
    stub.Put(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return response;
  }

  teskrpcpb::KvRangeGetResponse GetRange(teskrpcpb::KvRangeGetRequest request) {
    teskrpcpb::KvRangeGetResponse response;
    rpc::Controller cntl;
    stub.GetRange(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return response;
  }

  static std::vector<std::string> Keys(
      const google::protobuf::RepeatedPtrField<teskrpcpb::KeyValue>& records) {
    std::vector<std::string> keys;
    for (const teskrpcpb::KeyValue& record : records) keys.push_back(record.key());
    return keys;
  }

  // Declaration order is also teardown order reversed: the stub goes before the channel it points
  // to, and both go before the peer that serves them.
  FakePeer peer;
  FakeKvService* service = nullptr;  // owned by the peer
  rpc::Channel channel_;
  teskrpcpb::KvService_Stub stub{&channel_};
};

// The first batch moves the store from revision 1 to 2 and the second to 3. Key "a" is written by
// both, so it ends with create revision 2, modification revision 3 and version 2.
TEST_F(FakeKvServiceTest, PutAnswersNewRecordsOrPreviousOnesAndKeepsRevisions) {
  teskrpcpb::KvBatchPutResponse first = Put({{"a", "1"}, {"b", "2"}});
  ASSERT_EQ(first.records_size(), 2);
  EXPECT_EQ(first.header().revision(), 2);  // one change for the batch
  EXPECT_FALSE(first.header().has_err());
  for (const teskrpcpb::KeyValue& record : first.records()) {
    EXPECT_EQ(record.create_revision(), 2);
    EXPECT_EQ(record.mod_revision(), 2);
    EXPECT_EQ(record.version(), 1);
    EXPECT_EQ(record.value(), "");  // the new record comes without its value
  }

  // The explicit length 3 keeps the zero byte inside the value; built from the bare literal, the
  // string would end after "3".
  teskrpcpb::KvBatchPutResponse second = Put({{"a", "x"}, {"c", std::string("3\0z", 3)}}, true);
  ASSERT_EQ(second.records_size(), 2);
  EXPECT_EQ(second.records(0).key(), "a");
  EXPECT_EQ(second.records(0).value(), "1");  // what "a" held before
  EXPECT_EQ(second.records(0).version(), 1);
  EXPECT_EQ(second.records(1).key(), "c");    // new: only the key
  // Zero is the field's default. A stored record has at least version 1, so this tells a new key
  // from an overwritten one.
  EXPECT_EQ(second.records(1).version(), 0);
  EXPECT_EQ(second.header().revision(), 3);

  std::optional<teskrpcpb::KeyValue> a = service->store().Find("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->value(), "x");
  EXPECT_EQ(a->create_revision(), 2);
  EXPECT_EQ(a->mod_revision(), 3);
  EXPECT_EQ(a->version(), 2);
  EXPECT_EQ(service->store().Find("c")->value(), std::string("3\0z", 3));

  // Batch get: stored keys in request order, missing ones left out.
  teskrpcpb::KvBatchGetRequest get;
  for (const char* key : {"c", "missing", "a"}) get.add_keys(key);
  teskrpcpb::KvBatchGetResponse got;
  rpc::Controller cntl;
  stub.Get(&cntl, &get, &got, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(Keys(got.records()), (std::vector<std::string>{"c", "a"}));
  // A missing key leaves no empty slot, so "a", third in the request, is the second record
  // answered.
  EXPECT_EQ(got.records(1).value(), "x");
  EXPECT_EQ(got.header().revision(), 3);
  // Lookups made directly on store() bypass the service and are not counted, which leaves just the
  // two batches.
  EXPECT_EQ(peer.Calls(FakeKvService::kPut), 2);
  EXPECT_EQ(peer.Calls(FakeKvService::kGet), 1);
  EXPECT_TRUE(service->LastRequest<teskrpcpb::KvBatchPutRequest>("Put")->prev_value());
}

// The five puts take revisions 2 to 6 and the second write of "ab" takes 7. That is why the case
// with a minimum modification revision of 7 finds "ab" alone.
TEST_F(FakeKvServiceTest, GetRangeFollowsEtcdRanges) {
  for (const char* key : {"a", "ab", "abc", "b", "c"}) service->store().Put(key, std::string("v") + key);
  service->store().Put("ab", "again");  // revision 7: "ab" has mod revision 7
  // The count constructor is needed for a string of one zero byte. The literal "\0" would convert
  // to an empty string, which asks for a single key instead of everything from the key on.
  const std::string all(1, '\0');
  // `count` holds the matches before the limit applies: in [a, b) with limit 2, two records come
  // back, count is 3 and more is true. With limit 3 nothing is cut, so more is false. Counting
  // only returns no records but still the full count, and is not reported as cut.
  struct Case {
    const char* name;
    std::string key, range_end;
    int64_t limit;
    bool count_only, keys_only;
    int64_t min_mod;
    std::vector<std::string> keys;
    int64_t count;
    bool more;
  } cases[] = {
      {"one key", "ab", "", 0, false, false, 0, {"ab"}, 1, false},
      {"missing key", "aa", "", 0, false, false, 0, {}, 0, false},
      {"prefix", "a", "b", 0, false, false, 0, {"a", "ab", "abc"}, 3, false},
      {"from key", "ab", all, 0, false, false, 0, {"ab", "abc", "b", "c"}, 4, false},
      {"end before key", "b", "a", 0, false, false, 0, {}, 0, false},
      {"limit", "a", "b", 2, false, false, 0, {"a", "ab"}, 3, true},
      {"limit not reached", "a", "b", 3, false, false, 0, {"a", "ab", "abc"}, 3, false},
      {"count only", "a", all, 0, true, false, 0, {}, 5, false},
      {"keys only", "b", "", 0, false, true, 0, {"b"}, 1, false},
      {"min mod revision", "a", all, 0, false, false, 7, {"ab"}, 1, false},
  };
  for (const Case& c : cases) {
    teskrpcpb::KvRangeGetRequest request;
    request.set_key(c.key);
    request.set_range_end(c.range_end);
    request.set_limit(c.limit);
    request.set_count_only(c.count_only);
    request.set_keys_only(c.keys_only);
    request.set_min_mod_revision(c.min_mod);
    teskrpcpb::KvRangeGetResponse response = GetRange(request);
    EXPECT_EQ(Keys(response.kvs()), c.keys) << c.name;
    EXPECT_EQ(response.count(), c.count) << c.name;
    EXPECT_EQ(response.more(), c.more) << c.name;
    // Reads leave the revision alone, so every case sees 7 whatever ran before it.
    EXPECT_EQ(response.header().revision(), 7) << c.name;
    for (const teskrpcpb::KeyValue& record : response.kvs()) {
      // Values are compared with the store's current ones, so "ab" must answer "again" and not its
      // first value.
      EXPECT_EQ(record.value(), c.keys_only ? "" : service->store().Find(record.key())->value())
          << c.name;
    }
  }
}

// Three separate puts bring the store to revision 4. The first delete makes it 5, the repeated one
// matches nothing and stays at 5, and removing "q" makes it 6.
TEST_F(FakeKvServiceTest, DeleteRangeRemovesTheRangeAndCountsAChangeOnlyWhenItRemoved) {
  for (const char* key : {"p/1", "p/2", "q"}) service->store().Put(key, "v");
  struct Case {
    // The byte '0' directly follows '/', so the range from "p/" to "p0" covers exactly the keys
    // that start with "p/".
    std::string key, key_end;
    bool prev_kv;
    int64_t deleted;
    // Stays empty for "q" although one key is deleted, because that case does not ask for the
    // previous records.
    std::vector<std::string> prev_keys;
    int64_t revision;
  } cases[] = {
      {"p/", "p0", true, 2, {"p/1", "p/2"}, 5},
      {"p/", "p0", true, 0, {}, 5},  // nothing left: no change
      {"q", "", false, 1, {}, 6},
  };
  // The cases share one store and build on each other, so their order must be kept.
  for (const Case& c : cases) {
    teskrpcpb::KvRangeDeleteRequest request;
    request.set_key_start(c.key);
    request.set_key_end(c.key_end);
    request.set_prev_kv(c.prev_kv);
    teskrpcpb::KvRangeDeleteResponse response;
    rpc::Controller cntl;
    stub.DeleteRange(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(response.deleted(), c.deleted) << c.key;
    EXPECT_EQ(Keys(response.prev_kvs()), c.prev_keys) << c.key;
    EXPECT_EQ(response.header().revision(), c.revision) << c.key;
  }
  EXPECT_TRUE(service->store().Content().empty());
}

TEST_F(FakeKvServiceTest, ChecksRefuseForeignSlotsAndStaleViewsWithoutTouchingTheStore) {
  service->SetOwnedSlots({3});
  service->SetViewVersion(5);
  struct Case {
    int32_t shard_sn;
    uint64_t view_version;
    int32_t code;
  } cases[] = {{3, 5, 0}, {3, 6, 0}, {4, 5, 13103}, {3, 4, -13331}, {4, 4, 13103}};
  for (const Case& c : cases) {
    teskrpcpb::KvBatchPutRequest request;
    teskrpcpb::KeyValue* record = request.add_records();
    // Each case writes its own key, such as "k3.5" or "k4.5", so a key stored by an accepted case
    // cannot hide a write made by a refused one.
    record->set_key("k" + std::to_string(c.shard_sn) + "." + std::to_string(c.view_version));
    request.set_shard_sn(c.shard_sn);
    request.set_view_version(c.view_version);
    teskrpcpb::KvBatchPutResponse response;
    rpc::Controller cntl;
    stub.Put(&cntl, &request, &response, nullptr);
    // A refusal travels in the response header while the call itself succeeds, so this must hold
    // for the refused cases too.
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    // An unset error reads as a default message with code 0, so accepted and refused cases share
    // this comparison.
    EXPECT_EQ(response.header().err().code(), c.code) << record->key();
    EXPECT_EQ(service->store().Find(record->key()).has_value(), c.code == 0) << record->key();
    EXPECT_EQ(response.records_size(), c.code == 0 ? 1 : 0) << record->key();
  }
  // Slot 3 is owned, so only the view version, 1 against 5, can cause this refusal. It also shows
  // that reads are checked like writes.
  teskrpcpb::KvRangeGetRequest stale;
  stale.set_key("k");
  stale.set_shard_sn(3);
  stale.set_view_version(1);
  EXPECT_EQ(GetRange(stale).header().err().msg(), "kvclient slot view not match");
}

TEST_F(FakeKvServiceTest, FaultedCallsLeaveTheStoreAloneUnlessOnlyTheirAnswerWaits) {
  // The braces fill the first two fields, code and message; reordering the fields of Fault would
  // change their meaning here.
  Fault header_error{13122, "closed"};
  header_error.times = 2;
  peer.AddFault(FakeKvService::kPut, header_error);
  EXPECT_EQ(Put({{"a", "1"}}).header().err().code(), 13122);
  EXPECT_EQ(Put({{"a", "1"}}).header().err().msg(), "closed");
  EXPECT_FALSE(service->store().Find("a").has_value());
  EXPECT_EQ(Put({{"a", "1"}}).records_size(), 1);  // the faults are used up

  Fault empty;
  empty.empty_answer = true;
  peer.AddFault(FakeKvService::kGetRange, empty);
  teskrpcpb::KvRangeGetRequest get;
  get.set_key("a");
  teskrpcpb::KvRangeGetResponse answer = GetRange(get);
  // A missing header is what marks the empty answer: an ordinary read with no matches would still
  // carry the revision.
  EXPECT_FALSE(answer.has_header());
  EXPECT_EQ(answer.kvs_size(), 0);
  EXPECT_EQ(GetRange(get).kvs_size(), 1);

  Fault fail;
  fail.fail_call = true;
  peer.AddFault(FakeKvService::kDeleteRange, fail);
  teskrpcpb::KvRangeDeleteRequest del;
  del.set_key_start("a");
  teskrpcpb::KvRangeDeleteResponse deleted;
  rpc::Controller cntl;
  stub.DeleteRange(&cntl, &del, &deleted, nullptr);
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ(cntl.ErrorCode(), rpc::EINTERNAL);
  // The failed delete left "a" in place, and the delayed delete below needs it there to have
  // something to remove.
  EXPECT_TRUE(service->store().Find("a").has_value());

  Fault late;
  late.delay_ms = 50;
  peer.AddFault(FakeKvService::kDeleteRange, late);
  // Clears the failure left by the previous call so that the controller can serve another one.
  cntl.Reset();
  stub.DeleteRange(&cntl, &del, &deleted, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  // 50 ms is 50000 us. Only a lower bound is checked, since scheduling may add to the delay.
  EXPECT_GE(cntl.latency_us(), 50000);
  EXPECT_EQ(deleted.deleted(), 1);
  // The failed call counts as well, because a call is counted before its fault is applied.
  EXPECT_EQ(peer.Calls(FakeKvService::kDeleteRange), 2);
}

}  // namespace
}  // namespace plimb::tesk::fakes
