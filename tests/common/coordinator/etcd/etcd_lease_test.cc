// EtcdLease against a real etcd: the unary operations, keep-alive renewals,
// the ends of a keep-alive (revoke here and from outside, expiry, Close) and a
// keep-alive that survives an etcd restart.
//
// Each suite runs in a process of its own with its own etcd (ctest runs the
// suites in parallel). Leases that must run out use etcd's shortest TTL, 2 s
// (a shorter one is granted as 2 s); the client renews about once a second
// whatever the TTL.
#include "common/coordinator/etcd/etcd_lease.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "support/etcd_server_process.h"
#include "support/log_capture.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using testing::EtcdServerProcess;
using testing::LogCapture;

// Collects the results one lease's receiver gets. The callback shares the
// collection, so it may outlive the Receiver (the manager ends keep-alives
// when it is destroyed after the test's locals).
class Receiver {
 public:
  KeepAliveCallback callback() {
    return [state = state_](const LeaseKeepAliveResult& result) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->results.push_back(result);
      state->arrivals.push_back(std::chrono::steady_clock::now());
      state->cond.notify_all();
    };
  }
  // Waits until `n` results have arrived; false on time-out.
  bool WaitCount(size_t n, seconds timeout = seconds(60)) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->cond.wait_for(lock, timeout, [&] { return state_->results.size() >= n; });
  }
  // Waits until `n` results or one with an error have arrived; false on
  // time-out.
  bool WaitCountOrEnd(size_t n, seconds timeout = seconds(60)) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->cond.wait_for(
        lock, timeout, [&] { return state_->results.size() >= n || FirstError() != nullptr; });
  }
  // When the first result with an error arrived, and the last good one before
  // it (empty when none came).
  struct End {
    Clock::time_point at;
    std::optional<Clock::time_point> last_good;
  };
  std::optional<End> EndTimes() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::optional<Clock::time_point> last_good;
    for (size_t i = 0; i < state_->results.size(); ++i) {
      if (state_->results[i].error) return End{state_->arrivals[i], last_good};
      last_good = state_->arrivals[i];
    }
    return std::nullopt;
  }
  // Waits until a result with an error has arrived and returns it.
  LeaseKeepAliveResult WaitEnd(seconds timeout = seconds(60)) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cond.wait_for(lock, timeout, [&] { return FirstError() != nullptr; });
    const LeaseKeepAliveResult* end = FirstError();
    return end != nullptr ? *end : LeaseKeepAliveResult();
  }
  std::vector<LeaseKeepAliveResult> results() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->results;
  }
  size_t errors() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    size_t n = 0;
    for (const auto& r : state_->results) n += r.error ? 1 : 0;
    return n;
  }
  // For failure messages: how many results came, the first error, and the
  // milliseconds between arrivals.
  std::string Summary() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::ostringstream text;
    text << state_->results.size() << " results";
    if (const LeaseKeepAliveResult* end = FirstError()) text << ", first error " << end->error;
    text << ", ms between them:";
    for (size_t i = 1; i < state_->arrivals.size(); ++i) {
      text << " " << std::chrono::duration_cast<std::chrono::milliseconds>(
                         state_->arrivals[i] - state_->arrivals[i - 1])
                         .count();
    }
    return text.str();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<LeaseKeepAliveResult> results;
    std::vector<std::chrono::steady_clock::time_point> arrivals;  // one per result
  };
  const LeaseKeepAliveResult* FirstError() const {
    for (const auto& r : state_->results) {
      if (r.error) return &r;
    }
    return nullptr;
  }
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// How late this machine is: a thread of its own asks etcd for a key every
// 100 ms over a connection of its own, and notes each probe's delay: how late
// it started after its pause, and its round trip. It tells whether answers
// could really have been late around a moment: a process or an etcd that
// the machine holds back shows in the probes of that time.
class DelayWitness {
 public:
  explicit DelayWitness(const std::string& endpoint)
      : stub_(etcdserverpb::KV::NewStub(
            grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()))),
        thread_([this] { Run(); }) {}
  ~DelayWitness() {
    stop_.store(true);
    thread_.join();
  }
  DelayWitness(const DelayWitness&) = delete;
  DelayWitness& operator=(const DelayWitness&) = delete;

  // The longest delay of a probe that overlapped [from, to]; a probe still
  // out counts up to `to`.
  milliseconds LongestDelay(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::duration longest{};
    for (const Probe& probe : probes_) {
      if (probe.end < from || probe.planned > to) continue;
      longest = std::max({longest, probe.start - probe.planned, probe.end - probe.start});
    }
    if (out_ && out_->planned <= to) {
      longest = std::max({longest, out_->start - out_->planned, to - out_->start});
    }
    return std::chrono::duration_cast<milliseconds>(longest);
  }

 private:
  struct Probe {
    Clock::time_point planned, start, end;
  };

  // The witness's thread: one probe at a time until stop_.
  void Run() {
    while (!stop_.load()) {
      const Clock::time_point planned = Clock::now() + milliseconds(100);
      std::this_thread::sleep_until(planned);
      Probe probe{planned, Clock::now(), {}};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        out_ = probe;
      }
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + seconds(30));
      etcdserverpb::RangeRequest request;
      request.set_key("lease-test/witness");
      etcdserverpb::RangeResponse response;
      stub_->Range(&context, request, &response);  // only its time matters
      probe.end = Clock::now();
      std::lock_guard<std::mutex> lock(mutex_);
      out_.reset();
      probes_.push_back(probe);
    }
  }

  const std::unique_ptr<etcdserverpb::KV::Stub> stub_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;            // guards probes_ and out_
  std::vector<Probe> probes_;   // every probe that ended
  std::optional<Probe> out_;    // the probe under way
  std::thread thread_;          // last: starts once the rest is built
};

class EtcdLeaseTest : public testing::EtcdServerSuite {
 protected:
  void SetUp() override {
    EtcdServerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    lease_ = NewLease();
    static bool warmed_up = false;
    if (!warmed_up) {
      WarmUp();
      warmed_up = !HasFatalFailure();
    }
  }

  // One lease kept alive once and revoked, once per process, so that the
  // tests' own leases do not pay the process's one-time costs of a first call
  // of each kind (under ThreadSanitizer, symbolizing the suppressed report of
  // gRPC's inline layer that each kind raises once: seconds on a loaded
  // machine, as long as a short TTL, all between etcd's grant and the reply).
  void WarmUp() {
    const int64_t id = GrantOk(30);
    Receiver receiver;
    ASSERT_TRUE(lease_->KeepAlive(id, receiver.callback()).Ok());
    ASSERT_TRUE(receiver.WaitCount(1));
    ASSERT_TRUE(lease_->Revoke(id).Get().error.Ok());
    ASSERT_EQ(receiver.WaitEnd().error.Code(), 11905);
  }

  static std::unique_ptr<EtcdLease> NewLease() {
    auto channel = grpc::CreateChannel(etcd().endpoint(), grpc::InsecureChannelCredentials());
    return std::make_unique<EtcdLease>(etcdserverpb::Lease::NewStub(channel),
                                       std::make_shared<AuthToken>());
  }

  int64_t GrantOk(int64_t ttl) {
    LeaseGrantResult granted = lease_->Grant(ttl).Get();
    EXPECT_TRUE(granted.error.Ok()) << granted.error;
    EXPECT_GT(granted.id, 0);
    return granted.id;
  }

  // The lease's remaining TTL as etcd reports it (-1 once it is gone).
  int64_t RemainingTtl(int64_t lease_id) {
    LeaseTimeToLiveResult ttl = lease_->TimeToLive(lease_id).Get();
    EXPECT_TRUE(ttl.error.Ok()) << ttl.error;
    return ttl.ttl;
  }

