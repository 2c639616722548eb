// The lease manager against a fake etcd whose answers a broken or hostile
// endpoint could send: TTLs at the ends of int64, taken as what they can
// mean, without overflowing.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/coordinator/etcd/etcd_deadline.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "fakes/fake_etcd_server.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.pb.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeEtcdServer;

constexpr char kGrant[] = "/etcdserverpb.Lease/LeaseGrant";
constexpr char kKeepAlive[] = "/etcdserverpb.Lease/LeaseKeepAlive";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

FakeEtcdServer::Reply Granted(int64_t id, int64_t ttl) {
  etcdserverpb::LeaseGrantResponse response;
  response.set_id(id);
  response.set_ttl(ttl);
  return FakeEtcdServer::Ok(response);
}

FakeEtcdServer::Reply Renewed(int64_t id, int64_t ttl) {
  etcdserverpb::LeaseKeepAliveResponse response;
  response.mutable_header()->set_revision(7);
  response.set_id(id);
  response.set_ttl(ttl);
  return FakeEtcdServer::Ok(response);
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
    // Two passes of the expiry thread, and the first answer.
    std::this_thread::sleep_for(milliseconds(1500));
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
