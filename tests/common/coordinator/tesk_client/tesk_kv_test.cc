// TeskKV through the native client against the fake cluster over real
// sockets: what each operation sends, how answers, header errors and failed
// calls become results, which codes refresh the routing view, and calls in
// flight when the client goes away.
#include "common/coordinator/tesk_client/tesk_kv.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/coordinator/client_conf.h"
#include "common/coordinator/tesk_client/tesk_client.h"
#include "fakes/fake_cluster.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common::coordinator::teskclient {
namespace {

using fakes::FakeCluster;
using fakes::FakeKvService;
using fakes::Fault;
using fakes::SlotView;
using ::testing::ElementsAre;
using testing::LogCapture;
using testing::ScopedConfigFile;

constexpr auto kKvWait = std::chrono::seconds(20);

std::string Text(const Bytes& bytes) { return bytes.string(); }

std::vector<std::string> Keys(const std::vector<KeyValue>& kvs) {
  std::vector<std::string> keys;
  for (const KeyValue& kv : kvs) keys.push_back(Text(kv.key));
  return keys;
}

class TeskKvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cluster.Start(), 0);
    config = std::make_unique<ScopedConfigFile>(cluster.ClientConfig(500, 1000));
    ClientConf conf;
    conf.endpoints = cluster.MasterAddressList();
    client = NewClient(conf);
    ASSERT_NE(client, nullptr);
    kv = client->kv.get();
    log.Clear();
  }

  FakeKvService& service() { return cluster.index_server(0).kv(); }
  fakes::FakeIndexServer& server() { return cluster.index_server(0); }

  // Whether a routing refresh was asked for with `code`.
  bool RefreshAskedFor(int code) const {
    return log.Count("Handle Io  async update indexview:" + std::to_string(code)) > 0;
  }
  bool Logged(const std::string& message) const {
    for (const std::string& m : log.Messages()) {
      if (m == message) return true;
    }
    return false;
  }

  FakeCluster cluster;
  std::unique_ptr<ScopedConfigFile> config;
  LogCapture log;
  std::shared_ptr<Client> client;
  KV* kv = nullptr;
};

TEST_F(TeskKvTest, PutGetAndDeleteRoundTripThroughTheFirstSlot) {
  PutResult put = kv->Put("vol/1", "one", {}).Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;
  EXPECT_EQ(Text(put.prev_kv.key), "vol/1");  // the server's first record
  EXPECT_EQ(put.prev_kv.version, 1);
  ASSERT_TRUE(kv->Put("vol/2", std::string("t\0o", 3), {}).Get().error.Ok());
  ASSERT_TRUE(kv->Put("volume", "other", {}).Get().error.Ok());
  // Options do not reach a put.
  ASSERT_TRUE(kv->Put("vol/3", "", {OpOption::WithLease(7), OpOption::WithPrevKV()}).Get().error.Ok());
  const auto request = service().LastRequest<teskrpcpb::KvBatchPutRequest>(FakeKvService::kPut);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->shard_sn(), 0);  // the router's first slot
  EXPECT_EQ(request->view_version(), 1u);
  EXPECT_FALSE(request->prev_value());
  ASSERT_EQ(request->records_size(), 1);
  EXPECT_EQ(request->records(0).lease(), 0);
  EXPECT_EQ(request->records(0).value(), "");

  RangeResult one = kv->Get("vol/2", {}).Get();
  ASSERT_TRUE(one.error.Ok()) << one.error;
  ASSERT_EQ(one.kvs.size(), 1u);
  EXPECT_EQ(Text(one.kvs[0].value), std::string("t\0o", 3));
  EXPECT_EQ(one.count, 1);

  // A prefix read, with a sort option that is not sent.
  RangeResult prefix =
      kv->Get("vol/", {OpOption::WithPrefix(), OpOption::WithSort(SortOption::KEY, SortOption::DESCEND)})
          .Get();
  ASSERT_TRUE(prefix.error.Ok()) << prefix.error;
  EXPECT_THAT(Keys(prefix.kvs), ElementsAre("vol/1", "vol/2", "vol/3"));
  const auto get = service().LastRequest<teskrpcpb::KvRangeGetRequest>(FakeKvService::kGetRange);
  EXPECT_EQ(get->range_end(), "vol0");
  EXPECT_EQ(get->sort_order(), teskrpcpb::KvRangeGetRequest::NONE);
  EXPECT_EQ(get->shard_sn(), 0);

  RangeResult limited = kv->Get("vol/", {OpOption::WithPrefix(), OpOption::WithLimit(2)}).Get();
  EXPECT_EQ(limited.kvs.size(), 2u);
  EXPECT_EQ(limited.count, 3);
  EXPECT_TRUE(limited.more);

  RangeResult missing = kv->Get("nothing", {}).Get();
  EXPECT_TRUE(missing.error.Ok());
  EXPECT_TRUE(missing.kvs.empty());

  DeleteRangeResult deleted =
      kv->Delete("vol/", {OpOption::WithPrefix(), OpOption::WithPrevKV()}).Get();
  ASSERT_TRUE(deleted.error.Ok()) << deleted.error;
  EXPECT_THAT(Keys(deleted.prev_kvs), ElementsAre("vol/1", "vol/2", "vol/3"));
  EXPECT_EQ(deleted.deleted, 0);  // the answer's count is not read
  const auto del = service().LastRequest<teskrpcpb::KvRangeDeleteRequest>(FakeKvService::kDeleteRange);
  EXPECT_EQ(del->key_end(), "vol0");
  EXPECT_TRUE(del->prev_kv());
  EXPECT_EQ(service().store().Content().size(), 1u);  // "volume" stays
  EXPECT_TRUE(kv->Delete("volume", {}).Get().error.Ok());
  EXPECT_TRUE(service().store().Content().empty());
}

