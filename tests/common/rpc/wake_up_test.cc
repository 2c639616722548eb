// The transport's waits against lost wake-ups. Each wait here ends by an
// event it is owed (a task queued, an answer read), never by a later,
// unrelated one: callers start together after an idle period (the idle
// workers, the I/O threads and earlier callers have stopped spinning and
// sleep), do one thing each, and nothing else happens until every one of
// them is done. A wake-up that is lost leaves a caller waiting for good (or
// until its deadline), so each caller's wait is bounded and checked. Many
// rounds, quiet and beside BusyCores (spinners then lose their cores, and
// every wait sleeps).
//
// Covered: the worker pool's rule that new work wakes a sleeper unless a
// spinner looked at the queue within the last 10 us (and that a taken task
// wakes another sleeper for the rest); a synchronous caller that reads its
// connection itself (Connection::ReadUntil) beside callers that sleep, and
// asynchronous calls on the same connection, whose answers the loop must
// read once the caller has handed the read side back; streams, whose
// messages go through the I/O threads and the workers in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/server/server.h"
#include "common/rpc/stream.h"
#include "common/rpc/worker_pool.h"
#include "support/busy_cores.h"
#include "support/echo_service.h"
#include "support/rpc_test.pb.h"

namespace plimb::tesk::rpc {
namespace {

using WakeClock = std::chrono::steady_clock;

// Most a caller may wait for its own work, even on a loaded machine under a
// sanitizer beside BusyCores (under ASan+UBSan at load 55 on 8 cores, with
// other tests' BusyCores beside, a whole round of 4 callers once took
// 3.2 s); a lost wake-up waits for ever, or until a call's 30 s deadline.
constexpr auto kWakeBound = std::chrono::seconds(10);
// Long enough for every spinner to give up (they spin 50 us at most).
constexpr auto kIdle = std::chrono::milliseconds(3);
constexpr int kWakeRounds = 60;
const int kCrowds[] = {2, 4, 16};

// `size` threads that, each round, start together after the idle period:
// they sleep until the round begins, then meet at a spinning start line and
// run the round's function (with their index) at once. Made and run by one
// thread.
class Crowd {
 public:
  explicit Crowd(int size) : size_(size) {
    for (int i = 0; i < size; ++i) threads_.emplace_back([this, i] { Member(i); });
  }
  ~Crowd() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    start_cv_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // One round: sleeps kIdle, lets every member run `fn`, and waits until
  // all returned (each member's function bounds its own wait).
  void Round(const std::function<void(int)>& fn) {
    std::this_thread::sleep_for(kIdle);
    std::unique_lock<std::mutex> lock(mu_);
    fn_ = &fn;
    at_line_.store(0);
    finished_ = 0;
    ++generation_;
    start_cv_.notify_all();
    done_cv_.wait(lock, [this] { return finished_ == size_; });
    fn_ = nullptr;
  }

 private:
  void Member(int index) {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* fn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        start_cv_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        fn = fn_;
      }
      at_line_.fetch_add(1);
      while (at_line_.load() < size_) std::this_thread::yield();
      (*fn)(index);
      std::lock_guard<std::mutex> lock(mu_);
      if (++finished_ == size_) done_cv_.notify_all();
    }
  }

  const int size_;
  std::mutex mu_;  // guards everything below but at_line_
  std::condition_variable start_cv_;
  std::condition_variable done_cv_;
  bool quit_ = false;
  uint64_t generation_ = 0;
  const std::function<void(int)>* fn_ = nullptr;
  int finished_ = 0;
  std::atomic<int> at_line_{0};
  std::vector<std::thread> threads_;
};

// The longest wait of the rounds, and how many waits passed the bound.
struct Waits {
  ~Waits() {
    std::printf("  longest wait %ld us\n", static_cast<long>(std::chrono::duration_cast<
                                             std::chrono::microseconds>(longest).count()));
  }
  void Note(WakeClock::duration waited) {
    std::lock_guard<std::mutex> lock(mu);
    longest = std::max(longest, waited);
    if (waited > kWakeBound) ++late;
  }
  std::mutex mu;  // guards the fields below
  WakeClock::duration longest{0};
  int late = 0;
};

std::string Describe(int crowd, bool busy) {
  std::printf("%d callers%s\n", crowd, busy ? " beside BusyCores" : ", quiet");
  return std::to_string(crowd) + " callers" + (busy ? " beside BusyCores" : ", quiet");
}

long Ms(WakeClock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A flag a task sets, and a bounded wait for it.
class Signal {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(WakeClock::duration bound) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return set_; });
  }

 private:
  std::mutex mu_;  // guards set_
  std::condition_variable cv_;
  bool set_ = false;
};

