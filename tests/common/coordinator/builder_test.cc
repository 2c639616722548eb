// Builder: the configuration it hands to a back-end factory, and the lookup of
// back ends by name.
#include "common/coordinator/builder.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/config_path.h"
#include "common/coordinator/client_factory.h"
#include "support/in_memory_client.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common::coordinator {
namespace {

using plimb::tesk::testing::InMemoryStore;
using plimb::tesk::testing::NewInMemoryClient;
using plimb::tesk::testing::ScopedConfigFile;

// Puts a recording factory under a back-end name for the test's duration and
// puts back what the row held before.
class ScopedFactory {
 public:
  // The lambda captures copies of the two shared pointers and not `this`, so a copy of the factory
  // that outlives this object still points at live data. All clients made by one ScopedFactory
  // share a single store.
  explicit ScopedFactory(std::string type) : type_(std::move(type)) {
    auto store = std::make_shared<InMemoryStore>();
    auto seen = seen_;
    previous_ = SetClientFactoryForTesting(type_, [store, seen](const ClientConf& conf) {
      seen->push_back(conf);
      return NewInMemoryClient(store);
    });
  }
  // Two of these on the same name must end in reverse order of creation, as locals do, or the
  // older one's row would be overwritten by the newer one's saved factory.
  ~ScopedFactory() { SetClientFactoryForTesting(type_, previous_); }

  // The configurations the factory was called with, in order.
  const std::vector<ClientConf>& seen() const { return *seen_; }

