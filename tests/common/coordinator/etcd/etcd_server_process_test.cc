// The etcd test fixture itself: a real server that etcdctl reaches, survives a
// restart on its data, stalls while paused, leaves no folder behind, and is
// never another server that answers on its port.
#include "support/etcd_server_process.h"

#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace plimb::tesk::testing {
namespace {

TEST(EtcdServerProcessTest, ServesEtcdctlAndKeepsDataAcrossRestart) {
  KX_REQUIRE_ETCD_OR_SKIP();
  std::string dir;
  {
    EtcdServerProcess etcd;
    dir = etcd.dir();
    etcd.Start();
    ASSERT_TRUE(etcd.running());
    etcd.CtlPut("fixture/key", "value one");
    EXPECT_EQ(etcd.CtlGet("fixture/key"), "value one");

    const int port = etcd.client_port();
    etcd.Restart();
    EXPECT_EQ(etcd.client_port(), port);
    EXPECT_EQ(etcd.CtlGet("fixture/key"), "value one");

    etcd.Kill();
    EXPECT_FALSE(etcd.running());
    EXPECT_NE(etcd.Ctl({"--command-timeout=1s", "get", "fixture/key"}).exit_code, 0);
    etcd.Start();
    EXPECT_EQ(etcd.CtlGet("fixture/key"), "value one");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(EtcdServerProcessTest, PausedServerAnswersNothingUntilResumed) {
  KX_REQUIRE_ETCD_OR_SKIP();
  EtcdServerProcess etcd;
  etcd.Start();
  etcd.Pause();
  const pid_t pid = etcd.pid();
  EXPECT_EQ(kill(pid, 0), 0);  // frozen, not gone
  EXPECT_NE(etcd.Ctl({"--command-timeout=1s", "put", "k", "v"}).exit_code, 0);
  etcd.Resume();
  etcd.CtlPut("k", "v");
  EXPECT_EQ(etcd.CtlGet("k"), "v");
  etcd.Pause();
  etcd.Stop();  // a paused server still stops
  EXPECT_FALSE(etcd.running());
}

TEST(EtcdServerProcessTest, PassesFlagsToEtcd) {
  KX_REQUIRE_ETCD_OR_SKIP();
  EtcdServerProcess ok({{"--auth-token-ttl=2"}, ""});
  ok.Start();
  EXPECT_TRUE(ok.running());
  EtcdServerProcess bad({{"--no-such-flag-here"}, ""});
  EXPECT_THROW(bad.Start(), std::runtime_error);
  EXPECT_FALSE(bad.running());
}

// A port picked for a server can be taken before the server listens on it,
// also by another test's etcd, which then answers there for this one: the
// start notices that the server answering is not its own, and moves to new
// ports.
TEST(EtcdServerProcessTest, StartOnPortsAnotherEtcdServesMovesToPortsOfItsOwn) {
  KX_REQUIRE_ETCD_OR_SKIP();
  EtcdServerProcess other;
  other.Start();
  other.CtlPut("fixture/owner", other.name());

  struct Case {
    const char* taken;
    bool client_port;
    bool peer_port;
  };
  const Case cases[] = {
      {"the other's client port", true, false},
      {"the other's peer port", false, true},
      {"both of the other's ports", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    EtcdServerProcess::Options options;
    if (c.client_port) options.client_port = other.client_port();
    if (c.peer_port) options.peer_port = other.peer_port();
    EtcdServerProcess etcd(options);
    ASSERT_NO_THROW(etcd.Start());
    EXPECT_NE(etcd.client_port(), other.client_port());
    EXPECT_NE(etcd.peer_port(), other.peer_port());
    EXPECT_EQ(etcd.Ended(), "");
    ASSERT_TRUE(etcd.running());
    // The first start lost its port; a later one serves.
    EXPECT_NE(etcd.LogTail(std::string::npos).find("=== etcd started (start 2)"),
              std::string::npos);
    // Each server holds its own data.
    EXPECT_EQ(etcd.CtlGet("fixture/owner"), "");
    etcd.CtlPut("fixture/owner", etcd.name());
    EXPECT_EQ(etcd.CtlGet("fixture/owner"), etcd.name());
    EXPECT_EQ(other.CtlGet("fixture/owner"), other.name());
  }
}

// A restart keeps its ports: when another etcd took them meanwhile, the
// restart fails and says so, instead of passing that server off as its own.
TEST(EtcdServerProcessTest, RestartOnAPortAnotherEtcdTookFails) {
  KX_REQUIRE_ETCD_OR_SKIP();
  EtcdServerProcess etcd;
  etcd.Start();
  etcd.Kill();
  EtcdServerProcess::Options options;
  options.client_port = etcd.client_port();
  EtcdServerProcess other(options);
  other.Start();
  ASSERT_EQ(other.client_port(), etcd.client_port());

  try {
    etcd.Start();
    ADD_FAILURE() << "the restart took " << other.name() << " for its own";
  } catch (const std::runtime_error& e) {
    // Seen as the other answering, or as its own end if that came first.
    const std::string why = e.what();
    EXPECT_TRUE(why.find("another etcd answers on " + etcd.endpoint()) != std::string::npos ||
                why.find("address already in use") != std::string::npos)
        << why;
  }
  EXPECT_FALSE(etcd.running());
  EXPECT_EQ(etcd.client_port(), other.client_port());
}

}  // namespace
}  // namespace plimb::tesk::testing
