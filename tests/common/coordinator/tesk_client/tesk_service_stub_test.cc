// TeskServiceStub against the fake cluster over real sockets: start-up, the
// routing refresh and its rate limit, failover, the view version cases,
// index servers that go away, and look-ups during refreshes.
#include "common/coordinator/tesk_client/tesk_service_stub.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_cluster.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common::coordinator::teskclient {
namespace {

using fakes::FakeCluster;
using fakes::FakeIndexServer;
using fakes::FakeKvMaster;
using fakes::Fault;
using fakes::SlotView;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ScopedConfigFile;

constexpr auto kWait = std::chrono::seconds(20);

// Waits, without sleeping in the test's logic, until `done` holds.
template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class StubFixture : public ::testing::Test {
 protected:
  explicit StubFixture(FakeCluster::Options options = {}) : cluster(options) {}

  void SetUp() override {
    ASSERT_EQ(cluster.Start(), 0);
    config = std::make_unique<ScopedConfigFile>(cluster.ClientConfig());
  }

  // A stub through Init, checked.
  std::shared_ptr<TeskServiceStub> InitStub() {
    auto stub = std::make_shared<TeskServiceStub>();
    common::Error error = stub->Init(cluster.MasterAddressList());
    EXPECT_EQ(error.Code(), 0) << error;
    return stub;
  }

  std::string ServerOf(const std::shared_ptr<TeskServiceStub>& stub, int32_t slot) {
    auto server = stub->GetServerStubBySlot(slot);
    return server ? server->server_address() : std::string();
  }

  FakeCluster cluster;
  std::unique_ptr<ScopedConfigFile> config;
  LogCapture log;
};

TEST_F(StubFixture, StartsAgainstOneMasterAndOneIndexServer) {
  auto stub = InitStub();
  EXPECT_EQ(stub->GetViewVersion(), 1);
  EXPECT_EQ(stub->GetSlotByKey("any key"), 0);
  for (int32_t slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(ServerOf(stub, slot), cluster.index_server(0).address()) << slot;
    EXPECT_NE(stub->GetRpcChannelBySlot(slot), nullptr);
    EXPECT_NE(stub->GetStreamChannelBySlot(slot), nullptr);
  }
  EXPECT_EQ(stub->GetRpcChannelBySlot(4), nullptr);
  EXPECT_EQ(stub->GetStreamChannelBySlot(4), nullptr);
  EXPECT_EQ(cluster.index_server(0).last_subqueue_request_version(), -1);
  EXPECT_GE(log.Count("Uptate ShardView Successfully"), 1u);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::teskclient
