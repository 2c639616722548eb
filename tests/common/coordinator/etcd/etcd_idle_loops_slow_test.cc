// The lease keep-alive and the watch of an etcd client, used by callers that
// start together after the client sat idle, round after round, beside a CPU
// load, against a real etcd: every keep-alive answer and every watch event
// reaches its receiver soon after etcd sent it (no wait hangs on a later,
// unrelated call).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/coordinator/kv_results.h"
#include "common/coordinator/lease_results.h"
#include "common/coordinator/op/op.h"
#include "common/coordinator/watch_results.h"
#include "support/busy_cores.h"
#include "support/etcd_test_client.h"
#include "support/idle_rounds.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using testing::BusyCores;
using testing::IdleRounds;

constexpr int kRounds = 200;
// The keep-alive engine sends on its own schedule (a pass every 500 ms), so
// its rounds last a quarter second on average.
constexpr int kKeepAliveRounds = 50;
constexpr int kCallers = 4;
constexpr auto kIdle = std::chrono::milliseconds(40);
constexpr auto kBound = std::chrono::seconds(2);

// Fulfils a promise with the first value it is given; ignores the rest.
template <typename T>
class First {
 public:
  void Give(const T& value) {
    if (!given_.exchange(true)) promise_.set_value(value);
  }
  std::future<T> Taken() { return promise_.get_future(); }

 private:
  std::atomic<bool> given_{false};
  std::promise<T> promise_;
};

class EtcdIdleLoopsTest : public testing::EtcdSuite {
 protected:
  void SetUp() override {
    EtcdSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    DropClient();
    client_ = testing::BuiltEtcdClient(etcd().endpoint());
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    client_.reset();
    EtcdSuite::TearDown();
  }

  Client& client() { return *client_; }

  void ExpectNoStall(int count, const IdleRounds::Op& op, const std::function<void()>& unstick) {
    const BusyCores load;
    IdleRounds rounds(kCallers, kIdle, kBound);
    const IdleRounds::Outcome outcome = rounds.Run(count, op, unstick);
    EXPECT_EQ(outcome.stalled, 0) << "rounds in which a receiver waited for an answer that had come";
    RecordProperty("slow_rounds", outcome.slow);
    std::printf("%d of %d rounds took longer than %lld s\n", outcome.slow, count,
                static_cast<long long>(kBound.count()));
  }

 private:
  std::shared_ptr<Client> client_;
};

class EtcdIdleKeepAliveTest : public EtcdIdleLoopsTest {};
class EtcdIdleWatchTest : public EtcdIdleLoopsTest {};

// Each caller grants a lease, keeps it alive until etcd's first answer has
// reached its receiver, and revokes it.
TEST_F(EtcdIdleKeepAliveTest, EveryFirstAnswerReachesItsReceiver) {
  ExpectNoStall(
      kKeepAliveRounds, [this](int, int) {
        const LeaseGrantResult granted = client().lease->Grant(30).Get();
        ASSERT_TRUE(granted.error.Ok()) << granted.error;
        auto first = std::make_shared<First<LeaseKeepAliveResult>>();
        std::future<LeaseKeepAliveResult> answered = first->Taken();
        ASSERT_TRUE(client()
                        .lease->KeepAlive(granted.id,
                                          [first](const LeaseKeepAliveResult& result) {
                                            first->Give(result);
                                          })
                        .Ok());
        const LeaseKeepAliveResult answer = answered.get();
        EXPECT_TRUE(answer.error.Ok()) << answer.error;
        EXPECT_EQ(answer.id, granted.id);
        EXPECT_TRUE(client().lease->Revoke(granted.id).Get().error.Ok());
      },
      [this] { client().lease->Leases(); });
}

// Each caller writes a key of its own, watches it from that write's
// revision on, waits for the event, and ends the watch.
TEST_F(EtcdIdleWatchTest, EveryEventReachesItsCallback) {
  ExpectNoStall(
      kRounds, [this](int caller, int round) {
        const std::string key = Key("w") + std::to_string(caller);
        const std::string value = std::to_string(round);
        const PutResult put = client().kv->Put(key, value, {}).Get();
        ASSERT_TRUE(put.error.Ok()) << put.error;
        auto first = std::make_shared<First<std::string>>();
        std::future<std::string> seen = first->Taken();
        const int64_t id = client().watcher->Watch(
            key,
            [first](WatchResult result) {
              for (const auto& event : result.events) first->Give(event.kv.value.string());
            },
            {OpOption::WithRev(put.revision)});
        ASSERT_GT(id, 0);
        EXPECT_EQ(seen.get(), value);
        EXPECT_TRUE(client().watcher->Close(id).Ok());
      },
      [this] { client().kv->Get(Key("unstick"), {}); });
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
