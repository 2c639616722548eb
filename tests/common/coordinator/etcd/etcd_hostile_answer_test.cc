// The lease manager, the lock object, the watcher and the key-value object
// against a fake etcd whose answers a broken or hostile endpoint could send:
// a lock key or a lease that is already held, TTLs and revisions at the ends
// of int64. Each fails its one operation or is taken as what it can mean;
// none ends the process or overflows.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_deadline.h"
#include "common/coordinator/etcd/etcd_kv.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/coordinator/etcd/etcd_lock.h"
#include "common/coordinator/etcd/etcd_watch.h"
#include "fakes/fake_etcd_server.h"
#include "kx_etcd/etcdserver/api/v3lock/v3lockpb/v3lock.pb.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.pb.h"
#include "support/etcd_lock_client.h"
#include "support/fake_etcd_replies.h"
#include "support/log_capture.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeEtcdServer;
using testing::Granted;
using testing::Locked;
using testing::Renewed;
using testing::LockClient;
using testing::LogCapture;

constexpr char kGrant[] = "/etcdserverpb.Lease/LeaseGrant";
constexpr char kRevoke[] = "/etcdserverpb.Lease/LeaseRevoke";
constexpr char kKeepAlive[] = "/etcdserverpb.Lease/LeaseKeepAlive";
constexpr char kLock[] = "/v3lockpb.Lock/Lock";
constexpr char kUnlock[] = "/v3lockpb.Lock/Unlock";
constexpr char kWatch[] = "/etcdserverpb.Watch/Watch";
constexpr char kRange[] = "/etcdserverpb.KV/Range";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The lease ids of the revokes the server received, in order.
std::vector<int64_t> Revoked(const FakeEtcdServer& server) {
  std::vector<int64_t> ids;
  for (const auto& request : server.Requests()) {
    if (request.method != kRevoke) continue;
    etcdserverpb::LeaseRevokeRequest revoke;
    EXPECT_TRUE(revoke.ParseFromString(request.body));
    ids.push_back(revoke.id());
  }
  return ids;
}

Bytes B(const std::string& text) { return Bytes(text.data(), static_cast<int32_t>(text.size())); }

// A second lock whose answer names what the first holds fails, with an error
// and a record; the first lock stays held (its Unlock revokes its lease), and
// a lease that serves no lock is revoked, the held lock's never.
TEST(EtcdHostileLockAnswerTest, AnswerNamingWhatIsHeldFailsThatAcquireOnly) {
  struct Case {
    const char* name;
    int64_t second_lease;     // the second grant's answer
    std::string second_key;   // the second lock's answer
    const char* error;
    std::vector<int64_t> revoked_by_failure;
  };
  const Case cases[] = {
      {"lock key already held", 102, "lock/k/65", "Lock answer names a lock key already held.",
       {102}},
      {"lease already holding a lock", 101, "lock/other",
       "Lock answer names a lease already holding a lock.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEtcdServer server;
    server.Script(kGrant, Granted(101, 30));
    server.Script(kGrant, Granted(c.second_lease, 30));
    server.SetDefault(kKeepAlive, Renewed(101, 30));
    server.Script(kLock, Locked("lock/k/65"));
    server.Script(kLock, Locked(c.second_key));
    LockClient client(server.endpoint());
    LogCapture log;

    const LockResult first = client.AcquireLock(B("lock/k"), 30, nullptr).Get();
    ASSERT_FALSE(first.error) << first.error;
    ASSERT_EQ(first.key.string(), "lock/k/65");
    const LockResult second = client.AcquireLock(B("lock/k"), 30, nullptr).Get();
    EXPECT_EQ(second.error.Code(), -1);
    EXPECT_STREQ(second.error.Message(), c.error);
    EXPECT_TRUE(second.key.string().empty());
    EXPECT_EQ(log.Count("lock failed."), 1u);

    if (!c.revoked_by_failure.empty()) {
      ASSERT_TRUE(server.WaitForCalls(kRevoke, 1, seconds(10)));
    }
    std::this_thread::sleep_for(milliseconds(200));  // a revoke that should not come
    EXPECT_EQ(Revoked(server), c.revoked_by_failure);

    // The first lock is held still: its Unlock revokes its lease.
    EXPECT_FALSE(client.Unlock(first.key).Get().error);
    std::vector<int64_t> revoked = c.revoked_by_failure;
    revoked.push_back(101);
    EXPECT_EQ(Revoked(server), revoked);
    EXPECT_EQ(server.Calls(kUnlock), 1);
  }
}

// A watch is created again after a broken stream from the revision after the
// last one an answer told it of: an answer's largest revision has no next
// one, and its negative compaction revision tells nothing.
TEST(EtcdHostileWatchAnswerTest, RevisionsAtTheEndsOfInt64AreNotStepped) {
  struct Case {
    const char* name;
    int64_t event_revision;     // of the one event answered, 0: no event
    int64_t compact_revision;
    int64_t start_revision;     // of the watch created again
  };
  for (const Case& c : {Case{"event at the largest revision", kMax, 0, kMax},
                        Case{"compaction at the smallest revision", 0, kMin, 0}}) {
    SCOPED_TRACE(c.name);
    FakeEtcdServer server;
    // The first watch of a new watcher takes id 3 (the stream's start and
    // its first read take 1 and 2).
    constexpr int64_t kWatchId = 3;
    etcdserverpb::WatchResponse answer;
    answer.mutable_header()->set_revision(9);
    answer.set_watch_id(kWatchId);
    answer.set_compact_revision(c.compact_revision);
    if (c.event_revision != 0) {
      mvccpb::Event* event = answer.add_events();
      event->mutable_kv()->set_key("watched");
      event->mutable_kv()->set_mod_revision(c.event_revision);
    }
    server.Script(kWatch, FakeEtcdServer::Ok(answer));  // to the first create
    // The second create breaks the stream: it is opened again and both
    // watches are created again.
    server.Script(kWatch, FakeEtcdServer::Fail(grpc::StatusCode::UNAVAILABLE, "gone"));
    auto channel = grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials());
    EtcdWatcher watcher(etcdserverpb::Watch::NewStub(channel), std::make_shared<AuthToken>());
    std::mutex mutex;
    std::condition_variable delivered;
    int deliveries = 0;
    const int64_t id = watcher.Watch(B("watched"), [&](WatchResult) {
      std::lock_guard<std::mutex> lock(mutex);
      ++deliveries;
      delivered.notify_all();
    }, {});
    ASSERT_EQ(id, kWatchId);
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(delivered.wait_for(lock, seconds(10), [&] { return deliveries > 0; }));
    }
    watcher.Watch(B("other"), [](WatchResult) {}, {});
    ASSERT_TRUE(server.WaitForCalls(kWatch, 4, seconds(10)));
    std::vector<int64_t> starts;  // of each create of the first watch
    for (const auto& request : server.Requests()) {
      etcdserverpb::WatchRequest create;
      if (request.method != kWatch || !create.ParseFromString(request.body)) continue;
      if (create.create_request().watch_id() == kWatchId) {
        starts.push_back(create.create_request().start_revision());
      }
    }
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts.back(), c.start_revision);
  }
}

