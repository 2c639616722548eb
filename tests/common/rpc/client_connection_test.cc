// A synchronous caller that waits reads its connection itself: every frame
// it reads (other calls' answers, stream messages) reaches its owner as if
// the I/O thread had read it, and the read side goes back to the I/O thread
// with nothing lost, however the frames interleave.
#include "common/rpc/client_connection.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/server/server.h"
#include "common/rpc/stream.h"
#include "common/spin_wait.h"
#include "support/echo_service.h"
#include "support/rpc_test.pb.h"

namespace plimb::tesk::rpc {
namespace {

using kxtest::EchoRequest;
using kxtest::EchoResponse;

constexpr auto kReadSideHangGuard = std::chrono::seconds(60);  // hang guard only

// Whether thread `tid` of this process is blocked in poll: a caller that
// reads its connection waits there for input (Connection::ReadUntil); one
// that sleeps waits on a futex.
bool BlockedInPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Records a stream's messages in order.
class Collector : public StreamInputHandler {
 public:
  int on_received_messages(StreamId, IOBuf* const messages[], size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < size; ++i) messages_.push_back(messages[i]->to_string());
    cv_.notify_all();
    return 0;
  }
  void on_idle_timeout(StreamId) override {}
  void on_closed(StreamId) override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool WaitMessages(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kReadSideHangGuard, [&] { return messages_.size() >= n; });
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kReadSideHangGuard, [&] { return closed_; });
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;  // guards messages_ and closed_
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  bool closed_ = false;
};

// Accepts each request's stream; the server's end only writes.
class AcceptingService : public kxtest::StreamService {
 public:
  void Open(google::protobuf::RpcController* controller, const kxtest::StreamRequest*,
            kxtest::StreamResponse* response, google::protobuf::Closure* done) override {
    ClosureGuard guard(done);
    StreamOptions options;
    options.handler = &sink_;
    StreamId id;
    ASSERT_EQ(StreamAccept(&id, *static_cast<Controller*>(controller), &options), 0);
    response->set_server_stream(static_cast<int64_t>(id));
  }

 private:
  Collector sink_;
};

