// The bounded cache behind the C library fallback of GetErrorMessage. These
// tests fill process-wide state, so they live in their own executable.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/error_code.h"

namespace plimb::tesk::error {
namespace {

TEST(ErrorTextCache, ConcurrentFirstLookupsAgreeOnOnePointer) {
  constexpr int kThreads = 8, kNumbers = 300, kBase = 50000;
  std::vector<std::vector<const char*>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNumbers; ++i) {
        int number = kBase + i;
        got[t].push_back(GetErrorMessage(t % 2 ? number : -number));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kNumbers; ++i) {
    EXPECT_EQ(got[0][i], std::generic_category().message(kBase + i));
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][i], got[0][i]) << i;
  }
}

TEST(ErrorTextCache, PeerCodesCannotGrowItWithoutBound) {
  const char* early = GetErrorMessage(100000);
  EXPECT_STREQ(early, "Unknown error 100000");
  for (int number = 100001; number < 100000 + 5000; ++number) GetErrorMessage(number);

  // Past the bound, unknown numbers are answered without their number...
  EXPECT_STREQ(GetErrorMessage(200000), "Unknown error");
  EXPECT_STREQ(GetErrorMessage(-200001), "Unknown error");
  // ...while system error numbers and texts cached earlier are unaffected.
  EXPECT_EQ(GetErrorMessage(EPIPE), std::generic_category().message(EPIPE));
  EXPECT_EQ(GetErrorMessage(EPIPE), GetErrorMessage(-EPIPE));
  EXPECT_EQ(GetErrorMessage(100000), early);
  // The table and the framework names never go through the cache.
  EXPECT_STREQ(GetErrorMessage(12308), "connect fail");
  EXPECT_STREQ(GetErrorMessage(1008), "ERPCTIMEDOUT");
}

}  // namespace
}  // namespace plimb::tesk::error
