// StubFixture: a TeskServiceStub against a fake cluster started for each
// test, with the helpers its tests share. Used by tesk_service_stub_test.cc
// and tesk_service_stub_slow_test.cc.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/coordinator/tesk_client/tesk_service_stub.h"
#include "fakes/fake_cluster.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common::coordinator::teskclient {

inline constexpr auto kWait = std::chrono::seconds(20);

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
  explicit StubFixture(fakes::FakeCluster::Options options = {}, int timeout_ms = 5000)
      : cluster(options), timeout_ms_(timeout_ms) {}

  void SetUp() override {
    ASSERT_EQ(cluster.Start(), 0);
    config = std::make_unique<testing::ScopedConfigFile>(cluster.ClientConfig(500, timeout_ms_));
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

  size_t RefreshesStarted() const { return log.Count("Begin update shard view"); }

  // Runs UpdateShardView until one passes the once-a-second limit; returns
  // its result. Fails the test when none does in time.
  common::Error RefreshOnce(TeskServiceStub* stub) {
    const size_t started = RefreshesStarted();
    common::Error error;
    EXPECT_TRUE(Eventually([&] {
      error = stub->UpdateShardView();
      return RefreshesStarted() > started;
    })) << "no refresh got past the rate limit";
    return error;
  }

  // Starts a refresh on the stub's timer whose answer from the master takes
  // 300 ms; returns once the master has been asked.
  void StartSlowRefresh(TeskServiceStub* stub) {
    fakes::Fault slow;
    slow.delay_ms = 300;
    cluster.master(0).AddFault(fakes::FakeKvMaster::kGetIndexServerSlotsView, slow);
    const int calls = cluster.master(0).Calls(fakes::FakeKvMaster::kGetIndexServerSlotsView);
    ASSERT_TRUE(Eventually([&] {
      stub->HandleIOError(12308);
      return cluster.master(0).Calls(fakes::FakeKvMaster::kGetIndexServerSlotsView) > calls;
    }));
  }

  fakes::FakeCluster cluster;
  const int timeout_ms_;
  std::unique_ptr<testing::ScopedConfigFile> config;
  testing::LogCapture log;
};

}  // namespace plimb::tesk::common::coordinator::teskclient
