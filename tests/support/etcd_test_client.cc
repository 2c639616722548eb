#include "support/etcd_test_client.h"

#include "common/coordinator/etcd/etcd_client.h"

namespace plimb::tesk::testing {

ScopedConfigFile* EtcdSuite::config_ = nullptr;

void EtcdSuite::SetUpTestSuite() {
  config_ = new ScopedConfigFile("");
}

void EtcdSuite::TearDownTestSuite() {
  delete config_;
  config_ = nullptr;
}

void EtcdSuite::SetUp() {
  EtcdServerSuite::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  Reconnect();
}

void EtcdSuite::TearDown() { client_.reset(); }

common::coordinator::ClientConf EtcdSuite::Conf() {
  common::coordinator::ClientConf conf;
  conf.endpoints = etcd().endpoint();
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
