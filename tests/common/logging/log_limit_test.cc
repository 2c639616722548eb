// Per-site rate limiting: the recorder's windows and the limit prefix.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk {
namespace {

using common::LogLimitRecorder;
using ::testing::ElementsAre;
using testing::LogCapture;

// The fake clock of the recorders in this file, in whole seconds.
int64_t fake_now_s = 0;
int64_t FakeNow() { return fake_now_s; }

constexpr const char* kFile = "/src/common/some_file.cc";

// One hit of a site: the second at which it happens and what the recorder
// answers (kSuppressed, or the count it reports).
constexpr int64_t kSuppressed = -1;
struct Hit {
  int64_t at_s;
  int64_t expect;
};

struct WindowCase {
  const char* name;
  int64_t interval_s;
  uint64_t count_limit;
  std::vector<Hit> hits;
};

TEST(LogLimitRecorderTest, WindowsFollowTheTable) {
  const std::vector<WindowCase> cases = {
      {"one per ten seconds", 10, 1, {{0, 1}, {1, kSuppressed}, {2, kSuppressed}, {12, 4}}},
      {"ten per second",
       1,
       10,
       {{5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 5}, {5, 6}, {5, 7}, {5, 8}, {5, 9}, {5, 10},
        {5, kSuppressed}, {5, kSuppressed}, {5, kSuppressed}, {5, kSuppressed},
        {5, kSuppressed}, {6, 16}}},
      {"count limit zero still lets one through",
       5,
       0,
       {{100, 1}, {101, kSuppressed}, {104, kSuppressed}, {105, 4}, {106, kSuppressed}}},
      {"window starts at the first hit after the last window, not on a grid",
       10,
       1,
       {{3, 1}, {13, 2}, {22, kSuppressed}, {23, 3}}},
      {"a new site opens a window even before the clock reaches the interval",
       10,
       0,
       {{2, 1}, {3, kSuppressed}}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogLimitRecorder recorder(&FakeNow);
    for (size_t i = 0; i < c.hits.size(); ++i) {
      SCOPED_TRACE("hit " + std::to_string(i));
      fake_now_s = c.hits[i].at_s;
      uint64_t count = 777;
      const bool limited = recorder.ShouldLimit(kFile, 10, c.interval_s, c.count_limit, &count);
      if (c.hits[i].expect == kSuppressed) {
        EXPECT_TRUE(limited);
        EXPECT_EQ(count, 777u) << "a suppressed statement reports no count";
      } else {
        EXPECT_FALSE(limited);
        EXPECT_EQ(count, static_cast<uint64_t>(c.hits[i].expect));
      }
    }
  }
}

TEST(LogLimitRecorderTest, ZeroOrNegativeIntervalNeverLimitsNorWritesCount) {
  LogLimitRecorder recorder(&FakeNow);
  for (int64_t interval : {0, -5}) {
    for (int i = 0; i < 5; ++i) {
      uint64_t count = 777;
      EXPECT_FALSE(recorder.ShouldLimit(kFile, 1, interval, 1, &count));
      EXPECT_EQ(count, 777u);
    }
  }
}

TEST(LogLimitRecorderTest, SitesAreKeyedByFileContentAndLine) {
  LogLimitRecorder recorder(&FakeNow);
  fake_now_s = 50;
  uint64_t count = 0;
  const std::string same_file_elsewhere(kFile);
  EXPECT_FALSE(recorder.ShouldLimit(kFile, 1, 10, 1, &count));
  EXPECT_TRUE(recorder.ShouldLimit(same_file_elsewhere, 1, 10, 1, &count));
  EXPECT_FALSE(recorder.ShouldLimit(kFile, 2, 10, 1, &count));
  EXPECT_FALSE(recorder.ShouldLimit("/src/other.cc", 1, 10, 1, &count));
  EXPECT_TRUE(recorder.ShouldLimit(kFile, 1, 10, 1, &count));
}

TEST(LogLimitRecorderTest, GetTimeSFollowsTheMonotonicClock) {
  // The coarse reading trails the precise one by up to a tick, so it lies
  // between a precise reading a tick before and one taken after it.
  struct timespec before, after;
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  const int64_t seconds = LogLimitRecorder::GetTimeS();
  ::clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(seconds, before.tv_sec - 1);
  EXPECT_LE(seconds, after.tv_sec);
}

TEST(MakeLimitStrTest, FormatsLimitIntervalAndCount) {
  EXPECT_EQ(common::MakeLimitStr(10, 1, 3), "[1/10:3]");
  EXPECT_EQ(common::MakeLimitStr(1, 10, 7), "[10/1:7]");
  EXPECT_EQ(common::MakeLimitStr(0, 10, 7), "");
  EXPECT_EQ(common::MakeLimitStr(-1, 10, 7), "");
}

// Through the statement: N records pass per interval, the prefix counts the
// statements of the window, and every thread has its own quota.
TEST(RateLimitedStatementTest, WritesLimitPerWindowWithCountingPrefix) {
  LogCapture capture;
  common::pl_recorder.SetClock(&FakeNow);
  fake_now_s = 1000;
  const auto site = [](int i) { TESK_LOG_LIMIT(indexclient_logger, warning, 10, 2) << "hit " << i; };
  for (int i = 0; i < 5; ++i) site(i);
  fake_now_s = 1010;
  site(5);
  common::pl_recorder.SetClock(&LogLimitRecorder::GetTimeS);
  EXPECT_THAT(capture.Messages(),
              ElementsAre("[2/10:1] hit 0", "[2/10:2] hit 1", "[2/10:6] hit 5"));
}

TEST(RateLimitedStatementTest, EachThreadHasItsOwnQuota) {
  LogCapture capture;
  const auto site = [] { TESK_LOG_LIMIT(indexclient_logger, warning, 1000000, 1) << "once"; };
  site();
  site();
  std::thread([&] {
    site();
    site();
  }).join();
  EXPECT_THAT(capture.Messages(), ElementsAre("[1/1000000:1] once", "[1/1000000:1] once"));
}

// One site compiled twice (a template's instances) is still one site: both
// instances count in the same window.
template <typename T>
void TemplateSite(T value) {
  TESK_LOG_LIMIT(indexclient_logger, warning, 1000000, 2) << "value " << value;
}

TEST(RateLimitedStatementTest, InstancesOfOneSiteShareItsWindow) {
  LogCapture capture;
  TemplateSite(1);
  TemplateSite(2.5);
  TemplateSite(3);
  TemplateSite(4.5);
  std::thread([] { TemplateSite(5.5); }).join();
  EXPECT_THAT(capture.Messages(), ElementsAre("[2/1000000:1] value 1", "[2/1000000:2] value 2.5",
                                              "[2/1000000:1] value 5.5"));
}

TEST(RateLimitedStatementTest, UnlimitedStatementHasNoLimitPrefix) {
  LogCapture capture;
  for (int i = 0; i < 3; ++i) TESK_LOG_LIMIT(kc_logger, info, 0, 1) << "plain";
  EXPECT_THAT(capture.Messages(), ElementsAre("plain", "plain", "plain"));
}

// A rate-limited site written from a destructor that thread exit runs after it
// has destroyed the thread's recorder: the site must not reach into the dead
// recorder, and its records are written without limit.
void ExitSite() { TESK_LOG_LIMIT(indexclient_logger, warning, 1000000, 1) << "at exit"; }

struct LogsAtThreadExit {
  ~LogsAtThreadExit() {
    for (int i = 0; i < 3; ++i) ExitSite();
  }
};

TEST(RateLimitedStatementTest, StatementsAfterTheThreadsRecorderDiedAreWrittenUnlimited) {
  LogCapture capture;
  std::thread([] {
    // Built before the recorder, so destroyed after it.
    static thread_local LogsAtThreadExit logs_at_exit;
    (void)logs_at_exit;
    ExitSite();
    ExitSite();
  }).join();
  EXPECT_THAT(capture.Messages(), ElementsAre("[1/1000000:1] at exit", "[1/1000000:0] at exit",
                                              "[1/1000000:0] at exit", "[1/1000000:0] at exit"));
}

}  // namespace
}  // namespace plimb::tesk
