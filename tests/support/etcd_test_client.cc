/*
 * Builds etcd clients for tests and decides from the log whether a failed build deserves another
 * try: a failure yields just a null pointer, so its cause is read from the records captured while
 * it ran. The configuration file spans the suite, while each test gets its own client, made after
 * the base class has the server up.
 */
#include "support/etcd_test_client.h"

#include <grpcpp/support/status_code_enum.h>

#include "common/coordinator/builder.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "support/log_capture.h"

namespace plimb::tesk::testing {

std::shared_ptr<common::coordinator::Client> ClientOnceConnected(
    const std::function<std::shared_ptr<common::coordinator::Client>()>& make) {
  // std::to_string prints the enum's number, so UNAVAILABLE gives "enable auth error, errcode:14
  // ". The text has to follow the client's own log message, closing space included, or no failure
  // would count as worth a retry.
  auto failed_with = [](grpc::StatusCode code) {
    return "enable auth error, errcode:" + std::to_string(code) + " ";
  };
  std::string records;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // A fresh capture for each attempt, in place before make() runs, so that the decision below
    // rests on this attempt's records alone.
    LogCapture capture;
    std::shared_ptr<common::coordinator::Client> client = make();
    if (client != nullptr) return client;
    records.clear();
    for (const std::string& message : capture.Messages()) records += "\n  " + message;
    if (capture.Count(failed_with(grpc::StatusCode::UNAVAILABLE)) == 0 &&
        capture.Count(failed_with(grpc::StatusCode::DEADLINE_EXCEEDED)) == 0) {
      break;
    }
  }
  ADD_FAILURE() << "no etcd client made; the last attempt wrote:" << records;
  return nullptr;
}

std::shared_ptr<common::coordinator::Client> NewEtcdClient(
    const common::coordinator::ClientConf& conf) {
  return ClientOnceConnected([&conf] { return common::coordinator::etcd::NewClient(conf); });
}

std::shared_ptr<common::coordinator::Client> BuiltEtcdClient(const std::string& endpoint) {
  return ClientOnceConnected(
      [&endpoint] { return common::coordinator::Builder("etcd", endpoint).NewClient(); });
}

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
  // A skip or fatal failure in the base SetUp returns from that function only; without this check
  // Reconnect would run with no server.
  if (IsSkipped() || HasFatalFailure()) return;
  Reconnect();
}

void EtcdSuite::TearDown() {
  client_.reset();
  EtcdServerSuite::TearDown();
}

common::coordinator::ClientConf EtcdSuite::Conf() {
  common::coordinator::ClientConf conf;
  conf.endpoints = etcd().endpoint();
  conf.auth_token_ttl = 300;
  conf.enable_auth = false;
  return conf;
}

void EtcdSuite::Reconnect() {
  // Reset first: assigning alone would build the new client while the old one is still alive.
  client_.reset();
  client_ = NewEtcdClient(Conf());
  ASSERT_NE(client_, nullptr);
}

// Call it while a test runs, since gtest has no current test info otherwise. Key("x") in
// TEST_F(EtcdKvTest, Put) gives "EtcdKvTest/Put/x".
std::string EtcdSuite::Key(const std::string& name) const {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "/" + info->name() + "/" + name;
}

}  // namespace plimb::tesk::testing
