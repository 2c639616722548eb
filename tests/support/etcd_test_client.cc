#include "support/etcd_test_client.h"

#include "common/coordinator/etcd/etcd_client.h"

namespace plimb::tesk::testing {

EtcdServerProcess* EtcdSuite::etcd_ = nullptr;
ScopedConfigFile* EtcdSuite::config_ = nullptr;

void EtcdSuite::SetUpTestSuite() {
  config_ = new ScopedConfigFile("");
  if (!EtcdServerProcess::Unavailable().empty()) return;  // SetUp skips or fails
  etcd_ = new EtcdServerProcess();
  etcd_->Start();
}

void EtcdSuite::TearDownTestSuite() {
  delete etcd_;
  etcd_ = nullptr;
  delete config_;
  config_ = nullptr;
}

void EtcdSuite::SetUp() {
  KX_REQUIRE_ETCD_OR_SKIP();
  ASSERT_NE(etcd_, nullptr);
  // A test that paused or stopped the server leaves it for the next one.
  if (etcd_->paused()) etcd_->Resume();
  if (!etcd_->running()) etcd_->Start();
  Reconnect();
}

void EtcdSuite::TearDown() { client_.reset(); }

common::coordinator::ClientConf EtcdSuite::Conf() {
  common::coordinator::ClientConf conf;
  conf.endpoints = etcd_->endpoint();
  conf.auth_token_ttl = 300;
  conf.enable_auth = false;
  return conf;
}

void EtcdSuite::Reconnect() {
  client_.reset();
  client_ = common::coordinator::etcd::NewClient(Conf());
  ASSERT_NE(client_, nullptr);
}

std::string EtcdSuite::Key(const std::string& name) const {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "/" + info->name() + "/" + name;
}

}  // namespace plimb::tesk::testing
