// The coordinator Client's own behaviour: its forwarders, the base bodies that
// back ends inherit, and the order in which a client destroys its areas.
#include "common/coordinator/client.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/ready_future.h"

namespace plimb::tesk::common::coordinator {
namespace {

using Calls = std::vector<std::string>;

// Area objects that append what happens to them to a shared list.
class RecordingKV : public KV {
 public:
  explicit RecordingKV(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  // The list is shared with the test, so this entry can still be read after the client and its
  // areas are gone.
  ~RecordingKV() override { calls_->push_back("~kv"); }

  // No test here calls Put, Get, GetKeyRevisions, Delete or Compact, so they return
  // default-constructed futures. BatchPut and BatchGet are not overridden, which is how KVTest
  // reaches the base bodies.
  future::Future<PutResult> Put(const Bytes&, const Bytes&,
                                std::initializer_list<OpOption>) override {
    return {};
  }
  future::Future<RangeResult> Get(const Bytes&, std::initializer_list<OpOption>) override {
    return {};
  }
  future::Future<RangeResult> GetKeyRevisions(const Bytes&, int,
                                              std::initializer_list<OpOption>) override {
    return {};
  }
  future::Future<DeleteRangeResult> Delete(const Bytes&,
                                           std::initializer_list<OpOption>) override {
    return {};
  }
  future::Future<CompactResult> Compact(int, std::initializer_list<CompactOption>) override {
    return {};
  }
  future::Future<OpResult> Do(const Op& op) override {
    calls_->push_back("Do " + op.Key().string());
    return ReadyFuture(OpResult());
  }
  // A client without a kv also answers null, so the recorded entry is what proves that the call
  // arrived here.
  std::unique_ptr<Txn> BeginTxn() override {
    calls_->push_back("BeginTxn");
    return nullptr;
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// Except for Watch, each method writes its arguments into one line of text and returns through
// Record, so a test can check both the forwarded arguments and the returned error.
class RecordingWatcher : public Watcher {
 public:
  explicit RecordingWatcher(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  ~RecordingWatcher() override { calls_->push_back("~watcher"); }

  int64_t Watch(const Bytes&, WatchCallback, std::vector<OpOption>) override { return -1; }
  Error Close(int64_t id) override { return Record("Close " + std::to_string(id)); }
  Error Close() override { return Record("Close"); }
  Error WatchKey(const std::string& key, const std::string& cookie, WatchKeyCallback,
                 void* arg) override {
    // The suffix appears only for a non-null pointer, which shows whether the caller's context
    // came through.
    return Record("WatchKey " + key + " " + cookie + (arg ? " arg" : ""));
  }
  Error CancelWatch(const std::string& key, const std::string& cookie) override {
    return Record("CancelWatch " + key + " " + cookie);
  }
  Error ListWatch(const std::string& key, std::vector<std::string>* cookies) override {
    // Filling the output as well as returning an error shows that the caller's own vector was
    // passed on.
    cookies->push_back("cookie");
    return Record("ListWatch " + key);
  }
  Error NotifyKeyWatcher(const std::string& key, const void*, int value_len,
                         WatchEvent::EventType type, NotifyCallback, void*) override {
    return Record("NotifyKeyWatcher " + key + " " + std::to_string(value_len) + " " +
                  std::to_string(static_cast<int>(type)));
  }

 private:
  // Code 7 differs from the -11003 that a client without areas gives, so a test can tell whose
  // answer it received.
  Error Record(const std::string& call) {
    calls_->push_back(call);
    return Error(7, call.c_str());
  }
  std::shared_ptr<Calls> calls_;
};

// Grant, TimeToLive and KeepAlive send their argument back in the result and record nothing;
// Revoke, Leases and Close return nothing to compare, so they record the call instead.
class RecordingLease : public Lease {
 public:
  explicit RecordingLease(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  ~RecordingLease() override { calls_->push_back("~lease"); }

  future::Future<LeaseGrantResult> Grant(int64_t ttl) override {
    LeaseGrantResult result;
    result.ttl = ttl;
    return ReadyFuture(result);
  }
  future::Future<LeaseRevokeResult> Revoke(int64_t id) override {
    calls_->push_back("Revoke " + std::to_string(id));
    return ReadyFuture(LeaseRevokeResult());
  }
  future::Future<LeaseTimeToLiveResult> TimeToLive(int64_t id) override {
    LeaseTimeToLiveResult result;
    result.id = id;
    return ReadyFuture(result);
  }
  future::Future<LeaseLeasesResult> Leases() override {
    calls_->push_back("Leases");
    return ReadyFuture(LeaseLeasesResult());
  }
  // The callback runs before KeepAlive returns, so a caller may check what it set straight away.
  Error KeepAlive(int64_t id, KeepAliveCallback callback) override {
    LeaseKeepAliveResult result;
    result.id = id;
    callback(result);
    return Error();
  }
  Error Close() override {
    calls_->push_back("CloseLease");
    return Error();
  }

 private:
  std::shared_ptr<Calls> calls_;
};

class RecordingLock : public Lock {
 public:
  explicit RecordingLock(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  ~RecordingLock() override { calls_->push_back("~lock"); }

  // The report runs at once and carries the ttl as its code, so a ttl of 9 comes back as code 9.
  // This lets one call check the key, the ttl and the callback together.
  future::Future<LockResult> AcquireLock(const Bytes& key, int64_t ttl,
                                         AcquireLockErrorReport report) override {
    report(key.string(), static_cast<int>(ttl));
    LockResult result;
    result.key = key;
    return ReadyFuture(result);
  }
  future::Future<UnlockResult> Unlock(const Bytes& key) override {
    calls_->push_back("Unlock " + key.string());
    return ReadyFuture(UnlockResult());
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// A client whose back end fills only the areas a test gives it.
class TestClient : public Client {
 public:
  std::shared_ptr<Election> NewElection(const std::string&, int64_t) override { return nullptr; }
};

// The order of these assignments does not decide the order of destruction; Client itself fixes
// that.
std::unique_ptr<TestClient> FullClient(const std::shared_ptr<Calls>& calls) {
  auto client = std::make_unique<TestClient>();
  client->kv = std::make_unique<RecordingKV>(calls);
  client->watcher = std::make_unique<RecordingWatcher>(calls);
  client->lease = std::make_unique<RecordingLease>(calls);
  client->lock = std::make_unique<RecordingLock>(calls);
  return client;
}

// The code and text a client gives for an area it does not have. The base batch bodies of KV
// answer differently, with 11834 and no text.
void ExpectNotSupport(const Error& error) {
  EXPECT_EQ(error.Code(), -11003);
  EXPECT_STREQ(error.Message(), "Not Support");
}

TEST(ClientTest, DestroysLockLeaseWatcherAndKvInThatOrder) {
  auto calls = std::make_shared<Calls>();
  FullClient(calls).reset();
  // The reverse of the order in which FullClient fills the areas; the kv object outlives the other
  // three.
  EXPECT_EQ(*calls, (Calls{"~lock", "~lease", "~watcher", "~kv"}));
}

TEST(ClientTest, BaseCompletionRunsNothing) {
  TestClient client;
  // The client has no areas at all, so the base body must manage without them and report 0.
  EXPECT_EQ(client.Completion(100), 0);
}

TEST(ClientTest, ForwardersReachTheAreaObjects) {
  auto calls = std::make_shared<Calls>();
  auto client = FullClient(calls);

  EXPECT_EQ(client->BeginTxn(), nullptr);
  // The recorder returns a default OpResult in a future that is already fulfilled, so Get does not
  // wait and the case is 0.
  EXPECT_EQ(client->Do(Op::OpGet(Bytes("k"), {})).Get().GetResultCase(), 0);
  // The 7 comes from the recorder, so the forwarder hands the area's error back unchanged.
  EXPECT_EQ(client->CloseWatch(42).Code(), 7);
  client->CloseWatch();
  int context = 0;
  client->WatchKey("key", "cookie", nullptr, &context);
  client->CancelWatch("key", "cookie");
  std::vector<std::string> cookies;
  client->ListWatch("key", &cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"cookie"}));
  client->NotifyKeyWatcher("key", "abc", 3, WatchEvent::EventType(2), nullptr, nullptr);
  EXPECT_EQ(client->Grant(30).Get().ttl, 30);
  client->Revoke(5);
  EXPECT_EQ(client->TimeToLive(6).Get().id, 6);
  client->Leases();
  int64_t kept_alive = 0;
  EXPECT_TRUE(client->KeepAlive(8, [&](const LeaseKeepAliveResult& r) { kept_alive = r.id; }).Ok());
  EXPECT_EQ(kept_alive, 8);
  client->CloseLease();
  std::string lost_key;
  int lost_code = 0;
  // Capturing locals by reference works because the recorder calls the report before AcquireLock
  // returns.
  LockResult locked = client->AcquireLock(Bytes("lock"), 9, [&](const std::string& key, int code) {
                                lost_key = key;
                                lost_code = code;
                              }).Get();
  EXPECT_EQ(locked.key.string(), "lock");
  EXPECT_EQ(lost_key, "lock");
  EXPECT_EQ(lost_code, 9);
  client->Unlock(Bytes("lock/1"));

  // The comparison is exact, so a missing, repeated or reordered call fails. Grant, TimeToLive,
  // KeepAlive and AcquireLock are absent because they record nothing and were checked through
  // their results. No destructor entries appear, as the client is still alive.
  EXPECT_EQ(*calls, (Calls{"BeginTxn", "Do k", "Close 42", "Close", "WatchKey key cookie arg",
                           "CancelWatch key cookie", "ListWatch key",
                           "NotifyKeyWatcher key 3 2", "Revoke 5", "Leases", "CloseLease",
                           "Unlock lock/1"}));
}

TEST(ClientTest, ForwardersOnAClientWithoutAreaObjectsAnswerNotSupport) {
  TestClient client;  // no kv, watcher, lease or lock

  EXPECT_EQ(client.BeginTxn(), nullptr);
  // Do has no error to return here: its future has no state, and the failure shows only as an
  // exception from Get. The other future-returning forwarders below give a fulfilled future whose
  // result carries the error.
  try {
    client.Do(Op::OpGet(Bytes("k"), {})).Get();
    ADD_FAILURE() << "Do gave a future with a state";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid Future.");
  }
  ExpectNotSupport(client.CloseWatch(1));
  ExpectNotSupport(client.CloseWatch());
  ExpectNotSupport(client.WatchKey("k", "c", nullptr, nullptr));
  ExpectNotSupport(client.CancelWatch("k", "c"));
  // The vector is needed only as an argument; what it holds afterwards is not checked.
  std::vector<std::string> cookies;
  ExpectNotSupport(client.ListWatch("k", &cookies));
  ExpectNotSupport(
      client.NotifyKeyWatcher("k", "v", 1, WatchEvent::EventType(1), nullptr, nullptr));
  ExpectNotSupport(client.Grant(10).Get().error);
  ExpectNotSupport(client.Revoke(1).Get().error);
  ExpectNotSupport(client.TimeToLive(1).Get().error);
  ExpectNotSupport(client.Leases().Get().error);
  // KeepAlive returns its error directly instead of through a future.
  ExpectNotSupport(client.KeepAlive(1, [](const LeaseKeepAliveResult&) {}));
  ExpectNotSupport(client.CloseLease());
  ExpectNotSupport(client.AcquireLock(Bytes("l"), 10, [](const std::string&, int) {}).Get().error);
  ExpectNotSupport(client.Unlock(Bytes("l")).Get().error);
}

TEST(KVTest, BaseBatchBodiesAnswerAtOnceWithNotImplemented) {
  auto calls = std::make_shared<Calls>();
  // The object is used without a client, so the answers below come from KV itself and not from a
  // forwarder.
  RecordingKV kv(calls);

  BatchPutResult put = kv.BatchPut({KeyValue()}, {}).Get();
  // The code is positive and the text empty, yet it still counts as an error, as the next check
  // shows.
  EXPECT_EQ(put.error.Code(), 11834);
  EXPECT_FALSE(put.error.Ok());
  EXPECT_STREQ(put.error.Message(), "");
  EXPECT_TRUE(put.kvs.empty());

  BatchGetResult get = kv.BatchGet({Bytes("a"), Bytes("b")}, {}).Get();
  EXPECT_EQ(get.error.Code(), 11834);
  EXPECT_STREQ(get.error.Message(), "");
  // Two keys were asked for, and the list is empty rather than holding two blank entries.
  EXPECT_TRUE(get.kvs.empty());
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator
