/*
 * Puts the exported gateway functions on top of an in-memory store by swapping the client factory
 * registered as "tesk". SetUp puts the configuration file and the factory in place before a test
 * opens the library, and TearDown closes the library before it takes them away. What the gateway
 * did is then read from the captured log records and from the configurations the factory noted.
 */
#include "support/gateway_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gateway/kx_teskdb.h"

namespace plimb::tesk::testing {

namespace coord = common::coordinator;

// The static's initializer runs once per process, so later calls return the same path even if the
// working folder has changed since.
std::string GatewayLogSettingsPath() {
  static const std::string path = [] {
    const std::filesystem::path dir = std::filesystem::current_path() / "gateway_test_logs";
    std::filesystem::create_directories(dir);
    const std::filesystem::path settings = dir / "tesk_log.conf";
    const std::filesystem::path own = dir / ("tesk_log.conf." + std::to_string(getpid()));
    {
      // The inner scope closes the stream, and so flushes it, before the rename below; otherwise
      // an incomplete file could be moved into place.
      std::ofstream out(own, std::ios::trunc);
      out << "[Core]\nFilter=\"%Severity% >= trace\"\nFileDir=\"" << dir.string()
          << "\"\nTarget=\"" << dir.string() << "\"\nMaxSize=4194304\n";
    }
    std::filesystem::rename(own, settings);
    return settings.string();
  }();
  return path;
}

std::vector<char> WritableText(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return buffer;
}

void GatewayFixture::SetUp() {
  config = std::make_unique<ScopedConfigFile>(ConfigText());
  // The factory captures copies of the shared pointers, not `this`, so it stays usable without the
  // fixture. A test that assigns another `store` after SetUp does not change what the factory
  // uses.
  auto store_for_factory = store;
  auto built = built_;
  previous_tesk_ = coord::SetClientFactoryForTesting(
      "tesk", [store_for_factory, built](const coord::ClientConf& conf) {
        {
          std::lock_guard<std::mutex> lock(built->mu);
          built->confs.push_back(conf);
        }
        return NewInMemoryClient(store_for_factory);
      });
  capture = std::make_unique<LogCapture>();
}

void GatewayFixture::TearDown() {
  // Closing comes first, while the configuration file, the factory and the capture are all still
  // there.
  Kx_Close();
  coord::SetClientFactoryForTesting("tesk", previous_tesk_);
  capture.reset();
  config.reset();
}

std::vector<coord::ClientConf> GatewayFixture::Confs() const {
  std::lock_guard<std::mutex> lock(built_->mu);
  return built_->confs;
}

// `extra` lands after the [kvclient] lines, so keys in it that come without a section header
// belong to that section.
std::string GatewayFixture::ConfigText(const std::string& extra) {
  return "[global]\nlog_config_file = " + GatewayLogSettingsPath() +
         "\n[kvmaster]\nkm_addr_list = " + kMasterAddresses +
         "\n[kvclient]\nkc_kv_client_type = etcd\n" + extra;
}

bool GatewayFixture::Logged(boost::log::trivial::severity_level severity,
                            const std::string& message) const {
  for (const LogCapture::Record& record : capture->Records()) {
    if (record.channel == "kvclient" && record.severity == severity &&
        record.message == message) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> GatewayFixture::GatewayMessages() const {
  std::vector<std::string> messages;
  for (const LogCapture::Record& record : capture->Records()) {
    if (record.channel == "kvclient") messages.push_back(record.message);
  }
  return messages;
}

void GatewayFixture::Open() {
  // When opening fails, ASSERT_EQ returns before Clear and the records of the attempt stay. After
  // a success they are dropped, so Logged and GatewayMessages see only what came later.
  ASSERT_EQ(Kx_Open(), 0);
  capture->Clear();
}

}  // namespace plimb::tesk::testing
