// LogCapture beside the library's asynchronous file sink, with many threads
// logging: every record arrives whole, and captures come and go while records
// are under way. Under --tsan and --asan these show that a capture reads a
// record only while it lives, that the feeding thread's release of a record
// both sinks saw is seen ordered after the capture's reads, and that no
// capture tears down anything a logging thread still uses.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/gateway_fixture.h"
#include "support/log_capture.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::testing {
namespace {

// The library's own set-up, once per process: the asynchronous file sink
// comes first in the core, so a capture made afterwards reads each record
// after the file sink has queued it for its feeding thread.
void SetUpFileLogging() {
  static std::once_flag once;
  std::call_once(once, [] { Logger::Initialize(GatewayLogSettingsPath(), LOG_SERVICE_KVCLIENT); });
}

std::string MessageOf(int thread, int index) {
  return "record " + std::to_string(thread) + "/" + std::to_string(index) +
         " long enough to live outside the string";
}

TEST(LogCaptureUnderSanitizers, ReadsEveryRecordWholeWhileTheFileSinkHoldsItToo) {
  SetUpFileLogging();
  LogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kRecords = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) TESK_LOG(common_logger, info) << MessageOf(t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  Logger::Flush();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRecords; ++i) expected.insert(MessageOf(t, i));
  }
  const std::vector<std::string> messages = capture.Messages();
  EXPECT_EQ(messages.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()), expected);
}

TEST(LogCaptureUnderSanitizers, CapturesComeAndGoWhileThreadsLog) {
  SetUpFileLogging();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &stop] {
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        TESK_LOG(common_logger, info) << MessageOf(t, i);
      }
    });
  }
  for (int round = 0; round < 200 && !HasFailure(); ++round) {
    LogCapture capture;
    EXPECT_TRUE(capture.WaitFor("record ", std::chrono::seconds(10)));
    for (const std::string& message : capture.Messages()) {
      EXPECT_EQ(message.rfind("record ", 0), 0u) << message;
      EXPECT_NE(message.find(" long enough to live outside the string"), std::string::npos)
          << message;
    }
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace plimb::tesk::testing