  static std::string Hex(int64_t id) {
    char text[32];
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(id));
    return text;
  }

  std::unique_ptr<EtcdLease> lease_;
};

// Suites of their own, so that ctest runs them in parallel:
// a keep-alive that must outlast real TTLs;
class EtcdLeaseRenewalTest : public EtcdLeaseTest {};
// a lease the client gives up past its deadline while etcd is frozen;
class EtcdLeaseExpiryTest : public EtcdLeaseTest {};
// a lease that etcd expires once the client no longer renews it (over 10 s:
// renewed past a TTL with room for late answers, then left to run out);
class EtcdLeaseAbandonedTest : public EtcdLeaseTest {};
// etcd killed: the lease is lost when etcd stays down past the deadline, kept
// when etcd is back in time.
class EtcdLeaseOutageTest : public EtcdLeaseTest {};
// etcd frozen right after a grant, before any keep-alive answer.
class EtcdLeaseFrozenGrantTest : public EtcdLeaseTest {};

TEST_F(EtcdLeaseTest, GrantTimeToLiveLeasesRevoke) {
  const int64_t id = GrantOk(30);
  LeaseTimeToLiveResult ttl = lease_->TimeToLive(id).Get();
  ASSERT_TRUE(ttl.error.Ok()) << ttl.error;
  EXPECT_EQ(ttl.id, id);
  EXPECT_EQ(ttl.granted_ttl, 30);
  EXPECT_GT(ttl.ttl, 0);
  EXPECT_TRUE(ttl.keys.empty());
  EXPECT_GT(ttl.revision, 0);

  LeaseLeasesResult leases = lease_->Leases().Get();
  ASSERT_TRUE(leases.error.Ok()) << leases.error;
  bool listed = false;
  for (const auto& status : leases.leases) listed |= status.id == id;
  EXPECT_TRUE(listed);

  LeaseRevokeResult revoked = lease_->Revoke(id).Get();
  EXPECT_TRUE(revoked.error.Ok()) << revoked.error;
  EXPECT_EQ(RemainingTtl(id), -1);
  // etcd's own error for a lease it does not know reaches the caller.
  LeaseRevokeResult again = lease_->Revoke(id).Get();
  EXPECT_EQ(again.error.Code(), 5) << again.error;  // NOT_FOUND
}

TEST_F(EtcdLeaseRenewalTest, KeepAliveRenewsPastSeveralTtlsAndEveryReceiverHearsEachAnswer) {
  // Renewed a second after each answer: etcd's shortest TTL would leave one
  // second for the renewal's round trip, which a loaded machine exceeded
  // (etcd had expired the lease: an answer of TTL 0). This one leaves three.
  constexpr int64_t kTtl = 4;
  // The library counts the lease lost 2 s (kTtl - 2) after an answer with
  // none after it, and sends the next request 1 to 1.5 s after the answer
  // (its engine passes every 500 ms): a renewal answered within half a
  // second is never lost. A loaded machine can hold an answer back longer,
  // and then the library rightly errs on the safe side. So a loss is excused
  // only when the witness saw this process or etcd held back for kExcuse
  // between the last answer and the loss; on a machine that delays nothing
  // it fails the test.
  constexpr milliseconds kExcuse{300};
  constexpr int kAttempts = 3;
  DelayWitness witness(etcd().endpoint());
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    LogCapture capture;
    const Clock::time_point granted_at = Clock::now();
    const int64_t id = GrantOk(kTtl);
    Receiver first, second;
    ASSERT_TRUE(lease_->KeepAlive(id, first.callback()).Ok());
    ASSERT_TRUE(lease_->KeepAlive(id, second.callback()).Ok());
    // On failure: the engine's records of a lost or retried keep-alive, with
    // their times.
    const auto engine_records = [&capture] {
      std::string text;
      for (const std::string& message : capture.Messages()) {
        if (message.find("expired") != std::string::npos ||
            message.find("retry") != std::string::npos ||
            message.find("too long") != std::string::npos) {
          text += "\n  " + message;
        }
      }
      return text;
    };
    // Thirteen answers at least a second apart: past three TTLs.
    const bool heard = first.WaitCountOrEnd(13) && second.WaitCountOrEnd(12);
    if (const std::optional<Receiver::End> end = first.EndTimes()) {
      const milliseconds delay = witness.LongestDelay(end->last_good.value_or(granted_at), end->at);
      ASSERT_GE(delay, kExcuse) << "a lease lost while nothing was held back longer than "
                                << delay.count() << " ms: " << first.Summary()
                                << engine_records();
      if (attempt == kAttempts) {
        GTEST_SKIP() << "the machine held answers back (by " << delay.count()
                     << " ms) in each of " << kAttempts << " attempts: " << first.Summary();
      }
      std::cerr << "attempt " << attempt << ": lease lost while the machine held answers back by "
                << delay.count() << " ms (" << first.Summary() << "); again\n";
      continue;
    }
    ASSERT_TRUE(heard) << first.Summary() << "; " << second.Summary() << engine_records();
    EXPECT_EQ(first.errors(), 0u) << first.Summary() << engine_records();
    EXPECT_EQ(second.errors(), 0u) << second.Summary() << engine_records();
    for (const auto& result : first.results()) {
      EXPECT_EQ(result.id, id);
      EXPECT_EQ(result.ttl, kTtl);
      EXPECT_GT(result.revision, 0);
    }
    EXPECT_GT(RemainingTtl(id), 0);
    // One record and one stream for both receivers.
    EXPECT_EQ(capture.Count(",create stream success."), 1u);
    return;
  }
}

