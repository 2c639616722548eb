// The etcd test fixture itself: a real server that etcdctl reaches, survives a
// restart on its data, stalls while paused, and leaves no folder behind.
#include "support/etcd_server_process.h"

#include <signal.h>

#include <filesystem>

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

}  // namespace
}  // namespace plimb::tesk::testing
