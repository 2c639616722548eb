// Synchronous callers of one etcd key-value object that start together after
// the object sat idle, round after round, against a real etcd: every caller
// returns soon after etcd answered (no wait hangs on a later, unrelated
// call), transaction commits and Then chains included, also beside a CPU
// load; and no continuation runs on a thread that waits for another result.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "common/coordinator/kv_results.h"
#include "common/coordinator/op/op.h"
#include "common/coordinator/txn.h"
#include "support/busy_cores.h"
#include "support/etcd_test_client.h"
#include "support/idle_rounds.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using testing::BusyCores;
using testing::IdleRounds;

constexpr int kRounds = 200;
constexpr auto kIdle = std::chrono::milliseconds(40);
// Far above an answer's time on an idle machine; a round that takes longer
// is reported, and counts as stalled only when it does not end by itself
// (IdleRounds).
constexpr auto kBound = std::chrono::seconds(2);

// An answer, or a connection that a loaded machine lost (gRPC gives it up
// when a keep-alive ping goes unanswered for a second): what these tests
// check is that every caller returns, not what etcd said.
bool Answered(const Error& error) {
  return error.Ok() || error.Code() == grpc::StatusCode::UNAVAILABLE;
}

// Each suite is a process of its own, with its own etcd, so that the shapes
// run side by side.
class EtcdKvWaitersTest : public testing::EtcdSuite {
 protected:
  void SetUp() override {
    EtcdSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    DropClient();
    // The client a user makes: through the builder.
    client_ = testing::BuiltEtcdClient(etcd().endpoint());
    ASSERT_NE(client_, nullptr);
    const PutResult put = kv().Put(Key("k"), "v", {}).Get();
    ASSERT_TRUE(put.error.Ok()) << put.error;
  }
  void TearDown() override {
    client_.reset();
    EtcdSuite::TearDown();
  }

  KV& kv() { return *client_->kv; }

  // Runs kRounds rounds of `callers` callers of `op`; none may stall.
  void ExpectNoStall(int callers, const IdleRounds::Op& op) {
    IdleRounds rounds(callers, kIdle, kBound);
    const IdleRounds::Outcome outcome =
        rounds.Run(kRounds, op, [this] { kv().Get(Key("unstick"), {}); });
    EXPECT_EQ(outcome.stalled, 0) << "rounds in which a caller waited for an answer that had come";
    RecordProperty("slow_rounds", outcome.slow);
    std::printf("%d of %d rounds took longer than %lld s\n", outcome.slow, kRounds,
                static_cast<long long>(kBound.count()));
  }

  void ExpectGetsReturn(int callers) {
    ExpectNoStall(callers, [this](int, int) {
      const RangeResult got = kv().Get(Key("k"), {}).Get();
      EXPECT_TRUE(Answered(got.error)) << got.error;
    });
  }

 private:
  std::shared_ptr<Client> client_;
};

class EtcdKvTwoWaitersTest : public EtcdKvWaitersTest {};
class EtcdKvFourWaitersTest : public EtcdKvWaitersTest {};
class EtcdKvSixteenWaitersTest : public EtcdKvWaitersTest {};
class EtcdKvWaitersBesideLoadTest : public EtcdKvWaitersTest {};
class EtcdKvCommittersTest : public EtcdKvWaitersTest {};
class EtcdKvThenChainsTest : public EtcdKvWaitersTest {};

TEST_F(EtcdKvTwoWaitersTest, EveryGetReturns) { ExpectGetsReturn(2); }
TEST_F(EtcdKvFourWaitersTest, EveryGetReturns) { ExpectGetsReturn(4); }
TEST_F(EtcdKvSixteenWaitersTest, EveryGetReturns) { ExpectGetsReturn(16); }

TEST_F(EtcdKvWaitersBesideLoadTest, EveryGetAndPutReturns) {
  const BusyCores load;
  ExpectNoStall(4, [this](int caller, int) {
    if (caller % 2 == 0) {
      const RangeResult got = kv().Get(Key("k"), {}).Get();
      EXPECT_TRUE(Answered(got.error)) << got.error;
    } else {
      const PutResult put = kv().Put(Key("p") + std::to_string(caller), "v", {}).Get();
      EXPECT_TRUE(Answered(put.error)) << put.error;
    }
  });
}

TEST_F(EtcdKvCommittersTest, EveryCommitReturns) {
  ExpectNoStall(4, [this](int caller, int round) {
    std::unique_ptr<Txn> txn = kv().BeginTxn();
    txn->FillThenOps({Op::OpPut(Key("t") + std::to_string(caller), std::to_string(round))});
    const TxnResult committed = txn->Commit().Get();
    EXPECT_TRUE(Answered(committed.error)) << committed.error;
  });
}

// Each caller, holding a lock of its own, chains two reads with Then and
// waits in Get for a third read: every chain ends, and no continuation runs
// on a caller's thread (where it would see that thread's locks and
// thread-local state). Continuations that Then runs at once (the result was
// in) run on the attaching caller by definition and are not counted.
TEST_F(EtcdKvThenChainsTest, ChainsEndAndTheirContinuationsRunOnTheClientsThreads) {
  constexpr int kCallers = 4;
  static thread_local bool attaching = false;
  std::mutex seen_mu;
  std::set<std::thread::id> callers;
  std::set<std::thread::id> continuations;
  std::atomic<int> ran_at_once{0};
  auto record = [&] {
    if (attaching) {
      ran_at_once.fetch_add(1);
      return;
    }
    std::lock_guard<std::mutex> lock(seen_mu);
    continuations.insert(std::this_thread::get_id());
  };
  std::vector<std::mutex> own(kCallers);
  ExpectNoStall(kCallers, [&](int caller, int) {
    {
      std::lock_guard<std::mutex> lock(seen_mu);
      callers.insert(std::this_thread::get_id());
    }
    auto chain_done = std::make_shared<std::promise<void>>();
    std::future<void> chain_ended = chain_done->get_future();
    std::lock_guard<std::mutex> hold(own[caller]);
    future::Future<RangeResult> first = kv().Get(Key("k"), {});
    attaching = true;
    first.Then([this, &record, chain_done](future::Future<RangeResult> read) {
      record();
      EXPECT_TRUE(Answered(read.Get().error));
      future::Future<RangeResult> second = kv().Get(Key("k"), {});
      second.Then([&record, chain_done](future::Future<RangeResult> again) {
        record();
        EXPECT_TRUE(Answered(again.Get().error));
        chain_done->set_value();
      });
    });
    attaching = false;
    const RangeResult waited = kv().Get(Key("k"), {}).Get();
    EXPECT_TRUE(Answered(waited.error)) << waited.error;
    chain_ended.wait();
  });
  std::lock_guard<std::mutex> lock(seen_mu);
  for (const std::thread::id& id : continuations) {
    EXPECT_EQ(callers.count(id), 0u) << "a continuation ran on a caller's thread";
  }
  EXPECT_FALSE(continuations.empty());
  EXPECT_LT(ran_at_once.load(), kRounds * kCallers) << "no chain was attached before its result";
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