TEST_F(TeskKvTest, BatchesTravelInOneRequestWithWholeKeys) {
  const std::string zero_key("a\0b", 3);
  std::vector<KeyValue> records(3);
  records[0].key = Bytes("k1");
  records[0].value = Bytes("v1");
  records[1].key = Bytes(zero_key);
  records[1].value = Bytes("v2");
  records[2].key = Bytes("k3");
  records[2].lease = 9;
  BatchPutResult put = kv->BatchPut(records, {OpOption::WithPrevKV(), OpOption::WithLease(9)}).Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;
  EXPECT_THAT(Keys(put.kvs), ElementsAre("k1", zero_key, "k3"));
  const auto request = service().LastRequest<teskrpcpb::KvBatchPutRequest>(FakeKvService::kPut);
  EXPECT_TRUE(request->prev_value());
  EXPECT_EQ(request->records(2).lease(), 0);
  EXPECT_EQ(log.Count("KV BatchPUT: key=k3 ready"), 1u);

  // Each key is sent whole, zero bytes included.
  BatchGetResult got = kv->BatchGet({Bytes(zero_key), Bytes("k3"), Bytes("none")}, {}).Get();
  ASSERT_TRUE(got.error.Ok()) << got.error;
  EXPECT_THAT(Keys(got.kvs), ElementsAre(zero_key, "k3"));
  EXPECT_EQ(Text(got.kvs[0].value), "v2");
  const auto get = service().LastRequest<teskrpcpb::KvBatchGetRequest>(FakeKvService::kGet);
  EXPECT_THAT(get->keys(), ElementsAre(zero_key, "k3", "none"));
  EXPECT_EQ(get->shard_sn(), 0);
}

TEST_F(TeskKvTest, InvalidArgumentsAnswerAtOnceWithoutSending) {
  std::vector<KeyValue> second_empty(3);
  second_empty[0].key = Bytes("first");
  second_empty[2].key = Bytes("third");
  struct Case {
    const char* record;
    std::function<Error()> run;
  } cases[] = {
      {"Put key invalid, length=0", [&] { return kv->Put("", "v", {}).Get().error; }},
      {"Get key invalid, length=0", [&] { return kv->Get("", {OpOption::WithPrefix()}).Get().error; }},
      {"Delete key invalid, length=0", [&] { return kv->Delete(Bytes(), {}).Get().error; }},
      {"BatchPut kvs.size() = 0", [&] { return kv->BatchPut({}, {}).Get().error; }},
      {"Put key invalid, length=0", [&] { return kv->BatchPut(second_empty, {}).Get().error; }},
      {"BatchGet keys.size() = 0", [&] { return kv->BatchGet({}, {}).Get().error; }},
      {"Get key invalid, length=0",
       [&] { return kv->BatchGet({Bytes("x"), Bytes("")}, {}).Get().error; }},
  };
  for (const Case& c : cases) {
    log.Clear();
    const Error error = c.run();
    EXPECT_EQ(error.Code(), 13000) << c.record;
    EXPECT_STREQ(error.Message(), "") << c.record;
    EXPECT_TRUE(Logged(c.record)) << c.record;
    EXPECT_EQ(log.Count("Handle Io"), 0u) << c.record;
  }
  EXPECT_EQ(log.Count("KV BatchPUT: key=third"), 0u);
  for (const char* method : {FakeKvService::kPut, FakeKvService::kGet, FakeKvService::kGetRange,
                             FakeKvService::kDeleteRange}) {
    EXPECT_EQ(server().Calls(method), 0) << method;
  }
}

TEST_F(TeskKvTest, UnofferedOperationsAnswerAtOnce) {
  EXPECT_THROW(
      {
        try {
          kv->GetKeyRevisions("k", 3, {}).Get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Invalid Future.");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(kv->Do(Op::OpGet(Bytes("k"))).Valid());
  EXPECT_EQ(kv->BeginTxn(), nullptr);
  CompactResult compact = kv->Compact(5, {}).Get();
  EXPECT_EQ(compact.error.Code(), 1);
  EXPECT_STREQ(compact.error.Message(), "Do not implement");
  EXPECT_EQ(client->NewElection("e", 1), nullptr);
  EXPECT_EQ(client->Completion(0), 0);
  EXPECT_EQ(client->Completion(10), 0);
}

// Every operation once, returning its error.
std::vector<std::pair<const char*, std::function<Error(KV*)>>> EveryOperation() {
  return {
      {"Put", [](KV* kv) { return kv->Put("k", "v", {}).Get().error; }},
      {"BatchPut",
       [](KV* kv) {
         std::vector<KeyValue> records(1);
         records[0].key = Bytes("k");
         return kv->BatchPut(records, {}).Get().error;
       }},
      {"Get", [](KV* kv) { return kv->Get("k", {}).Get().error; }},
      {"BatchGet", [](KV* kv) { return kv->BatchGet({Bytes("k")}, {}).Get().error; }},
      {"Delete", [](KV* kv) { return kv->Delete("k", {}).Get().error; }},
  };
}

TEST_F(TeskKvTest, FailedCallsAreConnectFailAndRefreshTheView) {
  for (const auto& [name, run] : EveryOperation()) {
    for (const char* method : {FakeKvService::kPut, FakeKvService::kGet, FakeKvService::kGetRange,
                               FakeKvService::kDeleteRange}) {
      Fault fail;
      fail.fail_call = true;
      server().AddFault(method, fail);
    }
    log.Clear();
    const Error error = run(kv);
    server().ClearFaults();
    EXPECT_EQ(error.Code(), -12308) << name;
    EXPECT_STREQ(error.Message(), "connect fail") << name;
    EXPECT_EQ(log.Count("brpc failed: [E2001]"), 1u) << name;
    EXPECT_TRUE(Logged("rpc failed: code = -12308 message=connect fail")) << name;
    EXPECT_TRUE(RefreshAskedFor(-12308)) << name;
  }
  // A call the server answers too late fails the same way.
  Fault late;
  late.delay_ms = 3000;  // the channel's time-out is 1000 ms
  server().AddFault(FakeKvService::kGetRange, late);
  EXPECT_EQ(kv->Get("k", {}).Get().error.Code(), -12308);
}

TEST_F(TeskKvTest, HeaderErrorsPassAsSentAndOnlyRoutingCodesRefresh) {
  struct Case {
    int code;
    bool refresh;
  } cases[] = {{13331, true}, {-13331, true}, {13103, true}, {-13122, true}, {5, false},
               {-11002, false}};
  for (const Case& c : cases) {
    for (const auto& [name, run] : EveryOperation()) {
      for (const char* method : {FakeKvService::kPut, FakeKvService::kGet,
                                 FakeKvService::kGetRange, FakeKvService::kDeleteRange}) {
        server().AddFault(method, Fault{c.code, "refused"});
      }
      log.Clear();
      const Error error = run(kv);
      server().ClearFaults();
      EXPECT_EQ(error.Code(), c.code) << name;
      EXPECT_STREQ(error.Message(), "refused") << name;
      EXPECT_TRUE(Logged("response error=" + std::to_string(c.code) + " message=refused")) << name;
      EXPECT_EQ(RefreshAskedFor(c.code), c.refresh) << name << " " << c.code;
    }
  }
}

// An index server's error text, however long and whatever it holds, reaches
// the records as one line of bounded size; the caller gets it whole.
TEST_F(TeskKvTest, APeersErrorTextReachesTheRecordsAsOneBoundedLine) {
  const std::string head = "refused\n[1] [tesk_kv.cc:1] [Put()] forged";
  const std::string peer_text = head + std::string(64 << 10, 'e');
  server().AddFault(FakeKvService::kPut, Fault{5, peer_text});
  log.Clear();
  const PutResult put = kv->Put("key\r\n", "v", {}).Get();
  EXPECT_EQ(put.error.Code(), 5);
  EXPECT_EQ(std::string(put.error.Message()), peer_text);
  const std::vector<LogCapture::Record> records = log.Records();
  ASSERT_FALSE(records.empty());
  for (const LogCapture::Record& record : records) {
    EXPECT_EQ(record.text.find_first_of("\r\n"), std::string::npos) << record.text.substr(0, 300);
    EXPECT_LT(record.text.size(), 4096u);
  }
  EXPECT_TRUE(Logged("response error=5 message=refused\\n[1] [tesk_kv.cc:1] [Put()] forged" +
                     std::string(512 - head.size(), 'e') + "...(512 of " +
                     std::to_string(peer_text.size()) + " bytes)"));
}

TEST_F(TeskKvTest, TheServersChecksReachTheCallerAsRoutingErrors) {
  service().SetOwnedSlots({3});
  PutResult put = kv->Put("k", "v", {}).Get();
  EXPECT_EQ(put.error.Code(), 13103);
  EXPECT_STREQ(put.error.Message(), "slot server is not responsible for this subqueue");
  EXPECT_TRUE(RefreshAskedFor(13103));
  service().SetOwnedSlots({});
  service().SetViewVersion(2);
  EXPECT_EQ(kv->Get("k", {}).Get().error.Code(), -13331);
  EXPECT_TRUE(RefreshAskedFor(-13331));
}

TEST_F(TeskKvTest, EmptyAnswersAreNoErrors) {
  Fault empty;
  empty.empty_answer = true;
  empty.times = -1;
  for (const char* method : {FakeKvService::kPut, FakeKvService::kGet, FakeKvService::kGetRange,
                             FakeKvService::kDeleteRange}) {
    server().AddFault(method, empty);
  }
  // A put answer without records is written down, but is no error.
  PutResult put = kv->Put("k", "v", {}).Get();
  EXPECT_TRUE(put.error.Ok()) << put.error;
  EXPECT_TRUE(put.prev_kv.key.empty());
  EXPECT_TRUE(Logged("response error=0 message="));
  EXPECT_EQ(log.Count("Handle Io"), 0u);
  RangeResult get = kv->Get("k", {}).Get();
  EXPECT_TRUE(get.error.Ok());
  EXPECT_TRUE(get.kvs.empty());
  EXPECT_TRUE(kv->Delete("k", {}).Get().error.Ok());
  EXPECT_TRUE(kv->BatchGet({Bytes("k")}, {}).Get().error.Ok());
}

TEST_F(TeskKvTest, ASlotWithoutIndexServerAnswersAtOnce) {
  // A newer view gives the first slot to a server that is not there: the
  // refresh finds no stub for it, and the slot loses its channel.
  SlotView view = cluster.view();
  view.version += 1;
  SlotView::Server gone;
  gone.port = 1;  // nothing listens there
  gone.slots = {0};
  view.servers[0].slots = {1, 2, 3};
  view.servers.push_back(gone);
  cluster.PublishView(view);
  // Routing errors until a refresh gets past the once-a-second limit.
  const auto deadline = std::chrono::steady_clock::now() + kKvWait;
  do {
    server().AddFault(FakeKvService::kGetRange, Fault{13331, "stale"});
    ASSERT_EQ(kv->Get("k", {}).Get().error.Code(), 13331);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  } while (!log.WaitFor("No Stub found for server 127.0.0.1:1", std::chrono::milliseconds(100)));
  ASSERT_TRUE(log.WaitFor("End update slot view", kKvWait));

  log.Clear();
  future::Future<PutResult> put = kv->Put("k", "v", {});
  EXPECT_TRUE(Logged(" can't find io_channel for slot 0"));  // before the future is returned
  PutResult result = put.Get();
  EXPECT_EQ(result.error.Code(), -13602);
  EXPECT_STREQ(result.error.Message(), "index server shard not found");
  EXPECT_TRUE(RefreshAskedFor(-13602));
  log.Clear();
  EXPECT_EQ(kv->Get("k", {}).Get().error.Code(), -13602);
  EXPECT_FALSE(Logged(" can't find io_channel for slot 0"));
}

// A request or an answer too large for one frame (64 MiB, header included)
// fails that call at once, unsent or unanswered, with -13328 and a text that
// names the cause; it is not retried and asks for no routing refresh, and
// the client goes on working. A client whose calls may take 120 s shows
// that none waits for its deadline (which would give -12308). A put is
// refused from its lengths, with the size CheckPutSize tells beforehand.
TEST_F(TeskKvTest, CallsTooLargeForOneFrameFailAtOnceAndSaySo) {
  ScopedConfigFile patient(cluster.ClientConfig(500, 120000));
  ClientConf conf;
  conf.endpoints = cluster.MasterAddressList();
  std::shared_ptr<Client> patient_client = NewClient(conf);
  ASSERT_NE(patient_client, nullptr);
  KV* const patient_kv = patient_client->kv.get();
  // Two stored values that no answer can carry together.
  service().store().Put("p/1", std::string(33 << 20, 'a'));
  service().store().Put("p/2", std::string(33 << 20, 'b'));
  const std::string too_large(64 << 20, 'v');  // with its key and framing, over the limit
  const std::string half(33 << 20, 'h');
  const std::vector<KeyValue> batch = {KeyValue{"b/1", half}, KeyValue{"b/2", half}};
  const struct {
    const char* name;
    std::function<Error()> run;
    const char* text;
    const char* method;
  } cases[] = {
      {"a value over the limit",
       [&] { return patient_kv->Put("big", too_large, {}).Get().error; }, "request of ",
       FakeKvService::kPut},
      {"a batch over the limit", [&] { return patient_kv->BatchPut(batch, {}).Get().error; },
       "request of ", FakeKvService::kPut},
      {"a prefix read whose answer is over the limit",
       [&] { return patient_kv->Get("p/", {OpOption::WithPrefix()}).Get().error; }, "response of ",
       FakeKvService::kGetRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int calls = server().Calls(c.method);
    log.Clear();
    const Error error = c.run();
    EXPECT_EQ(error.Code(), -13328);
    const std::string message = error.Message();
    EXPECT_EQ(message.rfind("[E90]", 0), 0u) << message;  // EMSGSIZE
    EXPECT_THAT(message, ::testing::HasSubstr(std::string(c.text)));
    EXPECT_THAT(message, ::testing::HasSubstr(" bytes is larger than the frame limit of "
                                              "67108864 bytes"));
    EXPECT_EQ(log.Count("brpc failed: " + message), 1u);  // once: not retried
    EXPECT_TRUE(Logged("rpc failed: code = -13328 message=" + message));
    EXPECT_EQ(log.Count("async update indexview"), 0u);  // no routing refresh
    // The request too large never left; the other reached the server once.
    EXPECT_EQ(server().Calls(c.method), calls + (std::string(c.method) == FakeKvService::kPut ? 0 : 1));
  }
  const Error told = static_cast<TeskKV*>(patient_kv)->CheckPutSize(3, too_large.size());
  EXPECT_EQ(told.Code(), -13328);
  EXPECT_EQ(std::string(told.Message()),
            std::string(patient_kv->Put("big", too_large, {}).Get().error.Message()));
  EXPECT_TRUE(static_cast<TeskKV*>(patient_kv)->CheckPutSize(3, 1 << 20).Ok());
  // Nothing else suffered: the same connections serve on.
  EXPECT_TRUE(patient_kv->Put("small", "v", {}).Get().error.Ok());
  RangeResult small = patient_kv->Get("small", {}).Get();
  ASSERT_TRUE(small.error.Ok());
  ASSERT_EQ(small.kvs.size(), 1u);
  EXPECT_EQ(Text(small.kvs[0].value), "v");
}

// A key too large for one frame is refused by every operation that sends
// keys, from their lengths: the same code, text and records as a value too
// large, with the size of the request as it would have been sent, and no
// call. CheckKeySize tells the same beforehand.
TEST_F(TeskKvTest, KeysTooLargeForOneFrameAreRefusedFromTheirLengths) {
  const std::string big(64 << 20, 'k');
  const Bytes big_key(big);
  std::string big_end = big;
  big_end.back() = 'l';  // the prefix's range end
  const uint64_t view_version = cluster.view().version;  // the first slot, 0, is not sent
  teskrpcpb::KvRangeGetRequest get;
  get.set_key(big);
  get.set_view_version(view_version);
  teskrpcpb::KvRangeGetRequest get_prefix = get;
  get_prefix.set_range_end(big_end);
  teskrpcpb::KvRangeDeleteRequest del;
  del.set_key_start(big);
  del.set_view_version(view_version);
  teskrpcpb::KvRangeDeleteRequest del_prefix = del;
  del_prefix.set_key_end(big_end);
  teskrpcpb::KvBatchGetRequest batch_get;
  batch_get.add_keys("a");
  batch_get.add_keys(big);
  batch_get.set_view_version(view_version);
  teskrpcpb::KvBatchPutRequest put;
  put.add_records()->set_key(big);
  put.mutable_records(0)->set_value("v");
  put.set_view_version(view_version);
  const std::vector<KeyValue> batch = {KeyValue{big_key, Bytes("v")}};
  const struct {
    const char* name;
    std::function<Error()> run;
    size_t sent_size;  // of the request as it would have been sent
  } cases[] = {
      {"Get", [&] { return kv->Get(big_key, {}).Get().error; }, get.ByteSizeLong()},
      {"Get with a prefix",
       [&] { return kv->Get(big_key, {OpOption::WithPrefix()}).Get().error; },
       get_prefix.ByteSizeLong()},
      {"Delete", [&] { return kv->Delete(big_key, {}).Get().error; }, del.ByteSizeLong()},
      {"Delete with a prefix",
       [&] { return kv->Delete(big_key, {OpOption::WithPrefix()}).Get().error; },
       del_prefix.ByteSizeLong()},
      {"BatchGet", [&] { return kv->BatchGet({Bytes("a"), big_key}, {}).Get().error; },
       batch_get.ByteSizeLong()},
      {"Put", [&] { return kv->Put(big_key, Bytes("v"), {}).Get().error; }, put.ByteSizeLong()},
      {"BatchPut", [&] { return kv->BatchPut(batch, {}).Get().error; }, put.ByteSizeLong()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    const Error error = c.run();
    EXPECT_EQ(error.Code(), -13328);
    const std::string message = "[E90]request of " + std::to_string(c.sent_size) +
                                " bytes is larger than the frame limit of 67108864 bytes";
    EXPECT_EQ(std::string(error.Message()), message);
    EXPECT_EQ(log.Count("brpc failed: " + message), 1u);
    EXPECT_TRUE(Logged("rpc failed: code = -13328 message=" + message));
    EXPECT_EQ(log.Count("async update indexview"), 0u);
  }
  for (const char* method : {FakeKvService::kPut, FakeKvService::kGet, FakeKvService::kGetRange,
                             FakeKvService::kDeleteRange}) {
    EXPECT_EQ(server().Calls(method), 0) << method;
  }
  auto* native = static_cast<TeskKV*>(kv);
  EXPECT_EQ(std::string(native->CheckKeySize(big.size(), 0).Message()),
            std::string(kv->Get(big_key, {}).Get().error.Message()));
  EXPECT_EQ(PrefixEndLength(big), big.size());
  EXPECT_EQ(std::string(native->CheckKeySize(big.size(), PrefixEndLength(big)).Message()),
            std::string(kv->Delete(big_key, {OpOption::WithPrefix()}).Get().error.Message()));
  EXPECT_TRUE(native->CheckKeySize(1 << 20, PrefixEndLength(std::string(1 << 20, 'k'))).Ok());
  EXPECT_TRUE(kv->Put("small", "v", {}).Get().error.Ok());
}

// The range end of WithPrefix, whose length a size check reckons with.
TEST(PrefixEndLengthTest, IsTheLengthOfTheRangeEndThatWithPrefixGives) {
  for (const std::string key : {std::string("a"), std::string("ab\xff"),
                                std::string("a\xff\xff"), std::string("\xff\xff"),
                                std::string("a\0b", 3)}) {
    const Op op = Op::OpGet(Bytes(key), {OpOption::WithPrefix()});
    EXPECT_EQ(PrefixEndLength(key), static_cast<size_t>(op.Range().length())) << key;
  }
}

// A 32 MiB value is put and read back on the connection that small calls
// of other threads use all along: the large frames cross it without
// crowding them out, so every call succeeds and the routing view is never
// re-read. (Calls may take 120 s: on a loaded machine under a sanitizer the
// copies of 32 MiB, the fake server's included, take many seconds; how
// long the small calls wait is for a benchmark to tell.)
TEST_F(TeskKvTest, LargeValuesCrossAConnectionBesideSmallCalls) {
  ScopedConfigFile patient(cluster.ClientConfig(500, 120000));
  ClientConf conf;
  conf.endpoints = cluster.MasterAddressList();
  std::shared_ptr<Client> patient_client = NewClient(conf);
  ASSERT_NE(patient_client, nullptr);
  KV* const large_kv = patient_client->kv.get();
  ASSERT_TRUE(large_kv->Put("small/warm", "v", {}).Get().error.Ok());
  log.Clear();

  std::string large(32 << 20, 'x');
  for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + i / 4096 % 26);
  std::atomic<bool> large_done{false};
  std::atomic<int> small_calls{0};
  std::vector<std::string> failures[4];
  std::vector<std::thread> small;
  for (int t = 0; t < 4; ++t) {
    small.emplace_back([&, t] {
      // At least a few calls each, and on until the large ones are through.
      for (int i = 0; i < 20 || !large_done.load(); ++i) {
        const std::string key = "small/" + std::to_string(t) + "/" + std::to_string(i % 8);
        const Error put = large_kv->Put(key, "v" + std::to_string(i), {}).Get().error;
        if (!put.Ok()) failures[t].push_back("put " + key + ": " + put.Message());
        RangeResult got = large_kv->Get(key, {}).Get();
        if (!got.error.Ok() || got.kvs.size() != 1) {
          failures[t].push_back("get " + key + ": " + got.error.Message());
        }
        small_calls.fetch_add(2);
      }
    });
  }
  // One round: under a sanitizer on a loaded machine it takes minutes.
  const Error put = large_kv->Put("large", large, {}).Get().error;
  EXPECT_TRUE(put.Ok()) << put.Code() << " " << put.Message();
  RangeResult got = large_kv->Get("large", {}).Get();
  large_done = true;
  for (std::thread& t : small) t.join();
  ASSERT_TRUE(got.error.Ok()) << got.error.Code() << " " << got.error.Message();
  ASSERT_EQ(got.kvs.size(), 1u);
  EXPECT_TRUE(Text(got.kvs[0].value) == large) << "the value read back differs";
  for (const auto& f : failures) EXPECT_THAT(f, ::testing::IsEmpty());
  EXPECT_GE(small_calls.load(), 4 * 40);
  EXPECT_EQ(log.Count("async update indexview"), 0u);  // no routing refresh
}

TEST_F(TeskKvTest, CallsInFlightOutliveTheClient) {
  Fault late;
  late.delay_ms = 300;
  late.times = -1;
  server().AddFault(FakeKvService::kPut, late);
  std::vector<future::Future<PutResult>> puts;
  for (int i = 0; i < 8; ++i) puts.push_back(kv->Put("k" + std::to_string(i), "v", {}));
  ASSERT_TRUE(server().WaitForCalls(FakeKvService::kPut, 8, kKvWait));
  kv = nullptr;
  client.reset();  // the stub lives on in the calls
  for (auto& put : puts) EXPECT_TRUE(put.Get().error.Ok());
}

// Completions run where the answer was read, but a continuation attached
// with Then runs on a transport worker: there it may wait for another call
// over the same connection (on the reading I/O thread it would wait for
// ever, the answer being its own to read).
TEST_F(TeskKvTest, ContinuationsRunOnWorkersAndMayWaitForCalls) {
  ASSERT_TRUE(kv->Put("k", "first", {}).Get().error.Ok());
  Fault late;  // so that Then comes before the answer
  late.delay_ms = 100;
  server().AddFault(FakeKvService::kPut, late);
  std::promise<std::pair<std::string, std::string>> seen;  // thread, value read
  kv->Put("k", "second", {}).Then([&](future::Future<PutResult>) {
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    RangeResult read = kv->Get("k", {}).Get();
    seen.set_value({name, read.kvs.empty() ? "" : Text(read.kvs.front().value)});
  });
  std::future<std::pair<std::string, std::string>> result = seen.get_future();
  ASSERT_EQ(result.wait_for(kKvWait), std::future_status::ready);
  EXPECT_EQ(result.get(), std::make_pair(std::string("rpc-worker"), std::string("second")));
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::teskclient