TEST_F(EtcdLeaseTest, KeepAliveRefusesAnEmptyReceiver) {
  const Error error = lease_->KeepAlive(GrantOk(30), KeepAliveCallback());
  EXPECT_EQ(error.Code(), -1);
  EXPECT_STREQ(error.Message(), "empty receiver");
}

// The ways a kept-alive lease ends, each told once to its receivers.
TEST_F(EtcdLeaseTest, RevokeHereEndsTheKeepAliveWith11905) {
  const int64_t id = GrantOk(30);
  Receiver receiver;
  ASSERT_TRUE(lease_->KeepAlive(id, receiver.callback()).Ok());
  ASSERT_TRUE(receiver.WaitCount(1));
  ASSERT_TRUE(lease_->Revoke(id).Get().error.Ok());
  const LeaseKeepAliveResult end = receiver.WaitEnd();
  EXPECT_EQ(end.error.Code(), 11905);
  EXPECT_STREQ(end.error.Message(), "Lease close by user revoke.");
  EXPECT_EQ(end.id, id);
  EXPECT_EQ(end.ttl, 0);
  // A later KeepAlive of another lease still works: the engine goes on.
  Receiver other;
  ASSERT_TRUE(lease_->KeepAlive(GrantOk(30), other.callback()).Ok());
  EXPECT_TRUE(other.WaitCount(1));
  EXPECT_EQ(receiver.errors(), 1u);
}

TEST_F(EtcdLeaseTest, RevokeFromOutsideIsReportedAsExpiry) {
  const int64_t id = GrantOk(30);
  Receiver receiver;
  ASSERT_TRUE(lease_->KeepAlive(id, receiver.callback()).Ok());
  ASSERT_TRUE(receiver.WaitCount(1));
  const auto revoked = etcd().Ctl({"lease", "revoke", Hex(id)});
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  const LeaseKeepAliveResult end = receiver.WaitEnd();
  EXPECT_EQ(end.error.Code(), 11904);
  EXPECT_STREQ(end.error.Message(), "Lease close expired because the lease was not renewed.");
  EXPECT_EQ(end.id, id);
}

