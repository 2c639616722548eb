// The lease manager's keep-alive receivers and the lock's lost-lock reports
// as users write them, against the scriptable fake etcd: a receiver that
// calls back into its manager and waits for the result, a capture whose
// destructor does, a report that takes the lock again, and an answer that
// names another lease. Each must end (or be told apart) on a loaded machine;
// a hang is found by a bounded wait, and the object is then left behind so
// that the test reports it instead of hanging.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/coordinator/etcd/etcd_lease.h"
#include "fakes/fake_etcd_server.h"
#include "kx_etcd/etcdserver/api/v3lock/v3lockpb/v3lock.pb.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.pb.h"
#include "support/busy_cores.h"
#include "support/etcd_lock_client.h"
#include "support/fake_etcd_replies.h"
#include "support/log_capture.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using std::chrono::seconds;
using testing::BusyCores;
using testing::FakeEtcdServer;
using testing::Granted;
using testing::Locked;
using testing::Renewed;
using testing::LockClient;
using testing::LogCapture;

constexpr char kGrant[] = "/etcdserverpb.Lease/LeaseGrant";
constexpr char kKeepAlive[] = "/etcdserverpb.Lease/LeaseKeepAlive";
constexpr char kLock[] = "/v3lockpb.Lock/Lock";

// Longer than anything here takes on a loaded machine (a keep-alive answer
// comes within a pass of 500 ms, every other answer at once): only a hang
// reaches it.
constexpr seconds kBound(30);
constexpr int kRounds = 5;

Bytes B(const std::string& text) { return Bytes(text.data(), static_cast<int32_t>(text.size())); }

std::unique_ptr<EtcdLease> NewLease(const FakeEtcdServer& server) {
  auto channel = grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials());
  return std::make_unique<EtcdLease>(etcdserverpb::Lease::NewStub(channel),
                                     std::make_shared<AuthToken>());
}

// A flag set once, waited for with a bound.
class Flag {
 public:
  void Set() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  bool WaitFor(seconds bound) { return future_.wait_for(bound) == std::future_status::ready; }

 private:
  std::once_flag once_;
  std::promise<void> promise_;
  std::future<void> future_ = promise_.get_future();
};

// Destroys `object` on a thread of its own; true when that ended within
// kBound. One that hangs is left behind with its thread.
template <typename T>
bool DestroyedWithinBound(std::unique_ptr<T> object) {
  auto done = std::make_shared<Flag>();
  std::thread([object = object.release(), done] {
    delete object;
    done->Set();
  }).detach();
  return done->WaitFor(kBound);
}

// Every result one receiver gets.
class Results {
 public:
  KeepAliveCallback callback() {
    return [state = state_](const LeaseKeepAliveResult& result) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->results.push_back(result);
      state->cond.notify_all();
    };
  }
  // Waits until `n` results, or one with an error, have come.
  void WaitCountOrError(size_t n) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cond.wait_for(lock, kBound, [&] {
      for (const auto& r : state_->results) {
        if (r.error) return true;
      }
      return state_->results.size() >= n;
    });
  }
  std::vector<LeaseKeepAliveResult> results() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->results;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<LeaseKeepAliveResult> results;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A keep-alive answer that names another lease neither renews, ends nor is
// reported as that lease: it is dropped with a record, and the lease goes on
// on a new stream.
TEST(EtcdLeaseForeignAnswerTest, AnAnswerNamingAnotherLeaseIsDropped) {
  struct Case {
    const char* name;
    FakeEtcdServer::Reply answer;
  };
  const Case cases[] = {{"another lease lost", Renewed(6, 0)},
                        {"another lease renewed", Renewed(6, 30)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEtcdServer server;
    server.Script(kKeepAlive, c.answer);
    server.SetDefault(kKeepAlive, Renewed(5, 30));
    LogCapture log;
    std::unique_ptr<EtcdLease> lease = NewLease(server);
    Results results;
    ASSERT_FALSE(lease->KeepAlive(5, results.callback()));
    results.WaitCountOrError(2);
    lease->Close();
    const std::vector<LeaseKeepAliveResult> got = results.results();
    ASSERT_GE(got.size(), 3u);  // two answers of its own, then the Close
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_EQ(got[i].id, 5);
      EXPECT_FALSE(got[i].error) << got[i].error;
    }
    EXPECT_EQ(got.back().id, 5);
    EXPECT_EQ(got.back().error.Code(), 11903) << got.back().error;
    EXPECT_EQ(log.Count(", answer names lease 6"), 1u);
  }
}

// A receiver calls an operation of its own manager and waits for its result,
// on its first answer; the call ends, and so does the manager afterwards.
TEST(EtcdLeaseReceiverTest, AReceiverMayCallItsManagerAndWait) {
  struct Case {
    const char* name;
    std::function<void(EtcdLease*)> call;
  };
  const Case cases[] = {
      {"revoke of its own lease", [](EtcdLease* lease) { lease->Revoke(5).Get(); }},
      {"time-to-live of another lease", [](EtcdLease* lease) { lease->TimeToLive(9).Get(); }},
      {"keep-alive of another lease",
       [](EtcdLease* lease) { lease->KeepAlive(9, [](const LeaseKeepAliveResult&) {}); }},
      {"close", [](EtcdLease* lease) { lease->Close(); }},
  };
  FakeEtcdServer server;
  server.SetDefault(kKeepAlive, Renewed(5, 30));
  BusyCores busy;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::unique_ptr<EtcdLease> lease = NewLease(server);
      auto called = std::make_shared<Flag>();
      EtcdLease* raw = lease.get();
      ASSERT_FALSE(lease->KeepAlive(5, [raw, called, call = c.call](const LeaseKeepAliveResult& r) {
        if (r.error) return;
        call(raw);
        called->Set();
      }));
      if (!called->WaitFor(kBound)) {
        (void)lease.release();  // stuck: left behind
        FAIL() << "the receiver's call never ended";
      }
      ASSERT_TRUE(DestroyedWithinBound(std::move(lease))) << "the manager never ended";
    }
  }
}

