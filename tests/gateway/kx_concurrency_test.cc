// The gateway functions on several threads at once, and a Kx_Close or a
// broken operation while calls are waiting for the back end.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/kx_teskdb.h"
#include "support/gateway_fixture.h"

namespace plimb::tesk::testing {
namespace {

using boost::log::trivial::error;

using ConcurrencyTest = OpenGatewayFixture;

// Each thread works only on keys under its own prefix, such as "t3/k17", so no other thread can
// change what it reads back. The closing slash of the prefix keeps one thread's scan away from
// another's keys.
TEST_F(ConcurrencyTest, KeyCallsFromSeveralThreadsSeeTheirOwnKeys) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        auto key = WritableText("t" + std::to_string(t) + "/k" + std::to_string(i));
        auto value = WritableText("v" + std::to_string(i));
        char* read = nullptr;
        bool exists = false;
        // The order matters: read is turned into a string only after Kx_GetKV has returned 0. A
        // failing step skips the rest, including the delete, so the leftover key also shows up in
        // the checks after the loop.
        if (Kx_PutKV(key.data(), value.data()) != 0 || Kx_GetKV(key.data(), &read) != 0 ||
            std::string(read) != value.data() || Kx_KeyExist(key.data(), &exists) != 0 ||
            !exists || Kx_DeleteKV(key.data()) != 0) {
          failures.fetch_add(1);
        }
        free_one(read);
      }
      auto prefix = WritableText("t" + std::to_string(t) + "/");
      char** keys = nullptr;
      char** values = nullptr;
      // Starts at 1 so that a call that succeeds without writing the count is noticed.
      unsigned long count = 1;
      if (Kx_GetKVWithPrefix(prefix.data(), &keys, &values, &count) != 0 || count != 0) {
        failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(store->Content().empty());
}

// Callers run through 100 open and close cycles. Their results depend on timing, so only the
// opens, the closes and the final client count are checked.
TEST_F(ConcurrencyTest, OpenAndCloseWhileOtherThreadsCall) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([t, &stop] {
      auto key = WritableText("k" + std::to_string(t));
      while (!stop.load()) {
        char* read = nullptr;
        Kx_PutKV(key.data(), key.data());  // 1 while closed, else 0
        if (Kx_GetKV(key.data(), &read) == 0) free_one(read);
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(Kx_Open(), 0);
    EXPECT_EQ(Kx_Close(), 0);
  }
  stop = true;
  // The callers must be joined before the count, since a call still running keeps its client
  // alive.
  for (auto& thread : callers) thread.join();
  EXPECT_EQ(store->LiveClients(), 0);
}

// Kx_Open and Kx_Close from several threads at once: every open succeeds and
// builds its own client, and none is left after the last close.
TEST_F(ConcurrencyTest, OpenAndCloseOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  const size_t built_before = Confs().size();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < kRounds; ++i) {
        if (Kx_Open() != 0) failures.fetch_add(1);
        // The result is not checked, because the closes of the four threads interleave freely.
        Kx_Close();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Counted against the earlier size: 4 threads times 50 rounds must add exactly 200 client
  // configurations.
  EXPECT_EQ(Confs().size() - built_before, static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(store->LiveClients(), 0);
}

TEST_F(ConcurrencyTest, CloseDuringACallKeepsTheClientUntilTheCallReturns) {
  store->Set("k", "v");
  store->HoldOperations();
  auto call = std::async(std::launch::async, [] {
    auto key = WritableText("k");
    char* read = nullptr;
    const int result = Kx_GetKV(key.data(), &read);
    // Copied before free_one releases the buffer.
    const std::string value = read != nullptr ? read : "";
    free_one(read);
    return std::make_pair(result, value);
  });
  // Waiting until the call is held makes sure it has its client before the close. On failure the
  // release must come first, because the future from std::async blocks in its destructor until the
  // call ends.
  if (!store->WaitForHeld(1)) {
    store->ReleaseOperations();  // let the caller finish before failing
    FAIL() << "the call never reached the back end";
  }
  EXPECT_EQ(Kx_Close(), 0);
  EXPECT_EQ(store->LiveClients(), 1);  // the waiting call holds it
  store->ReleaseOperations();
  EXPECT_EQ(call.get(), std::make_pair(0, std::string("v")));
  EXPECT_EQ(store->LiveClients(), 0);
}

// A promise dropped by the back end must come back as result 1 and an error record, not as an
// exception out of Kx_PutKV or an endless wait.
TEST_F(ConcurrencyTest, ABrokenOperationFailsTheCallWithARecord) {
  store->HoldOperations();
  auto call = std::async(std::launch::async, [] {
    auto key = WritableText("k");
    return Kx_PutKV(key.data(), key.data());
  });
  if (!store->WaitForHeld(1)) {
    store->ReleaseOperations();  // let the caller finish before failing
    FAIL() << "the call never reached the back end";
  }
  store->DropHeldOperations();  // the back end gives up: the promise breaks
  EXPECT_EQ(call.get(), 1);
  EXPECT_TRUE(Logged(error, "Kx_PutKV failed: Broken promise"));
}

}  // namespace
}  // namespace plimb::tesk::testing
