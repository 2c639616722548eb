// Waits that user code makes on the library's threads across objects of one
// client, against a real etcd: a key-value continuation that closes the
// lease manager or starts a watch while a keep-alive receiver or a watch
// callback reads a key, and a watch callback and a receiver that each wait
// for the other's object. Each call ends (or is refused at once), in every
// round, beside a CPU load. A wait that never ends is reported and the
// process ends: what hangs cannot be cleaned up.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "common/coordinator/op/op_option.h"
#include "support/busy_cores.h"
#include "support/etcd_test_client.h"
#include "support/latch.h"

namespace plimb::tesk::common::coordinator {
namespace {

using namespace std::chrono_literals;
using testing::Latch;

constexpr int kRounds = 3;

Bytes B(const std::string& text) { return Bytes(text.data(), static_cast<int32_t>(text.size())); }

// Waits for `latch` for a bound that only a hang reaches; a hang ends the
// process with `what` said.
void EndsOrDie(Latch& latch, const char* what) {
  if (latch.Wait(120s)) return;
  std::fprintf(stderr, "hung: %s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

class EtcdCrossWaitTest : public testing::EtcdSuite {
 protected:
  // A client of its own per round: Close stops a lease manager for good.
  std::shared_ptr<Client> NewClient() { return testing::BuiltEtcdClient(etcd().endpoint()); }

  // A watch of `key` from the store's next revision on, so that a put that
  // reaches etcd before the watch's creation is seen all the same.
  static int64_t WatchFromNow(Client& client, const std::string& key, WatchCallback callback) {
    const RangeResult now = client.kv->Get(B(key), {}).Get();
    EXPECT_FALSE(now.error) << now.error;
    return client.watcher->Watch(B(key), std::move(callback), {OpOption::WithRev(now.revision + 1)});
  }

  // A lease of the client's, granted and kept alive with `receiver`.
  static int64_t KeptLease(Client& client, KeepAliveCallback receiver) {
    const LeaseGrantResult granted = client.lease->Grant(30).Get();
    EXPECT_FALSE(granted.error) << granted.error;
    EXPECT_FALSE(client.lease->KeepAlive(granted.id, std::move(receiver)));
    return granted.id;
  }
};

// A key-value continuation closes the lease manager while a receiver, which
// Close waits for, reads a key.
TEST_F(EtcdCrossWaitTest, LeaseCloseFromAKeyValueContinuationEndsWhileAReceiverReadsAKey) {
  const std::string key = Key("k");
  testing::BusyCores load;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<Client> client = NewClient();
    ASSERT_NE(client, nullptr);
    auto receiver_in = std::make_shared<Latch>(1);
    auto close_started = std::make_shared<Latch>(1);
    auto read = std::make_shared<Latch>(1);
    auto closed = std::make_shared<Latch>(1);
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Client> weak = client;
    KeptLease(*client, [weak, key, once, receiver_in, close_started, read](
                           const LeaseKeepAliveResult&) {
      if (once->exchange(true)) return;
      receiver_in->CountDown();
      close_started->Wait();
      if (auto client = weak.lock()) client->kv->Get(B(key), {}).Get();
      read->CountDown();
    });
    client->kv->Get(B(key), {}).Then(
        [weak, receiver_in, close_started, closed](future::Future<RangeResult>) {
          receiver_in->Wait();
          close_started->CountDown();
          if (auto client = weak.lock()) client->lease->Close();
          closed->CountDown();
        });
    EndsOrDie(*closed, "lease Close from a key-value continuation");
    EndsOrDie(*read, "a receiver's key read beside Close");
  }
}

// A key-value continuation starts a watch while a watch callback, whose
// thread ends the watch's write, reads a key.
TEST_F(EtcdCrossWaitTest, WatchFromAKeyValueContinuationEndsWhileAWatchCallbackReadsAKey) {
  const std::string watched = Key("watched");
  testing::BusyCores load;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<Client> client = NewClient();
    ASSERT_NE(client, nullptr);
    auto callback_in = std::make_shared<Latch>(1);
    auto watch_started = std::make_shared<Latch>(1);
    auto read = std::make_shared<Latch>(1);
    auto watched_again = std::make_shared<Latch>(1);
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto second_id = std::make_shared<std::atomic<int64_t>>(0);
    std::weak_ptr<Client> weak = client;
    ASSERT_GT(WatchFromNow(*client, watched,
                           [weak, watched, once, callback_in, watch_started,
                            read](WatchResult result) {
                             if (result.events.empty() || once->exchange(true)) return;
                             callback_in->CountDown();
                             watch_started->Wait();
                             if (auto client = weak.lock()) client->kv->Get(B(watched), {}).Get();
                             read->CountDown();
                           }),
              0);
    ASSERT_FALSE(client->kv->Put(B(watched), B("v" + std::to_string(round)), {}).Get().error);
    client->kv->Get(B(watched), {}).Then(
        [weak, watched, callback_in, watch_started, watched_again,
         second_id](future::Future<RangeResult>) {
          callback_in->Wait();
          watch_started->CountDown();
          if (auto client = weak.lock()) {
            second_id->store(client->watcher->Watch(B(watched + "/2"), [](WatchResult) {}, {}));
          }
          watched_again->CountDown();
        });
    EndsOrDie(*watched_again, "Watch from a key-value continuation");
    EndsOrDie(*read, "a watch callback's key read beside Watch");
    EXPECT_GT(second_id->load(), 0) << "the second watch was not made";
  }
}

// A watch callback closes the lease manager (waiting for its receivers) while
// a receiver starts a watch (waiting for the watch callbacks' thread): a wait
// that would close the circle is refused at once, and both end.
TEST_F(EtcdCrossWaitTest, AWatchCallbackAndAReceiverThatWaitForEachOtherEnd) {
  const std::string watched = Key("watched");
  testing::BusyCores load;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<Client> client = NewClient();
    ASSERT_NE(client, nullptr);
    auto callback_in = std::make_shared<Latch>(1);
    auto receiver_in = std::make_shared<Latch>(1);
    auto callback_done = std::make_shared<Latch>(1);
    auto receiver_done = std::make_shared<Latch>(1);
    auto callback_once = std::make_shared<std::atomic<bool>>(false);
    auto receiver_once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Client> weak = client;
    ASSERT_GT(WatchFromNow(*client, watched,
                           [weak, callback_once, callback_in, receiver_in,
                            callback_done](WatchResult result) {
                             if (result.events.empty() || callback_once->exchange(true)) return;
                             callback_in->CountDown();
                             receiver_in->Wait();
                             if (auto client = weak.lock()) client->lease->Close();
                             callback_done->CountDown();
                           }),
              0);
    KeptLease(*client, [weak, watched, receiver_once, callback_in, receiver_in,
                        receiver_done](const LeaseKeepAliveResult&) {
      if (receiver_once->exchange(true)) return;
      receiver_in->CountDown();
      callback_in->Wait();
      if (auto client = weak.lock()) client->watcher->Watch(B(watched + "/2"), [](WatchResult) {}, {});
      receiver_done->CountDown();
    });
    ASSERT_FALSE(client->kv->Put(B(watched), B("v" + std::to_string(round)), {}).Get().error);
    EndsOrDie(*callback_done, "lease Close from a watch callback beside a receiver's Watch");
    EndsOrDie(*receiver_done, "Watch from a receiver beside a watch callback's Close");
  }
}

// Continuations that wait for other results of the object whose future they
// continue: the lease manager's and the lock's (the key-value window's: the
// key-value tests). None runs where the result it waits for is handled.
TEST_F(EtcdCrossWaitTest, ContinuationsWaitForTheirOwnObjectsResults) {
  std::shared_ptr<Client> client = NewClient();
  ASSERT_NE(client, nullptr);
  std::weak_ptr<Client> weak = client;
  testing::BusyCores load;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto granted = std::make_shared<Latch>(1);
    auto grant_ok = std::make_shared<std::atomic<bool>>(false);
    client->lease->Grant(30).Then([weak, granted, grant_ok](future::Future<LeaseGrantResult>) {
      if (auto client = weak.lock()) grant_ok->store(!client->lease->Grant(30).Get().error);
      granted->CountDown();
    });
    EndsOrDie(*granted, "a lease continuation waiting for a grant");
    EXPECT_TRUE(grant_ok->load());

    auto unlocked = std::make_shared<Latch>(1);
    auto unlock_ok = std::make_shared<std::atomic<bool>>(false);
    client->lock->AcquireLock(B(Key("lock")), 30, {})
        .Then([weak, unlocked, unlock_ok](future::Future<LockResult> locked) {
          const LockResult held = locked.Get();
          if (auto client = weak.lock(); client != nullptr && !held.error) {
            unlock_ok->store(!client->lock->Unlock(held.key).Get().error);
          }
          unlocked->CountDown();
        });
    EndsOrDie(*unlocked, "a lock continuation waiting for an unlock");
    EXPECT_TRUE(unlock_ok->load());
  }
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator
