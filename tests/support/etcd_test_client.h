// EtcdSuite: a gtest fixture base for tests of the etcd back end against the
// test binary's shared etcd server (EtcdServerSuite), with an empty main
// configuration file (ScopedConfigFile) for the suite, and an etcd client
// built by NewEtcdClient for each test.
//
//   class EtcdKvTest : public plimb::tesk::testing::EtcdSuite {};
//   TEST_F(EtcdKvTest, ...) { client()->kv->Put(...); etcd().CtlGet(...); }
//
// SetUp skips (or, under KX_REQUIRE_ETCD, fails) when etcd is not installed.
// Each test should use keys of its own (Key("x") prefixes the test's name).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "common/coordinator/client_conf.h"
#include "support/etcd_server_process.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::testing {

// `make`'s client (etcd::NewClient, or a Builder's NewClient for "etcd") for
// a test whose server is up. NewClient gives no client when its first calls
// cannot connect: each connection attempt of its channel is given 100 to
// 200 ms (the channel's reconnect settings) and the Auth service's calls are
// tried three times, so a connection that a loaded machine stalls for about
// two seconds fails it with UNAVAILABLE, and a server that a loaded machine
// holds up past the calls' deadline with DEADLINE_EXCEEDED. Such a failure is
// tried again, five attempts in all; any other ends it at once. Adds a test failure, with what
// the last attempt wrote, when no client is made.
std::shared_ptr<common::coordinator::Client> ClientOnceConnected(
    const std::function<std::shared_ptr<common::coordinator::Client>()>& make);
// ClientOnceConnected with etcd::NewClient(conf).
std::shared_ptr<common::coordinator::Client> NewEtcdClient(
    const common::coordinator::ClientConf& conf);
// ClientOnceConnected with the client a user makes for `endpoint`:
// Builder("etcd", endpoint).NewClient().
std::shared_ptr<common::coordinator::Client> BuiltEtcdClient(const std::string& endpoint);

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
