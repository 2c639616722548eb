// EtcdSuite: a gtest fixture base for tests of the etcd back end against the
// test binary's shared etcd server (EtcdServerSuite), with an empty main
// configuration file (ScopedConfigFile) for the suite, and an etcd client
// built by etcd::NewClient for each test.
//
//   class EtcdKvTest : public plimb::tesk::testing::EtcdSuite {};
//   TEST_F(EtcdKvTest, ...) { client()->kv->Put(...); etcd().CtlGet(...); }
//
// SetUp skips (or, under KX_REQUIRE_ETCD, fails) when etcd is not installed.
// Each test should use keys of its own (Key("x") prefixes the test's name).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "common/coordinator/client_conf.h"
#include "support/etcd_server_process.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::testing {

class EtcdSuite : public EtcdServerSuite {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  void TearDown() override;

  // The test's client; rebuilt by Reconnect.
  const std::shared_ptr<common::coordinator::Client>& client() const { return client_; }
  // A configuration for the suite's etcd, authentication off.
  static common::coordinator::ClientConf Conf();
  // Destroys the test's client and builds a new one.
  void Reconnect();
  // Destroys the test's client.
  void DropClient() { client_.reset(); }
  // "<suite>/<test>/<name>": a key no other test uses.
  std::string Key(const std::string& name) const;

 private:
  static ScopedConfigFile* config_;
  std::shared_ptr<common::coordinator::Client> client_;
};

}  // namespace plimb::tesk::testing