TEST_F(EtcdLeaseExpiryTest, LeaseIsLostWhenEtcdStopsAnsweringPastTheDeadline) {
  const int64_t id = GrantOk(4);
  Receiver receiver;
  ASSERT_TRUE(lease_->KeepAlive(id, receiver.callback()).Ok());
  ASSERT_TRUE(receiver.WaitCount(1));
  etcd().Pause();
  const LeaseKeepAliveResult end = receiver.WaitEnd(seconds(30));
  etcd().Resume();
  EXPECT_EQ(end.error.Code(), 11904) << end.error;
  EXPECT_EQ(end.id, id);
  // Told once; nothing after the end.
  const size_t count = receiver.results().size();
  Receiver probe;
  ASSERT_TRUE(lease_->KeepAlive(GrantOk(30), probe.callback()).Ok());
  ASSERT_TRUE(probe.WaitCount(2));
  EXPECT_EQ(receiver.results().size(), count);
  EXPECT_EQ(receiver.errors(), 1u);
}

// A lease that has had no keep-alive answer yet counts from its grant: etcd
// may drop it TTL seconds after the grant, so it is reported lost by grant +
// TTL - 2 s, whether its keep-alive starts at once or only after that.
TEST_F(EtcdLeaseFrozenGrantTest, LeaseIsLostByItsGrantsDeadlineWithoutAnyAnswer) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  constexpr int64_t kTtl = 5;
  // The expiry thread's pass (500 ms) and a loaded machine's delays.
  constexpr milliseconds kTolerance(1500);
  struct Case {
    const char* name;
    milliseconds keep_alive_after;  // after the grant's answer
  };
  for (const Case& c : {Case{"keep-alive at once", milliseconds(0)},
                        Case{"keep-alive after the grant's deadline", milliseconds(3500)}}) {
    SCOPED_TRACE(c.name);
    const int64_t id = GrantOk(kTtl);
    const auto answered = steady_clock::now();
    etcd().Pause();
    std::this_thread::sleep_for(c.keep_alive_after);
    Receiver receiver;
    const auto kept_at = steady_clock::now();
    ASSERT_TRUE(lease_->KeepAlive(id, receiver.callback()).Ok());
    const LeaseKeepAliveResult end = receiver.WaitEnd(seconds(30));
    const auto lost_at = steady_clock::now();
    etcd().Resume();
    EXPECT_EQ(end.error.Code(), 11904) << end.error;
    EXPECT_EQ(end.id, id);
    const auto due = std::max(answered + seconds(kTtl - 2), kept_at);
    EXPECT_LE(lost_at, due + kTolerance)
        << "lost " << std::chrono::duration_cast<milliseconds>(lost_at - answered).count()
        << " ms after the grant's answer";
  }
}

TEST_F(EtcdLeaseOutageTest, LeaseIsLostWhenEtcdStaysDownPastTheDeadline) {
  LogCapture capture;
  const int64_t id = GrantOk(4);
  Receiver receiver;
  ASSERT_TRUE(lease_->KeepAlive(id, receiver.callback()).Ok());
  ASSERT_TRUE(receiver.WaitCount(1));
  etcd().Kill();
  // New streams are tried while the deadline is ahead; then the loss, once.
  const LeaseKeepAliveResult end = receiver.WaitEnd(seconds(30));
  EXPECT_EQ(end.error.Code(), 11904) << end.error;
  EXPECT_EQ(end.id, id);
  EXPECT_GE(capture.Count(", retry keepalive."), 1u);
  EXPECT_EQ(receiver.errors(), 1u);
  etcd().Start();
}

TEST_F(EtcdLeaseOutageTest, KeepAliveOutlivesAnEtcdRestartShorterThanTheTtl) {
  LogCapture capture;
  const int64_t id = GrantOk(20);
  Receiver receiver;
  ASSERT_TRUE(lease_->KeepAlive(id, receiver.callback()).Ok());
  ASSERT_TRUE(receiver.WaitCount(1));
  etcd().Restart();
  // Answers resume on a new stream; the lease was never reported lost.
  ASSERT_TRUE(capture.WaitFor(", retry keepalive.", std::chrono::seconds(30)));
  const size_t before = receiver.results().size();
  ASSERT_TRUE(receiver.WaitCount(before + 3));
  EXPECT_EQ(receiver.errors(), 0u);
  EXPECT_GT(RemainingTtl(id), 0);
}