// What a receiver captures is released once the lease ends; its destructor
// may call the manager, and wait.
TEST(EtcdLeaseReceiverTest, ACapturesDestructorMayCallItsManager) {
  struct Case {
    const char* name;
    bool wait;  // for the result of the call it starts
  };
  FakeEtcdServer server;
  server.SetDefault(kKeepAlive, Renewed(5, 30));
  BusyCores busy;
  for (const Case& c : {Case{"starts a revoke", false}, Case{"waits for a time-to-live", true}}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::unique_ptr<EtcdLease> lease = NewLease(server);
      struct Guard {
        Guard(EtcdLease* l, bool w, std::shared_ptr<Flag> r)
            : lease(l), wait(w), released(std::move(r)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        EtcdLease* const lease;
        const bool wait;
        const std::shared_ptr<Flag> released;
        ~Guard() {
          if (wait) {
            lease->TimeToLive(9).Get();
          } else {
            lease->Revoke(9);
          }
          released->Set();
        }
      };
      auto released = std::make_shared<Flag>();
      auto answered = std::make_shared<Flag>();
      {
        auto guard = std::make_shared<Guard>(lease.get(), c.wait, released);
        ASSERT_FALSE(lease->KeepAlive(5, [guard, answered](const LeaseKeepAliveResult&) {
          answered->Set();
        }));
      }
      ASSERT_TRUE(answered->WaitFor(kBound));
      lease->Revoke(5);  // ends the keep-alive: the receiver goes
      if (!released->WaitFor(kBound)) {
        (void)lease.release();
        FAIL() << "the capture's destructor never ended";
      }
      ASSERT_TRUE(DestroyedWithinBound(std::move(lease))) << "the manager never ended";
    }
  }
}

// A held lock whose lease is lost is reported. The report may take the lock
// again and wait for it, or release the last reference to the client; and
// what it captures may wait for a call of the client when it is released.
TEST(EtcdLockReportTest, AReportMayCallOrReleaseTheClient) {
  enum class Mode { kAcquireAgain, kCaptureWaits, kReleaseClient };
  struct Case {
    const char* name;
    Mode mode;
  };
  const Case cases[] = {{"the report takes the lock again", Mode::kAcquireAgain},
                        {"the report's capture waits for a revoke", Mode::kCaptureWaits},
                        {"the report releases the client", Mode::kReleaseClient}};
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      FakeEtcdServer server;
      server.Script(kGrant, Granted(101, 30));
      server.SetDefault(kGrant, Granted(102, 30));
      server.Script(kLock, Locked("lock/k/101"));
      server.SetDefault(kLock, Locked("lock/k/102"));
      server.SetDefault(kKeepAlive, Renewed(101, 30));
      // The report reaches the client through this holder, which it may empty.
      auto holder = std::make_shared<std::unique_ptr<LockClient>>(
          std::make_unique<LockClient>(server.endpoint()));
      struct Guard {
        Guard(std::shared_ptr<std::unique_ptr<LockClient>> h, bool a, std::shared_ptr<Flag> r)
            : holder(std::move(h)), active(a), released(std::move(r)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        const std::shared_ptr<std::unique_ptr<LockClient>> holder;
        const bool active;
        const std::shared_ptr<Flag> released;
        ~Guard() {
          if (!active) return;
          (*holder)->Revoke(77).Get();
          released->Set();
        }
      };
      auto done = std::make_shared<Flag>();
      auto guard = std::make_shared<Guard>(holder, c.mode == Mode::kCaptureWaits, done);
      const Mode mode = c.mode;
      AcquireLockErrorReport report = [holder, guard, done, mode](const std::string&, int) {
        if (mode == Mode::kAcquireAgain) {
          // Its result does not matter here (a loaded machine may see the
          // grant's deadline pass): that the wait ends does.
          (*holder)->AcquireLock(B("lock/k"), 30, nullptr).Get();
          done->Set();
        } else if (mode == Mode::kReleaseClient) {
          holder->reset();
          done->Set();
        }
      };
      const LockResult held = (*holder)->AcquireLock(B("lock/k"), 30, report).Get();
      report = nullptr;  // the lock object holds the only copies now
      guard.reset();
      ASSERT_FALSE(held.error) << held.error;
      ASSERT_EQ(held.key.string(), "lock/k/101");
      // The load from here on, where the report and the releases wait: the
      // first grant on a new channel could outlast its deadline under it.
      BusyCores busy;
      server.SetDefault(kKeepAlive, Renewed(101, 0));  // the lease is lost
      if (!done->WaitFor(kBound)) {
        (void)holder->release();  // stuck: left behind
        FAIL() << "the report, or its capture's destructor, never ended";
      }
      if (c.mode != Mode::kReleaseClient) {
        ASSERT_TRUE(DestroyedWithinBound(std::move(*holder))) << "the client never ended";
      }
    }
  }
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