// The history walk reads the revision before each one it was given: a
// negative one has none, and the walk ends there.
TEST(EtcdHostileKvAnswerTest, HistoryWalkEndsAtANegativeRevision) {
  FakeEtcdServer server;
  etcdserverpb::RangeResponse answer;
  answer.mutable_header()->set_revision(9);
  mvccpb::KeyValue* kv = answer.add_kvs();
  kv->set_key("walked");
  kv->set_value("v");
  kv->set_mod_revision(kMin);
  answer.set_count(1);
  server.SetDefault(kRange, FakeEtcdServer::Ok(answer));
  auto channel = grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials());
  EtcdKV kv_object(etcdserverpb::KV::NewStub(channel), std::make_shared<AuthToken>());
  const RangeResult walk = kv_object.GetKeyRevisions(B("walked"), 5, {}).Get();
  EXPECT_FALSE(walk.error) << walk.error;
  EXPECT_EQ(walk.count, 1);
  EXPECT_EQ(server.Calls(kRange), 1);
}

// TTLs an answer carries become deadlines without overflowing: the largest
// counts as "far ahead", not as a deadline long past.
TEST(EtcdHostileLeaseAnswerTest, LargestTtlsKeepTheLeaseAlive) {
  struct Case {
    const char* name;
    int64_t granted_ttl;
    bool renewed;  // keep-alives are answered with TTL kMax, else never
  };
  for (const Case& c : {Case{"grant's TTL", kMax, false}, Case{"keep-alive's TTL", 30, true}}) {
    SCOPED_TRACE(c.name);
    FakeEtcdServer server;
    server.SetDefault(kGrant, Granted(5, c.granted_ttl));
    server.SetDefault(kKeepAlive, c.renewed ? Renewed(5, kMax) : FakeEtcdServer::Hang());
    auto channel = grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials());
    EtcdLease lease(etcdserverpb::Lease::NewStub(channel), std::make_shared<AuthToken>());
    ASSERT_FALSE(lease.Grant(c.granted_ttl).Get().error);

    std::mutex mutex;
    std::vector<LeaseKeepAliveResult> results;
    ASSERT_FALSE(lease.KeepAlive(5, [&](const LeaseKeepAliveResult& result) {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(result);
    }));
    // Two passes of the expiry thread, and the first answer (however late
    // a loaded machine delivers it).
    std::this_thread::sleep_for(milliseconds(1500));
    const auto guard = std::chrono::steady_clock::now() + seconds(60);
    for (bool answered = !c.renewed; !answered; std::this_thread::sleep_for(milliseconds(10))) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << "no keep-alive answer";
      std::lock_guard<std::mutex> lock(mutex);
      answered = !results.empty();
    }
    lease.Close();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(results.empty());
    // Nothing but answers before the Close: no loss.
    for (size_t i = 0; i + 1 < results.size(); ++i) {
      EXPECT_FALSE(results[i].error) << results[i].error;
      EXPECT_EQ(results[i].ttl, kMax);
    }
    EXPECT_EQ(results.back().error.Code(), 11903) << results.back().error;
    if (c.renewed) {
      EXPECT_GE(results.size(), 2u);
    }
  }
}

TEST(EtcdDeadlineTest, SecondsAreAddedWithoutOverflow) {
  using Steady = std::chrono::steady_clock;
  using System = std::chrono::system_clock;
  const Steady::time_point now = Steady::now();
  struct Case {
    int64_t seconds;
    Steady::time_point expected;
  };
  for (const Case& c : {Case{5, now + seconds(5)}, Case{-5, now - seconds(5)},
                        Case{0, now}, Case{kMax, Steady::time_point::max()},
                        Case{kMin, Steady::time_point::min()},
                        Case{kMax / 1000000000 - 1, Steady::time_point::max()}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(AddSecondsSaturated<Steady>(now, c.seconds), c.expected);
  }
  EXPECT_EQ(AddSecondsSaturated<System>(System::now(), kMax), System::time_point::max());
  EXPECT_EQ(EtcdLease::DeadlineAfter(now, kMax), Steady::time_point::max());
  EXPECT_EQ(EtcdLease::DeadlineAfter(now, 10), now + seconds(8));
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
