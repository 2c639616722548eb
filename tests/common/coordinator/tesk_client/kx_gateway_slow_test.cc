// Kx_Close over the native back end after calls failed during a whole-cluster
// outage: the client's refresh waits for a master leader for 11 s, so the
// test runs for about 10 s.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/coordinator/tesk_client/native_gateway_fixture.h"
#include "gateway/kx_teskdb.h"

namespace plimb::tesk::testing {
namespace {

// The default time-out of master calls: a refresh waits 11 s for a leader.
class OutageGatewayTest : public NativeGatewayTest {
 protected:
  OutageGatewayTest() : NativeGatewayTest({}, 10000) {}
};

// With the whole cluster gone every failed call queues a routing refresh,
// and the refresh under way waits 1.1 x timeout_ms for a master leader that
// never answers. Kx_Close ends that wait and drops the queued refreshes
// instead of running each one's wait in turn.
TEST_F(OutageGatewayTest, CloseIsPromptAfterFailedCallsDuringAnOutage) {
  ASSERT_EQ(cluster.index_server(0).Stop(), 0);
  ASSERT_EQ(cluster.master(0).Stop(), 0);
  for (int i = 0; i < 10; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Put("k" + std::to_string(i), "v"), 1);
  }
  ASSERT_GE(log.Count("Query kvmaster leader failed,"), 1u) << "a refresh waits for a leader";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Kx_Close(), 0);
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  // Generous for a loaded machine; far below one leader wait (11 s).
  EXPECT_LT(took_ms, 5000);
  EXPECT_EQ(log.Count("kvmaster leader wait ended: the client is closing"), 1u);
}

}  // namespace
}  // namespace plimb::tesk::testing
