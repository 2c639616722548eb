// NativeGatewayTest: the exported gateway functions over the native back end
// and a fake cluster started for each test, with the helpers its tests share.
// Used by kx_gateway_test.cc and kx_gateway_slow_test.cc.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_cluster.h"
#include "fakes/fake_kv_service.h"
#include "gateway/kx_teskdb.h"
#include "support/gateway_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::testing {

// Kx_PutKV of `key`; a null `value` stores an empty one.
inline int Put(const std::string& key, const char* value) {
  auto k = WritableText(key);
  if (value == nullptr) return Kx_PutKV(k.data(), nullptr);
  auto v = WritableText(value);
  return Kx_PutKV(k.data(), v.data());
}

// Kx_Open against the fake cluster in SetUp, Kx_Close in TearDown.
class NativeGatewayTest : public ::testing::Test {
 protected:
  explicit NativeGatewayTest(fakes::FakeCluster::Options options = {}, int timeout_ms = 1000)
      : cluster(options), timeout_ms_(timeout_ms) {}

  void SetUp() override {
    ASSERT_EQ(cluster.Start(), 0);
    config = std::make_unique<ScopedConfigFile>(
        "[global]\nlog_config_file = " + GatewayLogSettingsPath() +
        "\nconnect_timeout_ms = 500\ntimeout_ms = " + std::to_string(timeout_ms_) +
        "\n[kvmaster]\nkm_addr_list = " + cluster.MasterAddressList() +
        "\n[kvclient]\nkc_kv_client_type = etcd\n");
    ASSERT_EQ(Kx_Open(), 0);
    log.Clear();
  }
  void TearDown() override { Kx_Close(); }

  fakes::FakeKvService& kv(int server = 0) { return cluster.index_server(server).kv(); }

  fakes::FakeCluster cluster;
  const int timeout_ms_;
  std::unique_ptr<ScopedConfigFile> config;
  LogCapture log;
};

}  // namespace plimb::tesk::testing
