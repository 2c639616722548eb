/*
 * Implements the coordinator's client interface over a map in memory. Get, Put and Delete each
 * become a closure that is handed to the store with a label such as "put:k"; the store runs it at
 * once on the calling thread, or queues it while operations are held, and its result fulfils the
 * caller's future. One mutex guards the store's state. Closures and the destruction hook run with
 * that mutex released, because they may lock it again. Clients share a store through shared_ptr,
 * so its data outlives any one of them.
 */
#include "support/in_memory_client.h"

#include <chrono>
#include <utility>

#include "common/coordinator/future/future.h"
#include "common/coordinator/future/promise.h"
#include "common/coordinator/op/op.h"
#include "common/coordinator/ready_future.h"

namespace plimb::tesk::testing {

namespace coord = plimb::tesk::common::coordinator;
using coord::Bytes;
using coord::Error;

namespace {

std::string ToString(const Bytes& slice) { return slice.string(); }

coord::KeyValue Record(const std::string& key, const std::string& value) {
  coord::KeyValue kv;
  kv.key = Bytes(key);
  kv.value = Bytes(value);
  return kv;
}

// Answers with a future that the store fulfils now or when it releases
// held operations.
template <typename R>
coord::future::Future<R> Answer(const std::shared_ptr<InMemoryStore>& store, std::string call,
                                std::function<R()> operation) {
  // std::function needs a callable that can be copied, hence a shared promise; sharing also keeps
  // it alive until a held closure runs.
  auto promise = std::make_shared<coord::future::Promise<R>>();
  coord::future::Future<R> future = promise->GetFuture();
  store->Submit(std::move(call), [promise, operation = std::move(operation)] {
    // The operation is carried out here, on whichever thread runs the closure: the submitter, or
    // the caller of ReleaseOperations.
    promise->SetResult(operation());
  });
  return future;
}

Error NotSupported() { return Error(-11003, "Not Support"); }

class InMemoryKV : public coord::KV {
 public:
  explicit InMemoryKV(std::shared_ptr<InMemoryStore> store) : store_(std::move(store)) {}

  coord::future::Future<coord::PutResult> Put(
      const Bytes& key, const Bytes& value,
      std::initializer_list<coord::OpOption> /*options*/) override {
    // Key and value are copied because a held closure can run long after this call returned and
    // its reference arguments are gone. The captured store pointer likewise keeps the store alive
    // if the client is destroyed first.
    std::string k = ToString(key);
    std::string v = ToString(value);
    std::shared_ptr<InMemoryStore> store = store_;
    return Answer<coord::PutResult>(store_, "put:" + k,
                                    [store, k, v] { return store->Put(k, v); });
  }

  coord::future::Future<coord::RangeResult> Get(
      const Bytes& key, std::initializer_list<coord::OpOption> options) override {
    // The Op works the options into a begin key and a range end. The label keeps the key as the
    // caller passed it, so Calls() shows the request and not the computed range.
    coord::Op op = coord::Op::OpGet(key, options);
    std::string k = ToString(op.Key());
    std::string end = ToString(op.Range());
    std::shared_ptr<InMemoryStore> store = store_;
    return Answer<coord::RangeResult>(store_, "get:" + ToString(key),
                                      [store, k, end] { return store->Range(k, end); });
  }

  coord::future::Future<coord::RangeResult> GetKeyRevisions(
      const Bytes& /*key*/, int /*count*/,
      std::initializer_list<coord::OpOption> /*options*/) override {
    return {};
  }

  coord::future::Future<coord::DeleteRangeResult> Delete(
      const Bytes& key, std::initializer_list<coord::OpOption> options) override {
    coord::Op op = coord::Op::OpDelete(key, options);
    std::string k = ToString(op.Key());
    std::string end = ToString(op.Range());
    std::shared_ptr<InMemoryStore> store = store_;
    return Answer<coord::DeleteRangeResult>(
        store_, "delete:" + ToString(key), [store, k, end] { return store->DeleteRange(k, end); });
  }

