// GatewayFixture: the exported gateway functions over an in-memory back end.
//
// For each test: a temporary main configuration file (km_addr_list, a
// kc_kv_client_type other than "tesk", and the log settings file), the
// in-memory back end registered as "tesk" (the back end Kx_Open builds), and a
// LogCapture. Logging itself is set up once per process by the first Kx_Open,
// writing its files under the test's working folder. TearDown closes the
// library and puts the factory row back.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/client_conf.h"
#include "common/coordinator/client_factory.h"
#include "support/in_memory_client.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::testing {

// The log settings file of every gateway test process: logs go to one folder
// under the test's working folder (one file per process, named with its
// pid); the collector keeps that folder small. Processes running at once
// write the same content, each through its own file renamed into place.
std::string GatewayLogSettingsPath();

// A writable, zero-terminated copy of `text`, for the char* parameters.
std::vector<char> WritableText(const std::string& text);

class GatewayFixture : public ::testing::Test {
 protected:
  // The addresses the configuration file gives the back end.
  static constexpr const char* kMasterAddresses = "127.0.0.1:9101,127.0.0.1:9102";

  void SetUp() override;
  void TearDown() override;

  // The main configuration file's content for this fixture, with `extra`
  // appended.
  static std::string ConfigText(const std::string& extra = "");

  // Whether a record with exactly this message and severity went to the
  // gateway's logger ("kvclient").
  bool Logged(boost::log::trivial::severity_level severity, const std::string& message) const;
  // The messages that went to the gateway's logger.
  std::vector<std::string> GatewayMessages() const;

  // Opens the library over `store` and checks that it opened.
  void Open();

  // The configurations the back end was built with, in order. Thread-safe:
  // Kx_Open may run on several threads at once.
  std::vector<common::coordinator::ClientConf> Confs() const;

  std::shared_ptr<InMemoryStore> store = std::make_shared<InMemoryStore>();
  std::unique_ptr<ScopedConfigFile> config;
  std::unique_ptr<LogCapture> capture;

 private:
  // What the factory saw; shared with it, as it may outlive the test.
  struct BuiltConfs {
    std::mutex mu;  // guards confs
    std::vector<common::coordinator::ClientConf> confs;
  };

  std::shared_ptr<BuiltConfs> built_ = std::make_shared<BuiltConfs>();
  common::coordinator::ClientFactory previous_tesk_;
};

// A GatewayFixture whose library is open when the test starts.
class OpenGatewayFixture : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    Open();
  }
};

}  // namespace plimb::tesk::testing