TEST_F(EtcdLeaseTest, CloseEndsEveryKeepAliveAndRefusesLaterOperations) {
  LogCapture capture;
  const int64_t a = GrantOk(30);
  const int64_t b = GrantOk(30);
  Receiver ra, rb;
  ASSERT_TRUE(lease_->KeepAlive(a, ra.callback()).Ok());
  ASSERT_TRUE(lease_->KeepAlive(b, rb.callback()).Ok());
  ASSERT_TRUE(ra.WaitCount(1));
  ASSERT_TRUE(rb.WaitCount(1));
  EXPECT_TRUE(lease_->Close().Ok());
  for (Receiver* r : {&ra, &rb}) {
    const LeaseKeepAliveResult end = r->WaitEnd();
    EXPECT_EQ(end.error.Code(), 11903);
    const std::string text = end.error.Message();
    EXPECT_TRUE(text == "Lease close by user." || text == "Inflight lease close by user.") << text;
    EXPECT_EQ(r->errors(), 1u);
  }

  EXPECT_STREQ(lease_->Grant(5).Get().error.Message(), "Grant operation not permitted");
  EXPECT_STREQ(lease_->Revoke(a).Get().error.Message(), "Revoke operation not permitted");
  EXPECT_STREQ(lease_->TimeToLive(a).Get().error.Message(), "TimeToLive operation not permitted");
  EXPECT_STREQ(lease_->Leases().Get().error.Message(), "Leases operation not permitted");
  EXPECT_EQ(lease_->Grant(5).Get().error.Code(), 1);
  Receiver late;
  EXPECT_EQ(lease_->KeepAlive(a, late.callback()).Code(), 1);

  EXPECT_TRUE(lease_->Close().Ok());
  EXPECT_EQ(capture.Count(" already stopped."), 1u);
  lease_.reset();
  EXPECT_EQ(capture.Count(", already stop."), 1u);
  EXPECT_EQ(ra.errors() + rb.errors(), 2u);
}

TEST_F(EtcdLeaseAbandonedTest, EtcdExpiresTheLeaseOnceTheClientStopsRenewing) {
  // The library counts the lease lost 3 s (kTtl - 2) after an answer with
  // none after it and renews 1 to 1.5 s after each answer, so a renewal may
  // take 1.5 s before the lease is lost: room for a loaded machine, where a
  // first answer took 0.9 s (etcd's shortest TTL, 2, left 0.1 s for the
  // next one).
  constexpr int64_t kTtl = 5;
  const int64_t id = GrantOk(kTtl);
  Receiver receiver;
  ASSERT_TRUE(lease_->KeepAlive(id, receiver.callback()).Ok());
  // Answers at least a second apart: kept past its TTL.
  ASSERT_TRUE(receiver.WaitCountOrEnd(kTtl + 2)) << receiver.Summary();
  ASSERT_EQ(receiver.errors(), 0u) << receiver.Summary();
  lease_->Close();
  const auto give_up = std::chrono::steady_clock::now() + seconds(30);
  std::string out;
  while (std::chrono::steady_clock::now() < give_up) {
    out = etcd().Ctl({"lease", "timetolive", Hex(id)}).out;
    if (out.find("already expired") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(out.find("already expired"), std::string::npos) << out;
}

TEST_F(EtcdLeaseTest, DestroyingTheManagerEndsItsKeepAlives) {
  Receiver receiver;
  ASSERT_TRUE(lease_->KeepAlive(GrantOk(30), receiver.callback()).Ok());
  ASSERT_TRUE(receiver.WaitCount(1));
  lease_.reset();
  EXPECT_EQ(receiver.WaitEnd().error.Code(), 11903);
  EXPECT_EQ(receiver.errors(), 1u);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