 private:
  std::string type_;
  // The initializer runs before the constructor body copies the pointer. The vector has no lock,
  // so a recording factory must be called from one thread at a time; the threaded test below
  // installs its own.
  std::shared_ptr<std::vector<ClientConf>> seen_ = std::make_shared<std::vector<ClientConf>>();
  ClientFactory previous_;
};

TEST(BuilderTest, LooksBackEndsUpByExactName) {
  ScopedFactory etcd("etcd");
  ScopedFactory tesk("tesk");
  // The Builder constructor reads the default configuration file, so an empty one keeps outside
  // settings from reaching the test.
  ScopedConfigFile no_options("");

  EXPECT_NE(Builder("etcd", "a:1").NewClient(), nullptr);
  EXPECT_EQ(etcd.seen().size(), 1u);
  EXPECT_EQ(tesk.seen().size(), 0u);
  EXPECT_NE(Builder("tesk", "b:2").NewClient(), nullptr);
  EXPECT_EQ(tesk.seen().size(), 1u);

  plimb::tesk::testing::LogCapture capture;
  // Wrong case, a space on either side, an empty name and an unknown name must each give null
  // without reaching a recorder.
  for (const char* type : {"Tesk", "ETCD", "tesk ", " etcd", "", "zookeeper"}) {
    EXPECT_EQ(Builder(type, "a:1").NewClient(), nullptr) << "type '" << type << "'";
  }
  EXPECT_EQ(etcd.seen().size(), 1u);
  EXPECT_EQ(tesk.seen().size(), 1u);
  // A failed lookup logs nothing, so the null pointer is the caller's only sign of it.
  EXPECT_TRUE(capture.Records().empty());
}

TEST(BuilderTest, HandsTheFactoryItsConfiguration) {
  ScopedFactory tesk("tesk");
  ScopedConfigFile no_options("");

  ASSERT_NE(Builder("tesk", "10.0.0.1:2379,10.0.0.2:2379").NewClient(), nullptr);
  ASSERT_NE(Builder("tesk", "x:1")
                .UserAuth("alice", "secret")
                .AuthTokenTTL(60)
                .LoadBalancer("round_robin")
                .NewClient(),
            nullptr);

  // The size is asserted because the indexing below needs both entries. The references stay valid
  // because no later client makes the vector grow.
  ASSERT_EQ(tesk.seen().size(), 2u);
  const ClientConf& plain = tesk.seen()[0];
  EXPECT_EQ(plain.endpoints, "10.0.0.1:2379,10.0.0.2:2379");
  EXPECT_EQ(plain.load_balancer, "");
  EXPECT_EQ(plain.user, "");
  EXPECT_EQ(plain.password, "");
  // 300 is the value a caller gets without calling AuthTokenTTL.
  EXPECT_EQ(plain.auth_token_ttl, 300);
  EXPECT_FALSE(plain.enable_auth);

  const ClientConf& set = tesk.seen()[1];
  EXPECT_EQ(set.endpoints, "x:1");
  EXPECT_EQ(set.load_balancer, "round_robin");
  EXPECT_EQ(set.user, "alice");
  EXPECT_EQ(set.password, "secret");
  EXPECT_EQ(set.auth_token_ttl, 60);
}

TEST(BuilderTest, ReadsEnableAuthFromTheCoordinatorSection) {
  ScopedFactory tesk("tesk");
  struct Case {
    const char* file;
    bool enable_auth;
  };
  // The [global] value counts when [coordinator] lacks the key. When both have it, [coordinator]
  // wins: on in [global] and off in [coordinator] gives false. Other sections are ignored.
  const Case cases[] = {
      {"[coordinator]\ncoordinator_enable_auth = true\n", true},
      {"[global]\ncoordinator_enable_auth = yes\n", true},
      {"[global]\ncoordinator_enable_auth = on\n[coordinator]\ncoordinator_enable_auth = off\n",
       false},
      {"[kvclient]\ncoordinator_enable_auth = true\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    ScopedConfigFile file(c.file);
    ASSERT_NE(Builder("tesk", "a:1").NewClient(), nullptr);
    // One recorder serves all cases, so the newest entry belongs to the current file.
    EXPECT_EQ(tesk.seen().back().enable_auth, c.enable_auth) << c.file;
  }
}

TEST(BuilderTest, WithoutAConfigurationFileAuthStaysOff) {
  ScopedFactory tesk("tesk");
  // This file turns authentication on, so a false result shows that the missing path was used
  // instead.
  ScopedConfigFile file("[coordinator]\ncoordinator_enable_auth = true\n");
  const std::string missing = file.dir() + "/missing.conf";
  SetDefaultConfigPath(missing);  // restored by `file`

  ASSERT_NE(Builder("tesk", "a:1").NewClient(), nullptr);
  EXPECT_FALSE(tesk.seen().back().enable_auth);
}

TEST(BuilderTest, AMalformedConfigurationFileFailsTheConstructor) {
  // The section header lacks its closing bracket.
  ScopedConfigFile file("[coordinator\ncoordinator_enable_auth = true\n");
  EXPECT_ANY_THROW(Builder("tesk", "a:1"));
}

TEST(BuilderTest, AFailingFactoryGivesAnEmptyClient) {
  ScopedConfigFile no_options("");
  ClientFactory previous =
      SetClientFactoryForTesting("tesk", [](const ClientConf&) { return nullptr; });
  // A non-fatal check, so the function goes on to restore the factory even if it fails.
  EXPECT_EQ(Builder("tesk", "a:1").NewClient(), nullptr);
  SetClientFactoryForTesting("tesk", previous);
}

TEST(BuilderTest, EachNewClientBuildsANewClient) {
  ScopedFactory tesk("tesk");
  ScopedConfigFile no_options("");
  Builder builder("tesk", "a:1");
  std::shared_ptr<Client> first = builder.NewClient();
  std::shared_ptr<Client> second = builder.NewClient();
  ASSERT_NE(first, nullptr);
  // `first` is still held here, so the second client cannot reuse its address.
  EXPECT_NE(first, second);
  EXPECT_EQ(tesk.seen().size(), 2u);
}

TEST(BuilderTest, BuildsClientsOnSeveralThreadsAtOnce) {
  ScopedConfigFile no_options("");
  auto store = std::make_shared<InMemoryStore>();
  std::atomic<int> built{0};
  // The lambda holds references to locals and runs on eight threads, hence the atomic counter and
  // the restore only after the joins.
  ClientFactory previous = SetClientFactoryForTesting("tesk", [&](const ClientConf&) {
    built.fetch_add(1);
    return NewInMemoryClient(store);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) EXPECT_NE(Builder("tesk", "a:1").NewClient(), nullptr);
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 20 rounds is 160. Each client is a temporary that dies with its statement, so
  // none is left alive in the store.
  EXPECT_EQ(built.load(), 160);
  EXPECT_EQ(store->LiveClients(), 0);
  SetClientFactoryForTesting("tesk", previous);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator
