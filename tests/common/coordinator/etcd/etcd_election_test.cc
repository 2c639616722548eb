// EtcdElection against a real etcd: campaigns won and waited for, resign and
// failover when the leader's lease is revoked, proclamations, leader queries,
// leader observation through leader changes and an etcd restart, and the ends
// of a campaign that can never be won or whose election is destroyed.
#include "common/coordinator/etcd/etcd_election.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/op/op_option.h"
#include "support/busy_cores.h"
#include "support/etcd_server_process.h"
#include "support/etcd_test_client.h"
#include "support/latch.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using testing::EtcdServerProcess;
using testing::LogCapture;
using namespace std::chrono_literals;

// Leader values an observer was told of, for the test thread to wait on.
class Observed {
 public:
  ObserveCallback Callback() {
    return [this](LeaderResult result) {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(result.kv.value.string());
      changed_.notify_all();
    };
  }
  bool WaitFor(const std::string& value, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::find(values_.begin(), values_.end(), value) != values_.end();
    });
  }
  std::vector<std::string> Values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> values_;
};

// Whether a future has completed, without taking its result.
template <typename T>
std::shared_ptr<std::atomic<bool>> Completion(future::Future<T>& result) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The continuation only records the completion; the test takes the result.
  result.Then([done](future::Future<T>) { done->store(true); });
  return done;
}

class EtcdElectionTest : public testing::EtcdServerSuite {
 protected:
  void SetUp() override {
    EtcdServerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The channel the client makes: reconnects within 200 ms once etcd is back.
    channel_ = grpc::CreateCustomChannel(etcd().endpoint(), grpc::InsecureChannelCredentials(),
                                        MakeChannelArguments(""));
    token_ = std::make_shared<AuthToken>(channel_, AuthToken::Options());
  }

  // A new lease of `ttl` seconds, granted with etcdctl.
  int64_t GrantLease(int ttl = 60) {
    const auto out = etcd().Ctl({"lease", "grant", std::to_string(ttl)});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    const auto start = out.out.find("lease ") + 6;
    return static_cast<int64_t>(std::stoull(out.out.substr(start, out.out.find(' ', start) - start),
                                            nullptr, 16));
  }
  void RevokeLease(int64_t lease) {
    char hex[32];
    snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(lease));
    EXPECT_EQ(etcd().Ctl({"lease", "revoke", hex}).exit_code, 0);
  }

  std::shared_ptr<EtcdElection> NewElection(const std::string& name, int64_t lease) {
    return std::make_shared<EtcdElection>(v3electionpb::Election::NewStub(channel_), token_, name,
                                          lease);
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<AuthToken> token_;
};

// etcd frozen under a campaign: a suite of its own, so that ctest runs it
// beside the others.
class EtcdElectionFrozenTest : public EtcdElectionTest {};
// Continuations and receivers that call back into their election; and, in a
// suite of its own (it restarts etcd), a receiver's capture that does so as
// it is released.
class EtcdElectionCallbackTest : public EtcdElectionTest {};
class EtcdElectionCallbackRestartTest : public EtcdElectionTest {};

// Keeps `election` for ever: a test that found one of its threads hung
// leaves it, since its destructor would wait for that thread.
void Abandon(std::shared_ptr<EtcdElection> election) {
  new std::shared_ptr<EtcdElection>(std::move(election));
}

TEST_F(EtcdElectionTest, WinnerProclaimsAndTheNextCandidateWinsAfterResign) {
  auto a = NewElection("elect/one", GrantLease());
  auto b = NewElection("elect/one", GrantLease());

  const CampaignResult won = a->Campaign("value-a").Get();
  ASSERT_FALSE(won.error) << won.error;
  EXPECT_EQ(won.leader.name, "elect/one");
  EXPECT_FALSE(won.leader.key.empty());
  EXPECT_EQ(a->Leader("elect/one").Get().kv.value.string(), "value-a");

  const ProclaimResult proclaimed = a->Proclaim(won.leader, "value-a2").Get();
  EXPECT_FALSE(proclaimed.error) << proclaimed.error;
  EXPECT_EQ(b->Leader("elect/one").Get().kv.value.string(), "value-a2");

  auto waiting = b->Campaign("value-b");
  auto b_done = Completion(waiting);
  std::this_thread::sleep_for(1s);  // b keeps asking while a leads
  EXPECT_FALSE(b_done->load());

  EXPECT_FALSE(a->Resign(won.leader).Get().error);
  const CampaignResult b_won = waiting.Get();
  ASSERT_FALSE(b_won.error) << b_won.error;
  EXPECT_EQ(a->Leader("elect/one").Get().kv.value.string(), "value-b");

  // The resigned key leads no more: etcd's refusal, not retried.
  const ProclaimResult stale = a->Proclaim(won.leader, "again").Get();
  EXPECT_TRUE(stale.error);
}

TEST_F(EtcdElectionTest, CandidateTakesOverWhenTheLeadersLeaseIsRevoked) {
  const int64_t lease_a = GrantLease();
  auto a = NewElection("elect/failover", lease_a);
  auto b = NewElection("elect/failover", GrantLease());
  ASSERT_FALSE(a->Campaign("a").Get().error);
  auto waiting = b->Campaign("b");
  RevokeLease(lease_a);
  const CampaignResult b_won = waiting.Get();
  ASSERT_FALSE(b_won.error) << b_won.error;
  EXPECT_EQ(b->Leader("elect/failover").Get().kv.value.string(), "b");
}

TEST_F(EtcdElectionTest, LeaderOfAnElectionWithoutLeaderIsAnError) {
  auto a = NewElection("elect/none", GrantLease());
  LogCapture log;
  const LeaderResult got = a->Leader("elect/nobody-campaigned").Get();
  // etcd's own answer, not worth a retry: one call, no second attempt.
  EXPECT_EQ(got.error.Code(), grpc::StatusCode::UNKNOWN) << got.error;
  EXPECT_STREQ(got.error.Message(), "election: no leader");
  EXPECT_EQ(log.Count("grpc status, error code:2, msg:election: no leader"), 1u);
  EXPECT_EQ(log.Count("Leader retry."), 0u);
}

TEST_F(EtcdElectionTest, ObserversHearEveryLeaderChange) {
  auto watcher = NewElection("elect/observed", GrantLease());
  Observed first, second;
  EXPECT_FALSE(watcher->Observe("elect/observed", first.Callback()));
  // A second Observe of the name joins the same stream at once.
  EXPECT_FALSE(watcher->Observe("elect/observed", second.Callback()));

  const int64_t lease_a = GrantLease();
  auto a = NewElection("elect/observed", lease_a);
  auto b = NewElection("elect/observed", GrantLease());
  const CampaignResult won = a->Campaign("leader-a").Get();
  ASSERT_FALSE(won.error);
  ASSERT_TRUE(first.WaitFor("leader-a"));
  ASSERT_TRUE(second.WaitFor("leader-a"));
  ASSERT_FALSE(a->Proclaim(won.leader, "leader-a2").Get().error);
  ASSERT_TRUE(first.WaitFor("leader-a2"));

  auto waiting = b->Campaign("leader-b");
  RevokeLease(lease_a);
  ASSERT_FALSE(waiting.Get().error);
  ASSERT_TRUE(first.WaitFor("leader-b"));
  ASSERT_TRUE(second.WaitFor("leader-b"));
}

TEST_F(EtcdElectionTest, ObserveStreamIsReplacedAfterAnEtcdRestart) {
  auto watcher = NewElection("elect/restart", GrantLease());
  Observed observed;
  EXPECT_FALSE(watcher->Observe("elect/restart", observed.Callback()));
  etcd().Restart();
  auto a = NewElection("elect/restart", GrantLease());
  ASSERT_FALSE(a->Campaign("after-restart").Get().error);
  EXPECT_TRUE(observed.WaitFor("after-restart", 60s));
}

TEST_F(EtcdElectionTest, CampaignWithoutItsLeaseEndsWithEtcdsError) {
  auto a = NewElection("elect/nolease", 0x7fff0000abcdLL);
  const CampaignResult result = a->Campaign("never").Get();
  ASSERT_TRUE(result.error);
  EXPECT_STREQ(result.error.Message(), "etcdserver: requested lease not found");
}

TEST_F(EtcdElectionTest, DestroyingTheElectionBreaksAWaitingCampaign) {
  auto a = NewElection("elect/destroy", GrantLease());
  auto b = NewElection("elect/destroy", GrantLease());
  ASSERT_FALSE(a->Campaign("a").Get().error);
  auto waiting = b->Campaign("b");
  Observed observed;
  EXPECT_FALSE(b->Observe("elect/destroy", observed.Callback()));
  b.reset();
  try {
    waiting.Get();
    ADD_FAILURE() << "the campaign of a destroyed election completed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Broken promise");
  }
}

// With etcd frozen, destroying the client and an election whose campaign
// waits (and whose observe stream is open) returns, and the campaign ends:
// destroyed while an attempt is out, while it waits for its next attempt and
// while a later attempt is out.
TEST_F(EtcdElectionFrozenTest, DestroyingTheClientAndElectionWithEtcdFrozenEndsACampaign) {
  testing::ScopedConfigFile config("");
  const std::chrono::milliseconds attempt = std::chrono::seconds(kcampaign_timeout);
  for (const std::chrono::milliseconds frozen_for : {0ms, attempt + 200ms, attempt + 700ms}) {
    SCOPED_TRACE(frozen_for.count());
    std::shared_ptr<Client> client = testing::BuiltEtcdClient(etcd().endpoint());
    ASSERT_NE(client, nullptr);
    const std::string name = "elect/frozen/" + std::to_string(frozen_for.count());
    auto leader = NewElection(name, GrantLease());
    ASSERT_FALSE(leader->Campaign("a").Get().error);
    std::shared_ptr<Election> election = client->NewElection(name, GrantLease());
    auto waiting = election->Campaign("b");
    Observed observed;
    EXPECT_FALSE(election->Observe(name, observed.Callback()));
    ASSERT_TRUE(observed.WaitFor("a"));
    etcd().Pause();
    std::this_thread::sleep_for(frozen_for);
    auto destroyed = std::async(std::launch::async, [&] {
      client.reset();
      election.reset();
      leader.reset();
    });
    const bool returned = destroyed.wait_for(20s) == std::future_status::ready;
    etcd().Resume();  // lets a hung destructor finish, so that the test ends
    destroyed.get();
    EXPECT_TRUE(returned) << "the destructors waited on the frozen etcd";
    try {
      EXPECT_TRUE(waiting.Get().error.HasError());
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Broken promise");
    }
  }
}

TEST_F(EtcdElectionTest, ObserveRefusesAnEmptyReceiver) {
  auto a = NewElection("elect/refuse", GrantLease());
  const Error error = a->Observe("elect/refuse", ObserveCallback());
  EXPECT_EQ(error.Code(), -1);
  EXPECT_STREQ(error.Message(), "empty receiver");
}

// The client the builder makes for "etcd" carries a watcher and makes
// elections on its channel.
TEST_F(EtcdElectionTest, BuiltClientWatchesAndElects) {
  testing::ScopedConfigFile config("");
  std::shared_ptr<Client> client = testing::BuiltEtcdClient(etcd().endpoint());
  ASSERT_NE(client, nullptr);
  ASSERT_NE(client->watcher, nullptr);

  Observed observed;
  auto election = client->NewElection("elect/client", GrantLease());
  ASSERT_NE(election, nullptr);
  EXPECT_FALSE(election->Observe("elect/client", observed.Callback()));

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> keys;
  const int64_t id = client->watcher->Watch(
      Bytes("elect/client"),
      [&](WatchResult result) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& event : result.events) keys.push_back(event.kv.key.string());
        changed.notify_all();
      },
      {OpOption::WithPrefix()});
  ASSERT_GT(id, 0);

  ASSERT_FALSE(election->Campaign("client-leader").Get().error);
  EXPECT_TRUE(observed.WaitFor("client-leader"));
  std::unique_lock<std::mutex> lock(mutex);
  // The campaign's key lies under the election's name.
  EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return !keys.empty(); }));
  lock.unlock();
  EXPECT_FALSE(client->CloseWatch(id));
}

TEST(CampaignDeadlineTest, SaturatesAndSetsNoneForZeroOrBelow) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point now{std::chrono::seconds(1'700'000'000)};
  const Clock::time_point none = Clock::time_point::max();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The largest count of seconds that nanoseconds since the epoch still hold.
  const int64_t kLastSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(none - now).count();
  struct Case {
    int64_t seconds;
    Clock::time_point deadline;
  };
  for (const Case& c : {Case{3, now + std::chrono::seconds(3)},
                        Case{1, now + std::chrono::seconds(1)},
                        Case{kLastSeconds, now + std::chrono::seconds(kLastSeconds)},
                        Case{kLastSeconds + 1, none},
                        Case{kMax / 1'000'000'000, none},
                        Case{kMax / 1'000'000'000 + 1, none},
                        Case{kMax, none},
                        Case{0, none},
                        Case{-1, none},
                        Case{kMin, none}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(CampaignDeadline(now, c.seconds), c.deadline);
  }
}

// Whatever kcampaign_timeout holds, a campaign that can be won is won.
TEST_F(EtcdElectionCallbackTest, CampaignsAreWonWhateverTheAttemptDeadline) {
  for (const int64_t seconds :
       {std::numeric_limits<int64_t>::max(), int64_t{10'000'000'000}, int64_t{0}, int64_t{-5}}) {
    SCOPED_TRACE(seconds);
    kcampaign_timeout = seconds;
    auto election = NewElection("elect/deadline/" + std::to_string(seconds), GrantLease());
    auto won = std::make_shared<testing::Latch>(1);
    election->Campaign("v").Then([won](future::Future<CampaignResult> result) {
      try {
        if (!result.Get().error) won->CountDown();
      } catch (const std::runtime_error&) {  // broken by the election's end
      }
    });
    EXPECT_TRUE(won->Wait(30s)) << "the campaign was not won";
  }
  kcampaign_timeout = 3;
}

// Receivers of five names each wait for a leader query of their election,
// four at once (all the pool's workers): the answers need no free worker.
TEST_F(EtcdElectionCallbackTest, ReceiversThatWaitForTheirElectionsAnswersAllGetThem) {
  constexpr int kNames = 5;
  std::vector<std::shared_ptr<EtcdElection>> leaders;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "elect/receivers/" + std::to_string(i);
    leaders.push_back(NewElection(name, GrantLease()));
    ASSERT_FALSE(leaders.back()->Campaign("leader-" + std::to_string(i)).Get().error);
  }
  auto observer = NewElection("elect/receivers/observer", GrantLease());
  auto together = std::make_shared<testing::Latch>(4);
  auto answered = std::make_shared<testing::Latch>(kNames);
  std::weak_ptr<EtcdElection> weak = observer;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "elect/receivers/" + std::to_string(i);
    auto once = std::make_shared<std::once_flag>();
    ASSERT_FALSE(observer->Observe(name, [weak, name, once, together, answered](LeaderResult) {
      std::call_once(*once, [&] {
        together->CountDown();
        together->Wait(10s);  // bounded: a pool of fewer workers goes on
        bool told;
        {
          // Released before the test may drop its own reference.
          auto election = weak.lock();
          if (election == nullptr) return;
          told = election->Leader(name).Get().kv.value.string().rfind("leader-", 0) == 0;
        }
        if (told) answered->CountDown();
      });
    }));
  }
  if (!answered->Wait(60s)) {
    ADD_FAILURE() << answered->Remaining() << " receivers still wait for their answer";
    Abandon(std::move(observer));
  }
}

// Continuations of leader queries (they run on the election's pool, of four
// workers at most) that each ask for the leader again, attach a continuation
// of their own to that query and wait for it: more of them than the pool has
// workers, so every worker waits and the inner continuations queue behind
// them. Each waiting worker runs its own query's continuation; every query is
// answered, and the election is then destroyed without waiting for a worker.
TEST_F(EtcdElectionCallbackTest, ContinuationsWaitingForQueriesWithContinuationsOfTheirOwnEnd) {
  const std::string name = "elect/nested";
  auto leader = NewElection(name, GrantLease());
  ASSERT_FALSE(leader->Campaign("leader").Get().error);
  for (const int count : {2, 6, 12}) {
    SCOPED_TRACE(count);
    auto election = NewElection(name, GrantLease());
    std::weak_ptr<EtcdElection> weak = election;
    auto answered = std::make_shared<testing::Latch>(count);
    auto wrong = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < count; ++i) {
      election->Leader(name).Then([weak, name, answered, wrong](future::Future<LeaderResult>) {
        future::Future<LeaderResult> again;
        {
          auto election = weak.lock();
          if (election == nullptr) return;
          again = election->Leader(name);
        }
        again.Then([](future::Future<LeaderResult>) {});
        if (again.Get().kv.value.string() != "leader") wrong->fetch_add(1);
        answered->CountDown();
      });
    }
    if (!answered->Wait(60s)) {
      ADD_FAILURE() << answered->Remaining() << " continuations still wait for their answer";
      Abandon(std::move(election));
      return;
    }
    EXPECT_EQ(wrong->load(), 0);
    auto destroyed = std::make_shared<testing::Latch>(1);
    std::thread([election = std::move(election), destroyed]() mutable {
      election.reset();
      destroyed->CountDown();
    }).detach();
    ASSERT_TRUE(destroyed->Wait(60s)) << "the election's destruction waits";
  }
}

// Counts `latch` down when destroyed: the last copy of what holds it is gone.
struct Released {
  explicit Released(std::shared_ptr<testing::Latch> latch) : latch(std::move(latch)) {}
  ~Released() { latch->CountDown(); }
  std::shared_ptr<testing::Latch> latch;
};

// A capture that starts a call on its election when destroyed (every copy
// does); the last copy's release counts `released` down.
class LeaderQueryOnDestruction {
 public:
  LeaderQueryOnDestruction(std::weak_ptr<EtcdElection> election, std::string name,
                           std::shared_ptr<std::atomic<int>> calls,
                           std::shared_ptr<testing::Latch> released)
      : election_(std::move(election)),
        name_(std::move(name)),
        calls_(std::move(calls)),
        released_(std::make_shared<Released>(std::move(released))) {}
  LeaderQueryOnDestruction(const LeaderQueryOnDestruction&) = default;
  ~LeaderQueryOnDestruction() {
    if (auto election = election_.lock()) {
      election->Leader(name_);
      calls_->fetch_add(1);
    }
  }

 private:
  std::weak_ptr<EtcdElection> election_;
  std::string name_;
  std::shared_ptr<std::atomic<int>> calls_;
  std::shared_ptr<Released> released_;  // after the body above has run
};

// A won campaign's continuation resigns and waits for it, then asks who
// leads and waits; what it captures starts a leader query as it goes. Many
// rounds, beside a CPU load.
TEST_F(EtcdElectionCallbackTest, ACampaignsContinuationResignsAndWaitsForItsElection) {
  testing::BusyCores load;
  auto calls = std::make_shared<std::atomic<int>>(0);
  const int64_t lease = GrantLease();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "elect/continuation/" + std::to_string(round);
    auto election = NewElection(name, lease);
    auto done = std::make_shared<testing::Latch>(1);
    auto released = std::make_shared<testing::Latch>(1);
    auto resigned = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<EtcdElection> weak = election;
    election->Campaign("v").Then(
        [weak, name, done, resigned,
         guard = LeaderQueryOnDestruction(weak, name, calls, released)](
            future::Future<CampaignResult> result) {
          const CampaignResult won = result.Get();
          {
            auto self = weak.lock();
            if (!won.error && self != nullptr && !self->Resign(won.leader).Get().error) {
              // Nobody leads once it resigned: etcd's refusal.
              resigned->store(self->Leader(name).Get().error.HasError());
            }
          }
          done->CountDown();
        });
    // The election outlives the continuation and what it captures.
    if (!done->Wait(30s) || !released->Wait(30s)) {
      ADD_FAILURE() << "the continuation still waits for its election";
      Abandon(std::move(election));
      return;
    }
    EXPECT_TRUE(resigned->load());
  }
  EXPECT_GE(calls->load(), 20);
}

// A receiver captures an object that observes its name again when released
// (every copy does). Replacing the stream after an etcd restart releases
// copies of the receivers: that happens outside the election's lock, so the
// replacement runs and the receiver hears the next leader.
TEST_F(EtcdElectionCallbackRestartTest, AReceiversCaptureThatObservesWhenReleased) {
  auto observer = NewElection("elect/capture", GrantLease());
  std::weak_ptr<EtcdElection> weak = observer;
  struct ObservesOnDestruction {
    std::weak_ptr<EtcdElection> election;
    ObservesOnDestruction(const ObservesOnDestruction&) = default;
    ~ObservesOnDestruction() {
      if (auto self = election.lock()) self->Observe("elect/capture", [](LeaderResult) {});
    }
  };
  Observed observed;
  ObservesOnDestruction guard{weak};
  ObserveCallback heard = observed.Callback();
  ASSERT_FALSE(observer->Observe("elect/capture", [guard, heard](LeaderResult result) {
    heard(std::move(result));
  }));
  etcd().Restart();
  auto leader = NewElection("elect/capture", GrantLease());
  ASSERT_FALSE(leader->Campaign("after-restart").Get().error);
  if (!observed.WaitFor("after-restart", 60s)) {
    ADD_FAILURE() << "the observe stream was not replaced";
    Abandon(std::move(observer));
  }
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
