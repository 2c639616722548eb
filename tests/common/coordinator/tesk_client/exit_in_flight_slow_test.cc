// A gateway that returns from main with its client open, 64 calls in flight
// and a watch open exits cleanly, while the answers arrive during its exit.
#include <string>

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
  // Generous time-outs: four programs start at once on a loaded machine.
  const std::string config = "connect_timeout_ms = 5000\ntimeout_ms = 10000\n"
                             "[kvmaster]\nkm_addr_list = " + cluster.MasterAddressList() + "\n";
  ExpectCleanExitsInFlight("tesk", config, "/exit/watched", 50);
}

}  // namespace
}  // namespace plimb::tesk::testing