// A server with the echo and the stream services, a channel to it (one
// connection), and a stream over that connection from the server to
// `received`.
class ReadSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_ = new kxtest::EchoServiceImpl(&server_);
    ASSERT_EQ(server_.AddService(echo_, SERVER_OWNS_SERVICE), 0);
    ASSERT_EQ(server_.AddService(new AcceptingService(), SERVER_OWNS_SERVICE), 0);
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
    ChannelOptions options;
    options.timeout_ms = 60'000;
    options.connection_group = "read_side";
    ASSERT_EQ(channel_.Init(server_.listen_address(), &options), 0);
    Controller cntl;
    StreamOptions stream_options;
    stream_options.handler = &received_;
    ASSERT_EQ(StreamCreate(&client_stream_, cntl, &stream_options), 0);
    kxtest::StreamService_Stub stub(&channel_);
    kxtest::StreamRequest request;
    kxtest::StreamResponse response;
    stub.Open(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    server_stream_ = static_cast<StreamId>(response.server_stream());
  }
  void TearDown() override {
    // The stream's handler (received_) must see on_closed before it goes.
    if (client_stream_ != INVALID_STREAM_ID) {
      StreamClose(client_stream_);
      EXPECT_TRUE(received_.WaitClosed());
    }
    server_.Stop();
    server_.Join();
  }

  // A synchronous echo of `message` (held by the server until released
  // when `hold`); the answer's message, or the error text.
  std::string Echo(const std::string& message, bool hold) {
    kxtest::EchoService_Stub stub(&channel_);
    Controller cntl;
    EchoRequest request;
    request.set_message(message);
    request.set_hold(hold);
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    return cntl.Failed() ? cntl.ErrorText() : response.message();
  }

  void WriteToClient(const std::string& message) {
    ASSERT_EQ(StreamWrite(server_stream_, IOBuf(message)), 0);
  }

  // Waits until the server holds `n` calls.
  bool WaitHeld(size_t n) {
    const auto guard = std::chrono::steady_clock::now() + kReadSideHangGuard;
    while (echo_->Held() < n) {
      if (std::chrono::steady_clock::now() > guard) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  Server server_;
  kxtest::EchoServiceImpl* echo_ = nullptr;  // owned by server_
  Channel channel_;
  Collector received_;
  StreamId client_stream_ = INVALID_STREAM_ID;
  StreamId server_stream_ = INVALID_STREAM_ID;
};

// Asynchronous calls whose done runs where the answer was read, recording
// the thread and the answer.
class InlineCalls {
 public:
  explicit InlineCalls(Channel* channel) : stub_(channel) {}

  void Issue(const std::string& message, bool hold) {
    auto call = std::make_unique<Call>();
    call->cntl.set_done_runs_inline(true);
    call->request.set_message(message);
    call->request.set_hold(hold);
    Call* raw = call.get();
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::move(call));
    }
    stub_.Echo(&raw->cntl, &raw->request, &raw->response,
               NewCallback(this, &InlineCalls::OnDone, raw));
  }
  // Waits until `n` calls ended.
  bool WaitDone(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kReadSideHangGuard, [&] { return done_ >= n; });
  }
  // The thread that completed the call of `message`.
  std::thread::id ThreadOf(const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    return thread_of_[message];
  }
  // Each call's answer (or error), by its message; each call ended once.
  void ExpectEveryAnswerOnce() {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(done_, calls_.size());
    for (const auto& call : calls_) {
      EXPECT_FALSE(call->cntl.Failed()) << call->cntl.ErrorText();
      EXPECT_EQ(call->response.message(), call->request.message());
      EXPECT_EQ(call->ended, 1) << call->request.message();
    }
  }

 private:
  struct Call {
    Controller cntl;
    EchoRequest request;
    EchoResponse response;
    int ended = 0;
  };
  void OnDone(Call* call) {
    std::lock_guard<std::mutex> lock(mu_);
    ++call->ended;
    ++done_;
    thread_of_[call->request.message()] = std::this_thread::get_id();
    cv_.notify_all();
  }

  kxtest::EchoService_Stub stub_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::map<std::string, std::thread::id> thread_of_;
  size_t done_ = 0;
};

