// EtcdLock against a real etcd: locks taken and released, contended by two
// clients and by `etcdctl lock`, and a held lock whose lease is lost.
#include "common/coordinator/etcd/etcd_lock.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/executor/executor_test_util.h"
#include "support/etcd_server_process.h"
#include "support/etcd_lock_client.h"
#include "support/log_capture.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using std::chrono::seconds;
using ::plimb::tesk::testing::EtcdServerProcess;
using ::plimb::tesk::testing::LockClient;
using ::plimb::tesk::testing::LogCapture;

// Collects the lost-lock reports of one acquire; the callback shares the
// collection, so it may outlive the Reports.
class Reports {
 public:
  Lock::AcquireLockErrorReport callback() {
    return [state = state_](const std::string& key, int code) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->reports.emplace_back(key, code);
      state->cond.notify_all();
    };
  }
  bool WaitCount(size_t n, seconds timeout = seconds(60)) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->cond.wait_for(lock, timeout, [&] { return state_->reports.size() >= n; });
  }
  std::vector<std::pair<std::string, int>> reports() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->reports;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<std::string, int>> reports;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Polls `done` until it holds; false after a minute.
template <typename Done>
bool WaitUntil(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Makes the file `path` on Now() and, at the latest, when destroyed.
class LetGo {
 public:
  explicit LetGo(std::string path) : path_(std::move(path)) {}
  ~LetGo() { Now(); }
  LetGo(const LetGo&) = delete;
  LetGo& operator=(const LetGo&) = delete;
  void Now() const { std::ofstream(path_).flush(); }

 private:
  const std::string path_;
};

Bytes B(const std::string& text) { return Bytes(text.data(), static_cast<int32_t>(text.size())); }

class EtcdLockTest : public ::plimb::tesk::testing::EtcdServerSuite {
 protected:
  void SetUp() override {
    EtcdServerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client_ = std::make_unique<LockClient>(etcd().endpoint());
    static bool warmed_up = false;
    if (!warmed_up) {
      WarmUp();
      warmed_up = true;
    }
  }

  // One lock taken and released, once per process, so that the tests' own
  // locks do not pay the process's one-time costs of a first call of each
  // kind (under ThreadSanitizer, symbolizing the suppressed report that each
  // kind raises once: seconds on a loaded machine, which a short TTL's first
  // keep-alive may not survive). Its TTL is long; its outcome does not matter.
  void WarmUp() {
    const LockResult held = client_->AcquireLock(B("lk-warm-up"), 60, nullptr).Get();
    if (!held.error) client_->Unlock(held.key).Get();
  }

  // The keys under `prefix` in etcd, as etcdctl sees them.
  static std::string KeysUnder(const std::string& prefix) {
    return etcd().Ctl({"get", "--prefix", "--keys-only", prefix}).out;
  }

  // The lease of a lock key "<name>/<lease in hex>".
  static int64_t LeaseOf(const std::string& lock_key) {
    return static_cast<int64_t>(std::stoull(lock_key.substr(lock_key.rfind('/') + 1), nullptr, 16));
  }

  std::unique_ptr<LockClient> client_;
};

// A lock that someone else holds: a suite of its own, so that ctest runs it
// beside the others.
class EtcdLockContentionTest : public EtcdLockTest {};

TEST_F(EtcdLockTest, AcquireReturnsEtcdsLockKeyAndUnlockReleasesIt) {
  LogCapture capture;
  LockResult held = client_->AcquireLock(B("lk-basic"), 10, nullptr).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  const std::string lock_key = held.key.string();
  EXPECT_EQ(lock_key.rfind("lk-basic/", 0), 0u) << lock_key;
  EXPECT_NE(KeysUnder("lk-basic/").find(lock_key), std::string::npos);
  const int64_t lease_id = LeaseOf(lock_key);
  EXPECT_GT(client_->TimeToLive(lease_id).Get().ttl, 0);

  UnlockResult unlocked = client_->Unlock(held.key).Get();
  EXPECT_TRUE(unlocked.error.Ok()) << unlocked.error;
  EXPECT_EQ(KeysUnder("lk-basic/"), "");
  EXPECT_EQ(client_->TimeToLive(lease_id).Get().ttl, -1);  // revoked

  // A second unlock finds nothing held here and still asks etcd.
  UnlockResult again = client_->Unlock(held.key).Get();
  EXPECT_TRUE(again.error.Ok()) << again.error;
  EXPECT_EQ(capture.Count("Unlock non existent lockKey:" + lock_key), 1u);
}

// The lock's delivery thread costs nothing until a continuation needs it,
// and the continuations run there.
TEST_F(EtcdLockTest, TheLocksDeliveryThreadStartsWithItsFirstContinuation) {
  const size_t before = common::testing::ThreadNamesStartingWith("etcd-lock-cb").size();
  LockClient fresh(etcd().endpoint());
  LockResult held = fresh.AcquireLock(B("lk-lazy"), 10, nullptr).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  EXPECT_EQ(common::testing::ThreadNamesStartingWith("etcd-lock-cb").size(), before);
  std::promise<std::string> ran_on;
  fresh.Unlock(held.key).Then([&ran_on](future::Future<UnlockResult>) {
    ran_on.set_value(common::testing::CurrentThreadName());
  });
  auto where = ran_on.get_future();
  ASSERT_EQ(where.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(where.get(), "etcd-lock-cb");
  EXPECT_EQ(common::testing::ThreadNamesStartingWith("etcd-lock-cb").size(), before + 1);
}

TEST_F(EtcdLockTest, KeyIsLockedUnderItsTextBeforeAZeroByte) {
  const std::string key("lk-zero\0tail", 12);
  LockResult held = client_->AcquireLock(B(key), 10, nullptr).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  EXPECT_EQ(held.key.string().rfind("lk-zero/", 0), 0u);
  EXPECT_TRUE(client_->Unlock(held.key).Get().error.Ok());
}

TEST_F(EtcdLockContentionTest, ContendedByTwoClientsTheSecondTimesOutThenGetsIt) {
  LockClient other(etcd().endpoint());
  LockResult held = client_->AcquireLock(B("lk-two"), 20, nullptr).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;

  LockResult refused = other.AcquireLock(B("lk-two"), 2, nullptr).Get();
  EXPECT_EQ(refused.error.Code(), 11906);
  EXPECT_STREQ(refused.error.Message(),
               "The lock was not obtained within the ttl time, please try again.");
  EXPECT_TRUE(refused.key.empty());

  // Waiting while the first holder releases.
  auto waiting = other.AcquireLock(B("lk-two"), 20, nullptr);
  ASSERT_TRUE(client_->Unlock(held.key).Get().error.Ok());
  LockResult taken = waiting.Get();
  ASSERT_TRUE(taken.error.Ok()) << taken.error;
  EXPECT_NE(taken.key.string(), held.key.string());
  EXPECT_TRUE(other.Unlock(taken.key).Get().error.Ok());
  // The timed-out acquire's lease was revoked: only the lock keys' leases ran.
  EXPECT_EQ(KeysUnder("lk-two/"), "");
}

TEST_F(EtcdLockContentionTest, ContendedByEtcdctlLock) {
  // etcdctl waits for our lock, then takes it once we release it.
  LockResult held = client_->AcquireLock(B("lk-ctl"), 20, nullptr).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  auto outside = std::async(std::launch::async, [] {
    return etcd().Ctl({"lock", "lk-ctl", "echo", "outside-got-it"});
  });
  EXPECT_EQ(outside.wait_for(seconds(2)), std::future_status::timeout);
  ASSERT_TRUE(client_->Unlock(held.key).Get().error.Ok());
  const auto ctl = outside.get();
  EXPECT_EQ(ctl.exit_code, 0) << ctl.err;
  EXPECT_NE(ctl.out.find("outside-got-it"), std::string::npos) << ctl.out;

  // etcdctl holds it until the test lets it go (a file appears; a holder
  // for a fixed time could come and go between two looks on a loaded
  // machine): our acquire, made while etcdctl holds, waits until then.
  const std::string go_file = etcd().dir() + "/lk-ctl-go";
  auto holder = std::async(std::launch::async, [go_file] {
    return etcd().Ctl({"lock", "lk-ctl", "--", "sh", "-c",
                       "while [ ! -e \"$0\" ]; do sleep 0.05; done", go_file});
  });
  const LetGo let_go(go_file);  // however the test ends, before `holder` waits
  ASSERT_TRUE(WaitUntil([&] {
    return !KeysUnder("lk-ctl/").empty() ||
           holder.wait_for(seconds(0)) == std::future_status::ready;
  }));
  ASSERT_EQ(holder.wait_for(seconds(0)), std::future_status::timeout)
      << "etcdctl ended: " << holder.get().err;
  auto taken = std::async(std::launch::async,
                          [this] { return client_->AcquireLock(B("lk-ctl"), 30, nullptr).Get(); });
  EXPECT_EQ(taken.wait_for(seconds(2)), std::future_status::timeout);
  let_go.Now();
  const auto held_by_ctl = holder.get();
  EXPECT_EQ(held_by_ctl.exit_code, 0) << held_by_ctl.err;
  const LockResult result = taken.get();
  ASSERT_TRUE(result.error.Ok()) << result.error;
  EXPECT_TRUE(client_->Unlock(result.key).Get().error.Ok());
}

TEST_F(EtcdLockTest, HeldLockWhoseLeaseIsLostIsReportedOnceAndForgotten) {
  LogCapture capture;
  Reports reports;
  LockResult held = client_->AcquireLock(B("lk-lost"), 10, reports.callback()).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  const std::string lock_key = held.key.string();
  char hex[32];
  snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(LeaseOf(lock_key)));
  ASSERT_EQ(etcd().Ctl({"lease", "revoke", hex}).exit_code, 0);

  ASSERT_TRUE(reports.WaitCount(1));
  EXPECT_EQ(reports.reports()[0], std::make_pair(lock_key, 11904));
  // Forgotten: unlocking takes the not-held path.
  EXPECT_TRUE(client_->Unlock(held.key).Get().error.Ok());
  EXPECT_EQ(capture.Count("Unlock non existent lockKey:" + lock_key), 1u);
  EXPECT_EQ(reports.reports().size(), 1u);
}

TEST_F(EtcdLockTest, HeldLockOutlivesAnEtcdRestartShorterThanItsTtl) {
  LogCapture capture;
  Reports reports;
  LockResult held = client_->AcquireLock(B("lk-restart"), 20, reports.callback()).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  etcd().Restart();
  // The lease's keep-alive goes on over a new stream.
  ASSERT_TRUE(capture.WaitFor(", retry keepalive.", seconds(30)));
  ASSERT_TRUE(WaitUntil([&] { return capture.Count(",create stream success.") >= 2; }));
  const size_t renewed = capture.Count(", keep alive is ok.");
  ASSERT_TRUE(WaitUntil([&] { return capture.Count(", keep alive is ok.") > renewed; }));
  EXPECT_TRUE(reports.reports().empty());
  // Still held here: unlocking revokes its lease.
  ASSERT_TRUE(client_->Unlock(held.key).Get().error.Ok());
  EXPECT_EQ(capture.Count("Unlock non existent lockKey:"), 0u);
  EXPECT_EQ(KeysUnder("lk-restart/"), "");
}

TEST_F(EtcdLockTest, LockUnrenewedForItsTtlIsReportedByTheTimeEtcdWouldDropIt) {
  Reports reports;
  LockResult held = client_->AcquireLock(B("lk-silent"), 4, reports.callback()).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  const auto paused_at = std::chrono::steady_clock::now();
  etcd().Pause();
  const bool reported = reports.WaitCount(1, seconds(30));
  const auto waited = std::chrono::steady_clock::now() - paused_at;
  etcd().Resume();
  ASSERT_TRUE(reported);
  EXPECT_EQ(reports.reports()[0], std::make_pair(held.key.string(), 11904));
  // Within the lock's TTL (and a pass of the engine), not a minute later.
  EXPECT_LT(waited, seconds(15));
}

TEST_F(EtcdLockTest, ReleasedOrClosedLocksAreNotReported) {
  Reports reports;
  LockResult held = client_->AcquireLock(B("lk-quiet"), 10, reports.callback()).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  ASSERT_TRUE(client_->Unlock(held.key).Get().error.Ok());  // 11905 to the receiver
  LockResult second = client_->AcquireLock(B("lk-quiet"), 10, reports.callback()).Get();
  ASSERT_TRUE(second.error.Ok()) << second.error;
  client_->CloseLease();  // 11903 to the receiver
  client_.reset();
  EXPECT_TRUE(reports.reports().empty());
}

TEST_F(EtcdLockTest, AcquireRefusesATtlBelowOneSecond) {
  for (int64_t ttl : {0, -5}) {
    LockResult refused = client_->AcquireLock(B("lk-ttl"), ttl, nullptr).Get();
    EXPECT_EQ(refused.error.Code(), -1);
    EXPECT_STREQ(refused.error.Message(), "lock ttl must be positive");
  }
}

TEST_F(EtcdLockTest, AcquireAfterTheLeasesCloseCarriesTheGrantsRefusal) {
  client_->CloseLease();
  LockResult refused = client_->AcquireLock(B("lk-closed"), 10, nullptr).Get();
  EXPECT_EQ(refused.error.Code(), 1);
  EXPECT_STREQ(refused.error.Message(), "Grant operation not permitted");
  EXPECT_TRUE(refused.key.empty());
}

TEST_F(EtcdLockTest, DestroyingTheClientWithAnAcquireWaitingEndsIt) {
  LockClient other(etcd().endpoint());
  LockResult held = other.AcquireLock(B("lk-gone"), 20, nullptr).Get();
  ASSERT_TRUE(held.error.Ok()) << held.error;
  auto waiting = client_->AcquireLock(B("lk-gone"), 20, nullptr);
  client_.reset();
  // Cancelled with the client: an error, or a broken promise, never a hang.
  try {
    EXPECT_TRUE(waiting.Get().error.HasError());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Broken promise");
  }
  EXPECT_TRUE(other.Unlock(held.key).Get().error.Ok());
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
