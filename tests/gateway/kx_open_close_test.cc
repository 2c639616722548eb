// Kx_Open and Kx_Close: which back end is built from what, replacing and
// releasing clients, and failures that leave the library as it was.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "common/coordinator/client_factory.h"
#include "gateway/kx_teskdb.h"
#include "support/gateway_fixture.h"
#include "support/without_file_override.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::testing {
namespace {

namespace coord = common::coordinator;
using boost::log::trivial::error;

using OpenCloseTest = GatewayFixture;

// The atomic load hands back a reference of its own, so a test that keeps the result keeps that
// client alive even after the library has let go of it. Drop such a reference before counting live
// clients.
std::shared_ptr<coord::Client> Handle() { return std::atomic_load(&kx_kv_client_); }

// Kx_Open takes its back end from the factory registered as "tesk". Two things show it here: the
// flag set by the "etcd" factory stays false, and exactly one configuration reaches the fixture's
// factory.
TEST_F(OpenCloseTest, OpenBuildsTheNativeBackEndWhateverTheConfiguredType) {
  // The configuration names "etcd"; a factory under that name must not run.
  bool etcd_built = false;
  // The call returns the factory that was registered before, kept for putting back. The
  // replacement captures etcd_built by reference, so it must be unregistered before this test's
  // frame ends.
  coord::ClientFactory previous_etcd =
      coord::SetClientFactoryForTesting("etcd", [&](const coord::ClientConf&) {
        etcd_built = true;
        // A null client makes Kx_Open fail, so a wrong choice of factory would also show in the
        // result below.
        return nullptr;
      });

  EXPECT_EQ(Kx_Open(), 0);
  // Restoring comes before the first ASSERT, because a failing ASSERT returns from the test and
  // would skip it.
  coord::SetClientFactoryForTesting("etcd", previous_etcd);

  EXPECT_FALSE(etcd_built);
  // Fatal on failure, since front() on an empty list is undefined behaviour.
  ASSERT_EQ(Confs().size(), 1u);
  EXPECT_EQ(Confs().front().endpoints, kMasterAddresses);
  EXPECT_EQ(Confs().front().auth_token_ttl, 300);
  EXPECT_NE(Handle(), nullptr);
  EXPECT_EQ(store->LiveClients(), 1);
}

TEST_F(OpenCloseTest, ASecondOpenReplacesAndDestroysTheFirstClient) {
  Open();
  // Holding the first client also keeps its address in use, so the second client cannot be built
  // at the same address and the pointer comparison below means something.
  std::shared_ptr<coord::Client> first = Handle();
  Open();
  EXPECT_NE(Handle(), first);
  // This is the last reference to the first client. Without the reset, the counts below would be
  // two live and none destroyed, instead of one and one.
  first.reset();
  EXPECT_EQ(store->LiveClients(), 1);
  EXPECT_EQ(store->DestroyedClients(), 1);
}

// The client that was already open goes too: one is live after Open(), and none after the failed
// Kx_Open. Compare the malformed configuration below, which fails earlier and leaves the open
// client in place.
TEST_F(OpenCloseTest, AFailedBuildLeavesTheLibraryClosed) {
  Open();
  coord::SetClientFactoryForTesting("tesk", [](const coord::ClientConf&) { return nullptr; });

  EXPECT_EQ(Kx_Open(), 1);
  EXPECT_TRUE(Logged(error, "build new client failed"));
  EXPECT_EQ(Handle(), nullptr);
  EXPECT_EQ(store->LiveClients(), 0);
  char key[] = "k";
  // With no handle left, calls fail just as they do after Kx_Close.
  EXPECT_EQ(Kx_PutKV(key, key), 1);
}

// A name with no factory gives the same result and the same record as a factory that returns no
// client.
TEST_F(OpenCloseTest, WithoutABackEndOpenFails) {
  coord::SetClientFactoryForTesting("tesk", nullptr);  // as before the native back end exists
  EXPECT_EQ(Kx_Open(), 1);
  EXPECT_TRUE(Logged(error, "build new client failed"));
}

TEST_F(OpenCloseTest, AMalformedConfigurationFailsOpenAndKeepsTheOpenClient) {
  Open();
  std::shared_ptr<coord::Client> open = Handle();
  // The section header lacks its closing bracket, so reading the file fails before any client is
  // built or released.
  config->Rewrite(ConfigText("[kvclient\n"));

  EXPECT_EQ(Kx_Open(), 1);
  EXPECT_EQ(Handle(), open);
  // Still the one configuration of the first Open(): the failed call never reached the factory.
  EXPECT_EQ(Confs().size(), 1u);
  ASSERT_EQ(GatewayMessages().size(), 1u);
  // rfind with start position 0 can match only at the start, so this is a prefix test. The reason
  // after the prefix is left open here.
  EXPECT_EQ(GatewayMessages()[0].rfind("Kx_Open failed: ", 0), 0u) << GatewayMessages()[0];
}

// The file itself is well formed, so this failure comes later than a syntax error but still before
// the factory runs. No client was opened beforehand, hence the null handle.
TEST_F(OpenCloseTest, ABadOptionValueFailsOpen) {
  // coordinator_enable_auth is read by the builder: a bad word throws there.
  config->Rewrite(ConfigText("[coordinator]\ncoordinator_enable_auth = maybe\n"));
  EXPECT_EQ(Kx_Open(), 1);
  EXPECT_EQ(Handle(), nullptr);
  EXPECT_TRUE(Confs().empty());
  // The record names the option, its section, the file and the value.
  ASSERT_EQ(GatewayMessages().size(), 1u);
  // The whole message up to the list of accepted words is fixed, including the path of this test's
  // own configuration file. Whatever follows "false" is not compared.
  EXPECT_EQ(GatewayMessages()[0].rfind("Kx_Open failed: bad value \"maybe\" for option "
                                       "coordinator_enable_auth in section [coordinator] of " +
                                           config->path() + ": expected one of true, false",
                                       0),
            0u)
      << GatewayMessages()[0];
}

// Each of the nine calls returns 1 without reaching the store, and the output pointer given to
// Kx_GetKV and Kx_GetMetaByVolume stays null.
TEST_F(OpenCloseTest, CloseEmptiesTheHandleAndCallsAfterItFail) {
  Open();
  EXPECT_EQ(Kx_Close(), 0);
  EXPECT_EQ(Handle(), nullptr);
  EXPECT_EQ(store->LiveClients(), 0);
  EXPECT_EQ(Kx_Close(), 0);  // closing a closed library is no error

  char key[] = "k";
  char* value = nullptr;
  bool exists = false;
  char** keys = nullptr;
  char** values = nullptr;
  unsigned long count = 0;
  int a = 0, b = 0;
  EXPECT_EQ(Kx_PutKV(key, key), 1);
  EXPECT_EQ(Kx_GetKV(key, &value), 1);
  EXPECT_EQ(Kx_DeleteKV(key), 1);
  EXPECT_EQ(Kx_KeyExist(key, &exists), 1);
  EXPECT_EQ(Kx_DeleteKVWithPrefix(key), 1);
  EXPECT_EQ(Kx_GetKVWithPrefix(key, &keys, &values, &count), 1);
  EXPECT_EQ(Kx_GetMetaByVolume(key, &value), 1);
  EXPECT_EQ(Kx_GetQosByVolume(key, &a, &b), 1);
  EXPECT_EQ(Kx_GetSectorSizeByVolume(key, &a), 1);
  EXPECT_EQ(value, nullptr);
  // An empty call list shows that the refusal happens before any operation is sent, not as an
  // answer to one.
  EXPECT_TRUE(store->Calls().empty());
  EXPECT_TRUE(Logged(error, "kv client is not open, call Kx_Open first"));
}

// Logging is set up once per process, so these run in a fresh process each.
class OpenCloseDeathTest : public GatewayFixture {};

TEST_F(OpenCloseDeathTest, BrokenLogSettingsFailOpenUntilTheyAreMended) {
  // In this style the child runs the test binary again from its start instead of continuing a
  // fork, so logging there has not been set up by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step failed: 2 for a first Kx_Open that did not fail cleanly, 3 for
  // a second one that did not succeed. The pattern is matched against the child's stderr.
  // std::exit does not destroy the fixture, which is why config is reset by hand.
  EXPECT_EXIT(
      {
        const std::string settings = config->dir() + "/broken_log.conf";
        std::ofstream(settings) << "[Sinks]\nFilter=trace\n";
        config->Rewrite("[global]\nlog_config_file = " + settings + "\n");
        if (Kx_Open() != 1 || Handle() != nullptr) std::exit(2);
        config->Rewrite(ConfigText());  // the fixture's working settings
        const bool opened = Kx_Open() == 0 && Handle() != nullptr;
        config.reset();
        std::exit(opened ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      "Kx_Open failed: log settings file [^ ]*/broken_log.conf \\(log_config_file in "
      "\\[global\\] of [^ ]*/tesk.conf\\): No Core section specified in settings");
}

// A gateway run by a user who cannot write its log folder: Kx_Open fails,
// naming the folder and the reason, the process lives on, and a later
// Kx_Open sets logging up once the folder is writable.
TEST_F(OpenCloseDeathTest, AnUnwritableLogFolderFailsOpenUntilItIsWritable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes again name the step: 2 when the call could not be run without the override, 3 for
  // the first Kx_Open, 4 for the second, 5 for a record missing from the folder. Removing the
  // write bits alone is not enough for root, whose override ignores them.
  EXPECT_EXIT(
      {
        namespace fs = std::filesystem;
        const std::string logs = config->dir() + "/logs";
        fs::create_directories(logs);
        fs::permissions(logs, fs::perms::owner_write | fs::perms::group_write |
                                  fs::perms::others_write,
                        fs::perm_options::remove);
        const std::string settings = config->dir() + "/log.conf";
        std::ofstream(settings) << "[Core]\nFilter=info\nFileDir=\"" << logs << "\"\nTarget=\""
                                << config->dir() << "/archive\"\n";
        config->Rewrite("[global]\nlog_config_file = " + settings + "\n");
        int first = -1;
        if (!RunWithoutFileOverride([&] { first = Kx_Open(); })) std::exit(2);
        if (first != 1 || Handle() != nullptr) std::exit(3);

        fs::permissions(logs, fs::perms::owner_write, fs::perm_options::add);
        if (Kx_Open() != 0) std::exit(4);
        TESK_LOG(kc_logger, info) << "logging set up";
        Logger::Flush();
        std::string written;
        for (const auto& file : fs::directory_iterator(logs)) {
          // The name of the log file is not fixed here, so every file in the folder is read and
          // the record is looked for in the joined text. The flush before the loop is what makes
          // the record readable by now.
          std::ifstream in(file.path());
          written.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        config.reset();
        std::exit(written.find("] logging set up") != std::string::npos ? 0 : 5);
      },
      ::testing::ExitedWithCode(0),
      "Kx_Open failed: .*Log folder .*/logs \\(FileDir\\) cannot be written: Permission denied");
}

// Kx_Close is not called, so the release has to come from the process's own exit. The callback's
// line on stderr is the evidence, and the exit code is the result of Kx_Open, so a failed open
// fails the test as well.
TEST_F(OpenCloseDeathTest, AClientStillOpenAtExitIsReleased) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        store->OnClientDestroyed([] { std::fputs("client released\n", stderr); });
        const int opened = Kx_Open();
        config.reset();
        std::exit(opened);
      },
      ::testing::ExitedWithCode(0), "client released");
}

// Static objects are destroyed in reverse order of construction. A logger first used after the
// client was stored could therefore be gone before the client is. The child sets up that order on
// purpose: open first, log afterwards, exit without closing.
TEST_F(OpenCloseDeathTest, AClientReleasedAtExitMayStillLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        store->OnClientDestroyed([] {
          TESK_LOG(coordinator_logger, info) << "client released at exit";
          TESK_LOG(kc_logger, info) << "client released at exit";
          // Printed last, so the line appears only if both log statements above have returned.
          std::fputs("client released\n", stderr);
        });
        const int opened = Kx_Open();
        // The process's first records come only after the library opened.
        char key[] = "absent";
        char* value = nullptr;
        Kx_GetKV(key, &value);
        TESK_LOG(coordinator_logger, info) << "first record";
        config.reset();
        std::exit(opened);
      },
      ::testing::ExitedWithCode(0), "client released");
}

}  // namespace
}  // namespace plimb::tesk::testing
