// Two candidates of one election, each with a client of its own (two
// gateways), while etcd is frozen (SIGSTOP) and thawed around their grants.
//
// A candidate grants a lease, keeps it alive and campaigns under it. It counts
// itself leader from the moment it learns that its campaign won, unless its
// lease was reported lost before, until it gives the leadership up or learns
// that its lease is lost; then it revokes the lease and starts again. No two
// candidates may count themselves leader at the same moment: a lease must be
// reported lost before etcd can drop it, also when etcd froze before the
// lease's first keep-alive answer.
//
// Each seed is a suite of its own, so ctest runs them side by side, each with
// its own etcd.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "support/etcd_server_process.h"
#include "support/etcd_test_client.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common::coordinator {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int64_t kTtl = 5;
constexpr int kFreezes = 3;

// Who counted themselves leader when: one interval per leadership.
class Leaderships {
 public:
  void Add(int candidate, Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex_);
    intervals_.push_back({candidate, from, to});
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return intervals_.size();
  }
  // The overlapping pairs, for the failure message; empty when none.
  std::string Overlaps() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream text;
    const Clock::time_point origin =
        intervals_.empty() ? Clock::time_point() : intervals_.front().from;
    auto ms = [origin](Clock::time_point t) {
      return std::chrono::duration_cast<milliseconds>(t - origin).count();
    };
    for (size_t i = 0; i < intervals_.size(); ++i) {
      for (size_t j = i + 1; j < intervals_.size(); ++j) {
        const Interval& a = intervals_[i];
        const Interval& b = intervals_[j];
        if (a.candidate == b.candidate) continue;
        if (std::max(a.from, b.from) < std::min(a.to, b.to)) {
          text << "\n  candidate " << a.candidate << " [" << ms(a.from) << ", " << ms(a.to)
               << ") ms and candidate " << b.candidate << " [" << ms(b.from) << ", " << ms(b.to)
               << ") ms";
        }
      }
    }
    return text.str();
  }

 private:
  struct Interval {
    int candidate;
    Clock::time_point from, to;
  };
  std::mutex mutex_;
  std::vector<Interval> intervals_;
};