// Four synchronous callers and eight asynchronous calls wait on one
// connection, which also carries a stream. The waiting caller that reads
// the connection handles the answers of others and stream messages, returns
// once its own answer is in while later frames follow, and the I/O thread
// reads the rest.
TEST_F(ReadSideTest, AWaitingCallerReadsOthersFramesAndHandsTheReadSideBack) {
  constexpr int kSync = 4;
  constexpr int kAsync = 8;
  std::vector<std::string> answers(kSync);
  std::vector<std::thread::id> sync_ids(kSync);
  std::vector<std::atomic<pid_t>> sync_tids(kSync);
  std::vector<std::thread> callers;
  for (int i = 0; i < kSync; ++i) {
    callers.emplace_back([&, i] {
      sync_ids[i] = std::this_thread::get_id();
      sync_tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      answers[i] = Echo("s" + std::to_string(i), true);
    });
  }
  InlineCalls async(&channel_);
  for (int i = 0; i < kAsync; ++i) async.Issue("a" + std::to_string(i), true);
  ASSERT_TRUE(WaitHeld(kSync + kAsync));
  // Past every caller's spin: one of them reads the connection, the others
  // sleep.
  const auto guard = std::chrono::steady_clock::now() + kReadSideHangGuard;
  while (std::none_of(sync_tids.begin(), sync_tids.end(),
                      [](const std::atomic<pid_t>& tid) { return BlockedInPoll(tid); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "no waiting caller reads the connection";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ASSERT_TRUE(echo_->Release("a0"));
  ASSERT_TRUE(async.WaitDone(1));
  const auto reader = std::find(sync_ids.begin(), sync_ids.end(), async.ThreadOf("a0"));
  ASSERT_NE(reader, sync_ids.end()) << "a0's answer was not read by a waiting caller";
  const int r = static_cast<int>(reader - sync_ids.begin());
  for (int i = 0; i < 3; ++i) WriteToClient("x" + std::to_string(i));
  ASSERT_TRUE(received_.WaitMessages(3));

  // The reader's answer amid others: it returns, the rest is still read.
  for (const char* m : {"a1", "a2"}) ASSERT_TRUE(echo_->Release(m));
  ASSERT_TRUE(echo_->Release("s" + std::to_string(r)));
  for (const char* m : {"a3", "a4"}) ASSERT_TRUE(echo_->Release(m));
  for (int i = 3; i < 6; ++i) WriteToClient("x" + std::to_string(i));
  callers[r].join();
  EXPECT_EQ(answers[r], "s" + std::to_string(r));
  ASSERT_TRUE(async.WaitDone(5));
  ASSERT_TRUE(received_.WaitMessages(6));

  // The others, interleaved with what is left.
  for (int i = 0, a = 5; i < kSync; ++i) {
    if (i == r) continue;
    ASSERT_TRUE(echo_->Release("s" + std::to_string(i)));
    if (a < kAsync) {
      ASSERT_TRUE(echo_->Release("a" + std::to_string(a++)));
    }
    WriteToClient("x" + std::to_string(6 + i));
  }
  for (int i = 0; i < kSync; ++i) {
    if (i == r) continue;
    callers[i].join();
    EXPECT_EQ(answers[i], "s" + std::to_string(i));
  }
  ASSERT_TRUE(async.WaitDone(kAsync));
  async.ExpectEveryAnswerOnce();
  ASSERT_TRUE(received_.WaitMessages(6 + kSync - 1));
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) expected.push_back("x" + std::to_string(i));
  for (int i = 0; i < kSync; ++i) {
    if (i != r) expected.push_back("x" + std::to_string(6 + i));
  }
  EXPECT_EQ(received_.messages(), expected);
}

// Marks the process busy (see common/spin_wait.h) while it lives, so that
// every wait sleeps at once: a synchronous caller then goes straight to
// reading its connection.
class NoSpinning {
 public:
  NoSpinning()
      : thread_([this] {
          while (!stop_.load()) {
            common::spin_internal::NoteLostCore(common::spin_internal::NowNs());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~NoSpinning() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Synchronous callers, asynchronous calls and stream messages all at once
// on one connection, every caller reading while it waits: each answer
// reaches its call once, the stream's messages arrive whole and in order.
TEST_F(ReadSideTest, MixedTrafficWithCallersReading) {
  NoSpinning no_spinning;
  constexpr int kSync = 4;
  constexpr int kSyncCalls = 200;
  constexpr int kAsyncCalls = 400;
  constexpr int kMessages = 400;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSync; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kSyncCalls; ++n) {
        const std::string message = "s" + std::to_string(i) + "." + std::to_string(n);
        if (Echo(message, false) != message) wrong.fetch_add(1);
      }
    });
  }
  InlineCalls async(&channel_);
  threads.emplace_back([&] {
    for (int n = 0; n < kAsyncCalls; ++n) {
      async.Issue("a" + std::to_string(n), false);
      // A few in flight at a time, so that they overlap the callers' waits.
      if (n % 8 == 7) {
        ASSERT_TRUE(async.WaitDone(n - 3));
      }
    }
  });
  threads.emplace_back([&] {
    for (int n = 0; n < kMessages; ++n) WriteToClient("m" + std::to_string(n));
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(async.WaitDone(kAsyncCalls));
  async.ExpectEveryAnswerOnce();
  ASSERT_TRUE(received_.WaitMessages(kMessages));
  std::vector<std::string> expected;
  for (int n = 0; n < kMessages; ++n) expected.push_back("m" + std::to_string(n));
  EXPECT_EQ(received_.messages(), expected);
}

}  // namespace
}  // namespace plimb::tesk::rpc