// Never destroyed, as the runtime's: its threads are detached.
WorkerPool& FourWorkers() {
  static WorkerPool* pool = new WorkerPool(4);
  return *pool;
}

TEST(WakeUpWorkerPool, TasksSubmittedTogetherAfterAnIdlePeriodAllRun) {
  WorkerPool& pool = FourWorkers();
  for (const bool busy : {false, true}) {
    for (const int crowd : kCrowds) {
      SCOPED_TRACE(Describe(crowd, busy));
      const auto load = testing::MaybeBusyCores(busy);
      Crowd callers(crowd);
      Waits waits;
      for (int round = 0; round < kWakeRounds; ++round) {
        callers.Round([&](int index) {
          // Odd callers queue two tasks at once (one lock, one wake-up):
          // the worker that takes the first must see that the second is
          // taken too.
          const int tasks = index % 2 == 0 ? 1 : 2;
          std::vector<std::shared_ptr<Signal>> ran;
          const WakeClock::time_point start = WakeClock::now();
          {
            WorkerPool::Batch batch(pool);
            for (int t = 0; t < tasks; ++t) {
              auto signal = std::make_shared<Signal>();
              ran.push_back(signal);
              pool.Submit([signal] { signal->Set(); });
            }
          }
          for (const auto& signal : ran) {
            const bool in_time = signal->WaitFor(2 * kWakeBound);
            waits.Note(WakeClock::now() - start);
            EXPECT_TRUE(in_time) << "a task queued in round " << round << " never ran";
          }
        });
      }
      EXPECT_EQ(waits.late, 0) << "longest wait " << Ms(waits.longest) << " ms";
    }
  }
}

// An echo server, a channel to it (one connection) and a caller's call.
class WakeUpCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ChannelOptions options;
    // Far past kWakeBound: a call must not end by its deadline.
    options.timeout_ms = 30000;
    options.max_retry = 0;
    ASSERT_EQ(channel_.Init(server_.address().c_str(), &options), 0);
    // The connection exists before the first round.
    Controller cntl;
    kxtest::EchoRequest request;
    kxtest::EchoResponse response;
    request.set_message("hello");
    kxtest::EchoService_Stub(&channel_).Echo(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }

  // How a caller calls.
  enum class How { kSync, kAsync, kAsyncInline };

  // One call; returns how long until its outcome was in the caller's hands.
  // `delay_ms`: the server answers that much later, so that synchronous
  // callers have stopped spinning and read or sleep.
  WakeClock::duration Call(How how, int index, int round, int delay_ms) {
    kxtest::EchoService_Stub stub(&channel_);
    kxtest::EchoRequest request;
    kxtest::EchoResponse response;
    request.set_message("r" + std::to_string(round) + "c" + std::to_string(index));
    if (delay_ms > 0) request.set_delay_ms(delay_ms);
    Controller cntl;
    const WakeClock::time_point start = WakeClock::now();
    if (how == How::kSync) {
      stub.Echo(&cntl, &request, &response, nullptr);
    } else {
      cntl.set_done_runs_inline(how == How::kAsyncInline);
      Signal done;
      stub.Echo(&cntl, &request, &response, NewCallback(&done, &Signal::Set));
      // The closure must run whatever happens: the call's objects are ours.
      if (!done.WaitFor(2 * kWakeBound)) {
        ADD_FAILURE() << "an asynchronous call of round " << round << " never ended";
        done.WaitFor(std::chrono::seconds(60));
      }
    }
    const WakeClock::duration waited = WakeClock::now() - start;
    EXPECT_FALSE(cntl.Failed()) << "round " << round << ": " << cntl.ErrorText();
    EXPECT_EQ(response.message(), request.message());
    return waited;
  }

  // Rounds of `crowd` callers, each calling as `how(index)` says.
  void RunRounds(int crowd, bool busy, const std::function<How(int)>& how) {
    SCOPED_TRACE(Describe(crowd, busy));
    const auto load = testing::MaybeBusyCores(busy);
    Crowd callers(crowd);
    Waits waits;
    for (int round = 0; round < kWakeRounds; ++round) {
      callers.Round([&](int index) { waits.Note(Call(how(index), index, round, round % 2)); });
    }
    EXPECT_EQ(waits.late, 0) << "longest call " << Ms(waits.longest) << " ms";
  }

  kxtest::EchoServer server_;
  Channel channel_;
};

