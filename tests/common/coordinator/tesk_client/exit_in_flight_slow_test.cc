// A gateway that returns from main with its client open, 64 calls in flight
// and a watch open exits cleanly, while the answers arrive during its exit.
#include <gtest/gtest.h>

#include "fakes/fake_cluster.h"
#include "fakes/fake_kv_service.h"
#include "support/exit_in_flight.h"

namespace plimb::tesk::testing {
namespace {

TEST(NativeExitInFlightTest, GatewayReturningFromMainExitsCleanly) {
  fakes::FakeCluster cluster;
  ASSERT_EQ(cluster.Start(), 0);
  // The answers leave while the program is exiting.
  fakes::Fault late;
  late.delay_ms = 10;
  late.times = -1;
  cluster.index_server(0).AddFault(fakes::FakeKvService::kPut, late);
  ExpectCleanExitsInFlight("tesk",
                           "connect_timeout_ms = 500\ntimeout_ms = 3000\n[kvmaster]\nkm_addr_list = " +
                               cluster.MasterAddressList() + "\n",
                           "/exit/watched", 50);
}

}  // namespace
}  // namespace plimb::tesk::testing
