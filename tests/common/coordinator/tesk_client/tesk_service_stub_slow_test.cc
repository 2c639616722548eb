// TeskServiceStub while its master is unreachable: routing errors reported
// during a refresh that waits for a leader. It waits out the rate limit, two
// such refreshes (about 1.6 s each) and a third's absence: over 5 s.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/coordinator/tesk_client/tesk_service_stub.h"
#include "common/coordinator/tesk_client/tesk_service_stub_fixture.h"

namespace plimb::tesk::common::coordinator::teskclient {
namespace {

// Master calls time out after 500 ms: with the master gone a refresh waits
// about 1.6 s (three leader waits of 550 ms), longer than the refresh rate
// limit.
class OutageStubFixture : public StubFixture {
 protected:
  OutageStubFixture() : StubFixture({}, 500) {}

  // A stub through Init, made again while Init fails: its leader wait is as
  // short as the refreshes' (the master's answer within 550 ms), which a
  // loaded machine can miss; the test is about what follows Init.
  std::shared_ptr<TeskServiceStub> InitStubRetrying() {
    std::shared_ptr<TeskServiceStub> stub;
    EXPECT_TRUE(Eventually(
        [&] {
          stub = std::make_shared<TeskServiceStub>();
          return stub->Init(cluster.MasterAddressList()).Code() == 0;
        },
        std::chrono::seconds(60)))
        << "no Init succeeded";
    return stub;
  }
};

// Routing errors reported while a refresh waits for an unreachable master
// are served by one more refresh, not by one each: a task per error would
// pile up for as long as the outage lasts, and then each would run a full
// refresh of its own, back to back, long after the errors stopped.
TEST_F(OutageStubFixture, RoutingErrorsDuringARefreshScheduleOneMore) {
  auto stub = InitStubRetrying();
  ASSERT_FALSE(HasFailure()) << "a stub whose Init failed starts no refresh";
  ASSERT_EQ(cluster.master(0).Stop(), 0);
  const size_t started = RefreshesStarted();
  // A failed Init may have logged one.
  const size_t failed_before = log.Count("Update router Failed");
  ASSERT_TRUE(Eventually([&] {  // past the rate limit of Init's refresh
    stub->HandleIOError(12308);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return RefreshesStarted() != started;
  }));
  for (int i = 0; i < 100; ++i) stub->HandleIOError(12308);
  ASSERT_TRUE(Eventually([&] { return log.Count("Update router Failed") >= failed_before + 2; }));
  // A third refresh would begin at once, on the same thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(RefreshesStarted(), started + 2);
  EXPECT_GE(log.Count("Handle AsyncUpdateShardView:"), 101u) << "each request is logged";
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::teskclient