TEST_F(WakeUpCalls, SynchronousCallersStartingTogetherAfterAnIdlePeriodAllReturn) {
  for (const bool busy : {false, true}) {
    for (const int crowd : kCrowds) RunRounds(crowd, busy, [](int) { return How::kSync; });
  }
}

TEST_F(WakeUpCalls, AsynchronousCallsBesideAReadingCallerAllEnd) {
  // One synchronous caller (it reads the connection while it waits), the
  // others asynchronous, their done on a worker or where the answer is read.
  for (const bool busy : {false, true}) {
    for (const int crowd : kCrowds) {
      RunRounds(crowd, busy, [](int index) {
        return index == 0 ? How::kSync : index % 2 == 0 ? How::kAsync : How::kAsyncInline;
      });
    }
  }
}

// Echoes every message of the streams it accepts.
class WakeEchoHandler : public StreamInputHandler {
 public:
  int on_received_messages(StreamId id, IOBuf* const messages[], size_t size) override {
    for (size_t i = 0; i < size; ++i) EXPECT_EQ(StreamWrite(id, *messages[i]), 0);
    return 0;
  }
  void on_idle_timeout(StreamId) override {}
  void on_closed(StreamId) override {}
};

class WakeEchoStreamService : public kxtest::StreamService {
 public:
  void Open(google::protobuf::RpcController* controller, const kxtest::StreamRequest*,
            kxtest::StreamResponse*, google::protobuf::Closure* done) override {
    ClosureGuard guard(done);
    StreamOptions options;
    options.handler = &handler_;
    StreamId id;
    StreamAccept(&id, *static_cast<Controller*>(controller), &options);
  }

 private:
  WakeEchoHandler handler_;  // the server's streams close before it is deleted
};

// Counts the echoes a client stream receives.
class EchoCounter : public StreamInputHandler {
 public:
  int on_received_messages(StreamId, IOBuf* const[], size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    received_ += static_cast<int>(size);
    cv_.notify_all();
    return 0;
  }
  void on_idle_timeout(StreamId) override {}
  void on_closed(StreamId) override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool WaitForReceived(int count, WakeClock::duration bound) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return received_ >= count; });
  }
  bool WaitForClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return closed_; });
  }

 private:
  std::mutex mu_;  // guards received_ and closed_
  std::condition_variable cv_;
  int received_ = 0;
  bool closed_ = false;
};

TEST(WakeUpStreams, MessagesWrittenTogetherAfterAnIdlePeriodAreAllEchoed) {
  Server server;
  server.AddService(new WakeEchoStreamService(), SERVER_OWNS_SERVICE);
  ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
  Channel channel;
  ChannelOptions channel_options;
  channel_options.timeout_ms = 30000;
  ASSERT_EQ(channel.Init(server.listen_address(), &channel_options), 0);
  constexpr int kMostStreams = 16;
  std::vector<std::unique_ptr<EchoCounter>> counters;
  std::vector<StreamId> ids;
  for (int i = 0; i < kMostStreams; ++i) {
    counters.push_back(std::make_unique<EchoCounter>());
    Controller cntl;
    StreamOptions options;
    options.handler = counters.back().get();
    StreamId id;
    ASSERT_EQ(StreamCreate(&id, cntl, &options), 0);
    kxtest::StreamRequest request;
    kxtest::StreamResponse response;
    kxtest::StreamService_Stub(&channel).Open(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    ids.push_back(id);
  }
  std::vector<int> written(kMostStreams, 0);
  for (const bool busy : {false, true}) {
    for (const int crowd : kCrowds) {
      SCOPED_TRACE(Describe(crowd, busy));
      const auto load = testing::MaybeBusyCores(busy);
      Crowd writers(crowd);
      Waits waits;
      for (int round = 0; round < kWakeRounds; ++round) {
        writers.Round([&](int index) {
          const WakeClock::time_point start = WakeClock::now();
          ASSERT_EQ(StreamWrite(ids[index], IOBuf(std::string(100, 'm'))), 0);
          const int want = ++written[index];
          const bool in_time = counters[index]->WaitForReceived(want, 2 * kWakeBound);
          waits.Note(WakeClock::now() - start);
          EXPECT_TRUE(in_time) << "an echo of round " << round << " never came";
        });
      }
      EXPECT_EQ(waits.late, 0) << "longest echo " << Ms(waits.longest) << " ms";
    }
  }
  for (StreamId id : ids) StreamClose(id);
  for (auto& counter : counters) EXPECT_TRUE(counter->WaitForClosed());
  server.Stop();
  server.Join();
}

}  // namespace
}  // namespace plimb::tesk::rpc
