// A gateway with an etcd client of its own in a global returns from main with
// 64 puts in flight and a watch open, while the watched key keeps changing:
// it exits cleanly.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/etcd_server_process.h"
#include "support/etcd_test_client.h"
#include "support/exit_in_flight.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::testing {
namespace {

using common::coordinator::Bytes;

class EtcdExitInFlightTest : public EtcdServerSuite {};

TEST_F(EtcdExitInFlightTest, GatewayReturningFromMainExitsCleanly) {
  LogCapture writer_log;  // keeps this process's records out of the output
  std::shared_ptr<common::coordinator::Client> writer;
  {
    ScopedConfigFile empty("");
    writer = BuiltEtcdClient(etcd().endpoint());
  }
  ASSERT_NE(writer, nullptr);

  // Events reach the programs' watches while they exit.
  std::atomic<bool> done{false};
  std::thread changes([&] {
    for (int i = 0; !done; ++i) {
      writer->kv->Put(Bytes("/exit/watched"), Bytes(std::to_string(i)), {}).Get();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ExpectCleanExitsInFlight("etcd", "[kvmaster]\nkm_addr_list = " + etcd().endpoint() + "\n",
                           "/exit/watched", 50);
  done = true;
  changes.join();
}

}  // namespace
}  // namespace plimb::tesk::testing
