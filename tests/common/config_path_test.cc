/*
 * Checks the process-wide default path that a Configs takes as its config_file when it is built.
 * Setting a path changes what later readers get, and setting an empty one brings back
 * /etc/tesk/tesk.conf. The path is shared state, so a test that changes it must put the default
 * back for those that follow.
 */
#include "common/config_path.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/configs.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::common {
namespace {

TEST(ConfigPath, DefaultsToEtcTeskConf) {
  EXPECT_EQ(DefaultConfigPath(), "/etc/tesk/tesk.conf");
  EXPECT_EQ(Configs("global").config_file, "/etc/tesk/tesk.conf");
}

TEST(ConfigPath, ReplacedPathBecomesEveryReadersConfigFile) {
  {
    testing::ScopedConfigFile file("[kvclient]\nkc_kv_client_type = etcd\n");
    Configs conf("kvclient");
    EXPECT_EQ(conf.config_file, file.path());
    conf.ReadConfFile(conf.config_file);
    EXPECT_EQ(conf.kc_kv_client_type, "etcd");
    // A file cannot move the reader elsewhere: the path is taken before reading.
    conf.SetDefaultVal();
    EXPECT_EQ(conf.config_file, file.path());
  }
  // Leaving the block destroys the scoped file, which also undoes the replaced path.
  EXPECT_EQ(Configs("global").config_file, "/etc/tesk/tesk.conf");
}

TEST(ConfigPath, EmptyPathRestoresTheDefault) {
  SetDefaultConfigPath("/tmp/somewhere.conf");
  EXPECT_EQ(DefaultConfigPath(), "/tmp/somewhere.conf");
  SetDefaultConfigPath("");
  EXPECT_EQ(DefaultConfigPath(), "/etc/tesk/tesk.conf");
}

TEST(ConfigPath, ConcurrentSetAndRead) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string mine = "/tmp/path" + std::to_string(t);
      for (int i = 0; i < 1000; ++i) {
        SetDefaultConfigPath(mine);
        const std::string seen = DefaultConfigPath();
        // Another thread may set its own path between the two calls, so only the common prefix is
        // certain.
        EXPECT_EQ(seen.rfind("/tmp/path", 0), 0u) << seen;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  SetDefaultConfigPath("");
}

}  // namespace
}  // namespace plimb::tesk::common