  coord::future::Future<coord::CompactResult> Compact(
      int /*revision*/, std::initializer_list<coord::CompactOption> /*options*/) override {
    // Answered without the store: the call is not recorded, cannot be held and leaves a failure
    // set by FailNext for the next operation.
    return coord::ReadyError<coord::CompactResult>(Error(1, "Do not implement"));
  }

  coord::future::Future<coord::OpResult> Do(const coord::Op& /*op*/) override { return {}; }

  std::unique_ptr<coord::Txn> BeginTxn() override { return nullptr; }

 private:
  const std::shared_ptr<InMemoryStore> store_;
};

// Watching is refused throughout: no callback is kept or called, and nothing reaches the store.
// Watch has no Error to return, so it answers -1 in place of a watch id.
class InMemoryWatcher : public coord::Watcher {
 public:
  int64_t Watch(const Bytes& /*key*/, coord::WatchCallback /*callback*/,
                std::vector<coord::OpOption> /*options*/) override {
    return -1;
  }
  Error Close(int64_t /*watch_id*/) override { return NotSupported(); }
  Error Close() override { return NotSupported(); }
  Error WatchKey(const std::string& /*key*/, const std::string& /*cookie*/,
                 coord::WatchKeyCallback /*callback*/, void* /*arg*/) override {
    return NotSupported();
  }
  Error CancelWatch(const std::string& /*key*/, const std::string& /*cookie*/) override {
    return NotSupported();
  }
  Error ListWatch(const std::string& /*key*/, std::vector<std::string>* /*cookies*/) override {
    return NotSupported();
  }
  Error NotifyKeyWatcher(const std::string& /*key*/, const void* /*value*/, int /*value_len*/,
                         coord::WatchEvent::EventType /*type*/,
                         coord::NotifyCallback /*callback*/, void* /*arg*/) override {
    return NotSupported();
  }
};

class InMemoryClient : public coord::Client {
 public:
  explicit InMemoryClient(std::shared_ptr<InMemoryStore> store) : store_(std::move(store)) {
    kv = std::make_unique<InMemoryKV>(store_);
    watcher = std::make_unique<InMemoryWatcher>();
    store_->ClientBuilt();
  }
  // The body runs before the members are destroyed, so store_ is still valid here and the hook
  // fires while the client's kv and watcher exist.
  ~InMemoryClient() override { store_->ClientDestroyed(); }

  std::shared_ptr<coord::Election> NewElection(const std::string& /*name*/,
                                               int64_t /*lease_id*/) override {
    return nullptr;
  }

 private:
  const std::shared_ptr<InMemoryStore> store_;
};

}  // namespace

// Acts on the map directly, not through Submit: it is not recorded, works while operations are
// held and does not use up a pending failure.
void InMemoryStore::Set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_[key] = value;
}

std::optional<std::string> InMemoryStore::Value(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> InMemoryStore::Content() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

void InMemoryStore::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  data_.clear();
}

void InMemoryStore::FailNext(Error error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // There is one slot, so a second call before any operation ran replaces the first error. The
  // error goes to the next operation that runs, not the next submitted: a held one meets it on
  // release.
  failure_ = std::move(error);
}

void InMemoryStore::HoldOperations() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void InMemoryStore::ReleaseOperations() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    // The queue is taken out under the lock and run after it, since each operation locks mutex_
    // itself and would deadlock otherwise.
    held.swap(held_);
  }
  // Held operations run in the order they were submitted. Holding is already off, so one submitted
  // by another thread meanwhile runs directly and may overtake them.
  for (auto& operation : held) operation();
}

// Also ends the holding. The closures are destroyed without running when `held` goes out of scope,
// after the lock is released, so their promises get no result from the store.
void InMemoryStore::DropHeldOperations() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    held.swap(held_);
  }
}

// Returns false when fewer than `count` operations are held after one minute. It counts those
// queued at present, not those already released or dropped; a count of 0 returns true at once.
bool InMemoryStore::WaitForHeld(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return held_changed_.wait_for(lock, std::chrono::minutes(1),
                                [&] { return held_.size() >= count; });
}

std::vector<std::string> InMemoryStore::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int InMemoryStore::LiveClients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_clients_;
}

int InMemoryStore::DestroyedClients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_clients_;
}

void InMemoryStore::Submit(std::string call, std::function<void()> operation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the choice below, so Calls() lists held, dropped and failed operations too,
    // in order of submission.
    calls_.push_back(std::move(call));
    if (holding_) {
      held_.push_back(std::move(operation));
      held_changed_.notify_all();
      return;
    }
  }
  operation();
}

// The caller holds mutex_. Swapping with an empty optional clears the slot, so one FailNext fails
// exactly one operation.
std::optional<Error> InMemoryStore::TakeFailureLocked() {
  std::optional<Error> failure;
  failure.swap(failure_);
  return failure;
}

// An empty range_end selects the single key `begin`, and one zero byte means no upper end.
// Otherwise the range is half open: from "a" to "b", "ab" is inside and "b" is not.
bool InMemoryStore::InRange(const std::string& key, const std::string& begin,
                            const std::string& range_end) {
  if (range_end.empty()) return key == begin;
  if (key < begin) return false;
  return range_end == std::string(1, '\0') || key < range_end;
}

coord::RangeResult InMemoryStore::Range(const std::string& key, const std::string& range_end) {
  std::lock_guard<std::mutex> lock(mutex_);
  coord::RangeResult result;
  if (auto failure = TakeFailureLocked()) {
    result.error = *failure;
    return result;
  }
  // The map is sorted and lower_bound finds the first key not below `key`, so the loop can stop at
  // the first one out of range. With keys "a", "ab" and "b", the range "a" to "b" yields two
  // records.
  for (auto it = data_.lower_bound(key); it != data_.end() && InRange(it->first, key, range_end);
       ++it) {
    result.kvs.push_back(Record(it->first, it->second));
  }
  result.count = static_cast<int32_t>(result.kvs.size());
  return result;
}

coord::PutResult InMemoryStore::Put(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  coord::PutResult result;
  if (auto failure = TakeFailureLocked()) {
    result.error = *failure;
    return result;
  }
  data_[key] = value;
  return result;
}

coord::DeleteRangeResult InMemoryStore::DeleteRange(const std::string& key,
                                                    const std::string& range_end) {
  std::lock_guard<std::mutex> lock(mutex_);
  coord::DeleteRangeResult result;
  // A pending failure ends the call before the map is touched, so a failed delete removes nothing.
  if (auto failure = TakeFailureLocked()) {
    result.error = *failure;
    return result;
  }
  for (auto it = data_.lower_bound(key); it != data_.end() && InRange(it->first, key, range_end);) {
    // erase invalidates the iterator and returns the next one, which is why the loop header has no
    // increment.
    it = data_.erase(it);
    ++result.deleted;
  }
  return result;
}

void InMemoryStore::ClientBuilt() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++live_clients_;
}

void InMemoryStore::OnClientDestroyed(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One hook at a time: a later call replaces it, and an empty function removes it.
  destroyed_hook_ = std::move(hook);
}

void InMemoryStore::ClientDestroyed() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --live_clients_;
    ++destroyed_clients_;
    // Copied under the lock and called after it, so the hook may query the store without deadlock;
    // the counts it sees already include this client's end.
    hook = destroyed_hook_;
  }
  if (hook) hook();
}

std::shared_ptr<coord::Client> NewInMemoryClient(std::shared_ptr<InMemoryStore> store) {
  return std::make_shared<InMemoryClient>(std::move(store));
}

}  // namespace plimb::tesk::testing