// Tells the freezer that a grant was answered.
class GrantSignal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++grants_;
    cond_.notify_all();
  }
  // Waits up to `timeout` for a grant answered after the call began.
  void WaitNext(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t seen = grants_;
    cond_.wait_for(lock, timeout, [&] { return grants_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  uint64_t grants_ = 0;
};

// What one round of a candidate learns, from the lease's and the election's
// threads.
struct Round {
  std::mutex mutex;
  std::condition_variable cond;
  bool won = false;
  Clock::time_point won_at;
  bool lost = false;
  Clock::time_point lost_at;
};

class Candidate {
 public:
  Candidate(int index, std::shared_ptr<Client> client, std::string name, Leaderships* leaderships,
            GrantSignal* grants, unsigned seed)
      : index_(index),
        client_(std::move(client)),
        name_(std::move(name)),
        leaderships_(leaderships),
        grants_(grants),
        rng_(seed) {}

  void Run(const std::atomic<bool>& stop) {
    while (!stop.load()) RunRound(stop);
  }

 private:
  void RunRound(const std::atomic<bool>& stop) {
    const LeaseGrantResult granted = client_->Grant(kTtl).Get();
    if (granted.error) {
      std::this_thread::sleep_for(milliseconds(100));
      return;
    }
    grants_->Notify();
    auto round = std::make_shared<Round>();
    const Error kept = client_->KeepAlive(granted.id, [round](const LeaseKeepAliveResult& result) {
      if (!result.error) return;
      std::lock_guard<std::mutex> lock(round->mutex);
      if (round->lost) return;
      round->lost = true;
      round->lost_at = Clock::now();
      round->cond.notify_all();
    });
    if (kept) return;
    std::shared_ptr<Election> election = client_->NewElection(name_, granted.id);
    future::Future<CampaignResult> campaign =
        election->Campaign("candidate-" + std::to_string(index_));
    campaign.Then([round](future::Future<CampaignResult>) {
      std::lock_guard<std::mutex> lock(round->mutex);
      round->won = true;
      round->won_at = Clock::now();
      round->cond.notify_all();
    });
    std::unique_lock<std::mutex> lock(round->mutex);
    while (!round->won && !round->lost && !stop.load()) {
      round->cond.wait_for(lock, milliseconds(100));
    }
    if (round->won && !(round->lost && round->lost_at <= round->won_at)) {
      lock.unlock();
      bool leads = false;
      try {
        leads = !campaign.Get().error;
      } catch (const std::exception&) {
      }
      lock.lock();
      if (leads) {
        // Holds the leadership a while, unless the lease is lost first.
        const auto hold = milliseconds(std::uniform_int_distribution<int>(300, 1500)(rng_));
        round->cond.wait_until(lock, round->won_at + hold, [&] { return round->lost; });
        const Clock::time_point end = round->lost ? round->lost_at : Clock::now();
        leaderships_->Add(index_, round->won_at, end);
      }
    }
    lock.unlock();
    // Gives up: the revoke ends the leadership in etcd (the leadership ended
    // here before it leaves); nothing waits for etcd, which may be frozen.
    client_->Revoke(granted.id);
    election.reset();
  }

  const int index_;
  const std::shared_ptr<Client> client_;
  const std::string name_;
  Leaderships* const leaderships_;
  GrantSignal* const grants_;
  std::mt19937 rng_;
};

class EtcdElectionChaos : public testing::EtcdServerSuite {
 protected:
  void RunChaos(unsigned seed) {
    testing::ScopedConfigFile config("");
    const std::string name = "elect/chaos/" + std::to_string(seed);
    Leaderships leaderships;
    GrantSignal grants;
    std::vector<std::unique_ptr<Candidate>> candidates;
    for (int i = 0; i < 2; ++i) {
      std::shared_ptr<Client> client = testing::BuiltEtcdClient(etcd().endpoint());
      ASSERT_NE(client, nullptr);
      candidates.push_back(std::make_unique<Candidate>(i, std::move(client), name, &leaderships,
                                                       &grants, seed * 7 + i));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& candidate : candidates) {
      threads.emplace_back([&stop, c = candidate.get()] { c->Run(stop); });
    }
    // Freezes etcd shortly after a grant was answered (often before the
    // lease's first keep-alive answer), for about the lease's TTL.
    std::mt19937 rng(seed);
    auto between = [&rng](int low, int high) {
      return milliseconds(std::uniform_int_distribution<int>(low, high)(rng));
    };
    for (int freeze = 0; freeze < kFreezes; ++freeze) {
      grants.WaitNext(milliseconds(3000));
      std::this_thread::sleep_for(between(0, 300));
      etcd().Pause();
      std::this_thread::sleep_for(between((kTtl - 1) * 1000, (kTtl + 2) * 1000));
      etcd().Resume();
      std::this_thread::sleep_for(between(1500, 3000));
    }
    // On a loaded machine the freezes may leave too few leaderships to tell:
    // the candidates go on, etcd untouched, until two were counted (bounded).
    const Clock::time_point calm_end = Clock::now() + std::chrono::seconds(30);
    while (leaderships.Count() < 2 && Clock::now() < calm_end) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    stop.store(true);
    for (auto& thread : threads) thread.join();
    candidates.clear();  // their clients end their keep-alives
    EXPECT_EQ(leaderships.Overlaps(), "") << "leaders at the same time";
    EXPECT_GE(leaderships.Count(), 2u) << "too few leaderships to tell";
  }
};

class EtcdElectionChaosSeed1 : public EtcdElectionChaos {};
class EtcdElectionChaosSeed2 : public EtcdElectionChaos {};
class EtcdElectionChaosSeed3 : public EtcdElectionChaos {};

TEST_F(EtcdElectionChaosSeed1, NoTwoLeadersAtOnce) { RunChaos(1); }
TEST_F(EtcdElectionChaosSeed2, NoTwoLeadersAtOnce) { RunChaos(2); }
TEST_F(EtcdElectionChaosSeed3, NoTwoLeadersAtOnce) { RunChaos(3); }

}  // namespace
}  // namespace plimb::tesk::common::coordinator
