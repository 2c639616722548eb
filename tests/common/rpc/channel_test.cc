// Calls over loopback: a Channel against our Server and its EchoService.
#include "common/rpc/channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/fault_hooks.h"
#include "common/rpc/frame_codec.h"
#include "common/rpc/rpc_errno.h"
#include "common/rpc/runtime.h"
#include "support/echo_service.h"
#include "support/latch.h"

namespace plimb::tesk::rpc {
namespace {

using kxtest::EchoRequest;
using kxtest::EchoResponse;
using kxtest::EchoServer;

using Latch = testing::Latch;

// A guard against hangs, never a condition for passing.
constexpr std::chrono::seconds kHangGuard{60};
// A call deadline that only guards against hangs (calls whose deadline is not
// what a test is about must not fail on a slow, loaded machine).
constexpr int kPatientMs = 60'000;

// Polls `done` until it holds or kHangGuard passes.
bool WaitUntil(const std::function<bool()>& done) {
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

ChannelOptions Options(int timeout_ms = kPatientMs, int max_retry = 3) {
  ChannelOptions options;
  options.timeout_ms = timeout_ms;
  options.max_retry = max_retry;
  options.connect_timeout_ms = 2000;
  return options;
}

// A port nothing listens on: one a server just released.
int FreePort() {
  Server server;
  EXPECT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
  return server.listen_address().port;
}

TEST(Channel, InitParsesOnly) {
  Channel channel;
  EXPECT_EQ(channel.Init("127.0.0.1:1", nullptr), 0);  // nothing listens; no connect yet
  EXPECT_EQ(channel.Init("localhost:80", nullptr), 0);
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:80x", "127.0.0.1:-1"}) {
    Channel other;
    EXPECT_EQ(other.Init(bad, nullptr), -1) << bad;
  }
  ChannelOptions http;
  http.protocol = "http";
  EXPECT_EQ(channel.Init("127.0.0.1:1", &http), -1);
  EXPECT_EQ(endpoint2str(EndPoint{}), "0.0.0.0:0");
}

TEST(Channel, SynchronousCallFillsTheController) {
  EchoServer server;
  Channel channel;
  ChannelOptions options = Options();
  ASSERT_EQ(channel.Init(server.address().c_str(), &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  request.set_message("hello");
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(response.message(), "hello");
  EXPECT_EQ(endpoint2str(cntl.remote_side()), server.address());
  EXPECT_NE(cntl.local_side().port, 0);
  EXPECT_GT(cntl.latency_us(), 0);

  // The controller is reusable after Reset.
  cntl.Reset();
  request.set_message("again");
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(response.message(), "again");
}

void OnEchoDone(Controller* cntl, EchoResponse* response, std::thread::id caller,
                std::atomic<bool>* on_other_thread, Latch* latch) {
  on_other_thread->store(std::this_thread::get_id() != caller);
  latch->CountDown();
}

TEST(Channel, AsynchronousCallRunsDoneOnAWorker) {
  EchoServer server;
  Channel channel;
  ChannelOptions options = Options();
  ASSERT_EQ(channel.Init(server.address().c_str(), &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  request.set_message("async");
  EchoResponse response;
  Latch latch(1);
  std::atomic<bool> on_other_thread{false};
  stub.Echo(&cntl, &request, &response,
            NewCallback(&OnEchoDone, &cntl, &response, std::this_thread::get_id(),
                        &on_other_thread, &latch));
  ASSERT_TRUE(latch.Wait());
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(response.message(), "async");
  EXPECT_TRUE(on_other_thread.load());
}

// The name of the calling thread.
std::string ThreadName() {
  char name[16] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Where `done` runs: on a worker; with set_done_runs_inline, where the call
// ended: the I/O thread that read the answer, or the caller's thread, before
// CallMethod returns, when the call failed before it was sent.
TEST(Channel, WhereDoneRuns) {
  EchoServer server;
  struct Case {
    const char* name;
    bool runs_inline;
    bool initialised;    // else the call fails before it is sent
    const char* thread;  // "" for the caller's
  } cases[] = {
      {"on a worker", false, true, "rpc-worker"},
      {"inline, answered", true, true, "rpc-io"},
      {"inline, failed before sending", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel channel;
    ChannelOptions options = Options();
    if (c.initialised) {
      ASSERT_EQ(channel.Init(server.address().c_str(), &options), 0);
    }
    kxtest::EchoService_Stub stub(&channel);
    Controller cntl;
    cntl.set_done_runs_inline(c.runs_inline);
    EchoRequest request;
    request.set_message("where");
    EchoResponse response;
    Latch latch(1);
    std::string thread;
    std::thread::id thread_id;
    stub.Echo(&cntl, &request, &response,
              NewCallback(
                  +[](std::string* name, std::thread::id* id, Latch* l) {
                    *name = ThreadName();
                    *id = std::this_thread::get_id();
                    l->CountDown();
                  },
                  &thread, &thread_id, &latch));
    ASSERT_TRUE(latch.Wait());
    EXPECT_EQ(cntl.Failed(), !c.initialised) << cntl.ErrorText();
    if (*c.thread == '\0') {
      EXPECT_EQ(thread_id, std::this_thread::get_id());
    } else {
      EXPECT_EQ(thread, c.thread);
    }
  }
}

// Calls in flight together are answered in an order of the server's choosing
// (here the reverse of sending, one at a time); each answer reaches its call.
TEST(Channel, ManyCallsInFlightAnsweredOutOfOrder) {
  EchoServer server;
  for (ConnectionType type : {CONNECTION_TYPE_SINGLE, CONNECTION_TYPE_POOLED}) {
    SCOPED_TRACE(type);
    Channel channel;
    ChannelOptions options = Options(kPatientMs);
    options.connection_type = type;
    ASSERT_EQ(channel.Init(server.address().c_str(), &options), 0);
    kxtest::EchoService_Stub stub(&channel);
    constexpr int kCalls = 40;
    std::vector<Controller> cntls(kCalls);
    std::vector<EchoRequest> requests(kCalls);
    std::vector<EchoResponse> responses(kCalls);
    std::mutex mu;
    std::condition_variable answered;
    std::vector<int> order;  // guarded by mu
    for (int i = 0; i < kCalls; ++i) {
      requests[i].set_message("m" + std::to_string(i));
      requests[i].set_hold(true);
      auto done = [&, i] {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
        answered.notify_all();
      };
      stub.Echo(&cntls[i], &requests[i], &responses[i],
                NewCallback(+[](decltype(done)* f) { (*f)(); delete f; },
                            new decltype(done)(done)));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.service().Held() == kCalls; }));
    std::vector<int> expected;
    for (int i = kCalls - 1; i >= 0; --i) {
      ASSERT_TRUE(server.service().Release("m" + std::to_string(i)));
      expected.push_back(i);
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(answered.wait_for(lock, kHangGuard, [&] { return order.size() == expected.size(); }));
    }
    EXPECT_EQ(order, expected);
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_FALSE(cntls[i].Failed()) << cntls[i].ErrorText();
      EXPECT_EQ(responses[i].message(), "m" + std::to_string(i));
    }
  }
}

TEST(Channel, DeadlineEndsTheCallWithoutRetry) {
  EchoServer server;
  Channel channel;
  ChannelOptions options = Options(/*timeout_ms=*/100);
  ASSERT_EQ(channel.Init(server.address().c_str(), &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  EchoResponse response;
  // Connected first, so that the short deadline covers the call alone.
  cntl.set_timeout_ms(kPatientMs);
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();

  cntl.Reset();
  request.set_delay_ms(1000);
  request.set_tag("slow");
  stub.Echo(&cntl, &request, &response, nullptr);
  EXPECT_EQ(cntl.ErrorCode(), ERPCTIMEDOUT);
  EXPECT_EQ(cntl.ErrorText(), "[E1008]Reached timeout=100ms @" + server.address());
  EXPECT_EQ(cntl.retried_count(), 0);
  // The request was sent before the deadline; the server may see it later.
  EXPECT_TRUE(WaitUntil([&] { return server.service().Calls("slow") > 0; }));
  EXPECT_EQ(server.service().Calls("slow"), 1);

  // A controller's timeout overrides the channel's.
  cntl.Reset();
  cntl.set_timeout_ms(kPatientMs);
  request.set_delay_ms(300);
  stub.Echo(&cntl, &request, &response, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
}

// Holds the transport's timer thread, as a loaded machine may, until
// destroyed: a task that waits. Deadlines due meanwhile run after it.
class HeldTimer {
 public:
  HeldTimer() {
    auto running = std::make_shared<Latch>(1);
    Runtime::Get().timer().Schedule(Timer::Clock::now(), [running, release = release_] {
      running->CountDown();
      release->Wait(kHangGuard);
    });
    EXPECT_TRUE(running->Wait(kHangGuard));
  }
  ~HeldTimer() { release_->CountDown(); }

 private:
  std::shared_ptr<Latch> release_ = std::make_shared<Latch>(1);
};

// The deadline is the call's own, not the timer thread's: while that thread
// is held, a synchronous caller still returns once its deadline passed, and
// an answer or a failure that comes after the deadline fails the call as the
// timer would, without a retry.
TEST(Channel, DeadlineHoldsWhileTheTimerThreadIsLate) {
  EchoServer server;
  Channel channel;
  ChannelOptions options = Options(/*timeout_ms=*/100, /*max_retry=*/3);
  ASSERT_EQ(channel.Init(server.address().c_str(), &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  EchoResponse response;
  cntl.set_timeout_ms(kPatientMs);  // connected first
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();

  enum class Ending { kNoneWhileTheCallerWaits, kAnswerAfterTheDeadline, kFailureAfterTheDeadline };
  struct Case {
    const char* name;
    Ending ending;
  };
  // The failure last: it closes the connection.
  for (const Case& c : {Case{"synchronous", Ending::kNoneWhileTheCallerWaits},
                        Case{"late answer", Ending::kAnswerAfterTheDeadline},
                        Case{"late failure", Ending::kFailureAfterTheDeadline}}) {
    SCOPED_TRACE(c.name);
    HeldTimer timer;
    cntl.Reset();
    request.set_message(c.name);
    request.set_hold(true);  // answered when the test says
    Latch ended(1);
    if (c.ending == Ending::kNoneWhileTheCallerWaits) {
      // Only the caller can end the call.
      std::thread caller([&] {
        stub.Echo(&cntl, &request, &response, nullptr);
        ended.CountDown();
      });
      const bool returned = ended.Wait(kHangGuard);
      EXPECT_TRUE(WaitUntil([&] { return server.service().Held() == 1; }));
      server.service().Release(c.name);
      caller.join();
      ASSERT_TRUE(returned) << "a synchronous call outlived its deadline";
    } else {
      stub.Echo(&cntl, &request, &response,
                NewCallback(+[](Latch* latch) { latch->CountDown(); }, &ended));
      // The call started before the server saw it, so its deadline has
      // passed 100 ms after that.
      ASSERT_TRUE(WaitUntil([&] { return server.service().Held() == 1; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (c.ending == Ending::kAnswerAfterTheDeadline) {
        ASSERT_TRUE(server.service().Release(c.name));
      } else {
        server.server().CloseAllConnections();
      }
      ASSERT_TRUE(ended.Wait(kHangGuard));
      server.service().Release(c.name);  // a failure leaves it held
    }
    EXPECT_EQ(cntl.ErrorCode(), ERPCTIMEDOUT) << cntl.ErrorText();
    EXPECT_EQ(cntl.ErrorText(), "[E1008]Reached timeout=100ms @" + server.address());
    EXPECT_EQ(cntl.retried_count(), 0);
  }
}

// Stalls every thread but the caller's that ends a call, right after it
// fixed the call's outcome (SetCallEndedHook), as a starved thread stalls,
// until released (or a hang guard passed).
class StalledEnders {
 public:
  explicit StalledEnders(std::thread::id caller) {
    std::lock_guard<std::mutex> lock(mu_);
    caller_ = caller;
    released_ = false;
    SetCallEndedHook(&StalledEnders::Stall);
  }
  ~StalledEnders() {
    SetCallEndedHook(nullptr);
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  static void Stall() {
    std::unique_lock<std::mutex> lock(mu_);
    if (std::this_thread::get_id() == caller_) return;
    released_cv_.wait_for(lock, kHangGuard, [] { return released_; });
  }

  static inline std::mutex mu_;  // guards the fields below
  static inline std::condition_variable released_cv_;
  static inline std::thread::id caller_;
  static inline bool released_ = false;
};

// A synchronous call returns at its deadline whatever the transport's timer
// thread does: also when that thread stalls while it ends the call.
TEST(Channel, SynchronousCallReturnsAtItsDeadlineWhileTheThreadThatEndsItStalls) {
  EchoServer server;
  Channel channel;
  ChannelOptions options = Options(/*timeout_ms=*/100, /*max_retry=*/0);
  ASSERT_EQ(channel.Init(server.address().c_str(), &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  EchoResponse response;
  cntl.set_timeout_ms(kPatientMs);  // connected first
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    cntl.Reset();
    request.set_message("held " + std::to_string(round));
    request.set_hold(true);  // never answered before the deadline
    Latch started(1);
    Latch ended(1);
    std::thread caller([&] {
      started.Wait(kHangGuard);
      stub.Echo(&cntl, &request, &response, nullptr);
      ended.CountDown();
    });
    bool returned;
    {
      StalledEnders stall(caller.get_id());
      started.CountDown();
      returned = ended.Wait(kHangGuard);
    }
    EXPECT_TRUE(WaitUntil([&] { return server.service().Held() == 1; }));
    server.service().Release(request.message());
    caller.join();
    ASSERT_TRUE(returned) << "a synchronous call waited for a stalled thread past its deadline";
    EXPECT_EQ(cntl.ErrorCode(), ERPCTIMEDOUT) << cntl.ErrorText();
    EXPECT_EQ(cntl.ErrorText(), "[E1008]Reached timeout=100ms @" + server.address());
  }
}

TEST(Channel, RefusedConnectionIsRetriedThenFails) {
  Channel channel;
  ChannelOptions options = Options(kPatientMs, /*max_retry=*/2);
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  ASSERT_EQ(channel.Init(address.c_str(), &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  EXPECT_EQ(cntl.ErrorCode(), ECONNREFUSED);
  EXPECT_EQ(cntl.retried_count(), 2);
  EXPECT_NE(cntl.ErrorText().find("[R2][E111]"), std::string::npos) << cntl.ErrorText();
}

// A listener whose accept queue is full: connects to it hang unanswered.
class FullListener {
 public:
  FullListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)), filler_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 0);
    // The one queued connection, never accepted.
    EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ~FullListener() {
    close(filler_);
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int filler_;
  int port_ = 0;
};

TEST(Channel, ConnectTimeoutIsRetriedWithinTheDeadline) {
  FullListener listener;
  struct Case {
    int connect_timeout_ms;
    int timeout_ms;
    int max_retry;
    int expected;
  };
  for (const Case& c : {Case{50, 10000, 2, ETIMEDOUT}, Case{10000, 100, 2, ERPCTIMEDOUT}}) {
    SCOPED_TRACE(c.expected);
    Channel channel;
    ChannelOptions options = Options(c.timeout_ms, c.max_retry);
    options.connect_timeout_ms = c.connect_timeout_ms;
    options.connection_group = "connect" + std::to_string(c.expected);
    ASSERT_EQ(channel.Init(listener.address().c_str(), &options), 0);
    kxtest::EchoService_Stub stub(&channel);
    Controller cntl;
    EchoRequest request;
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), c.expected) << cntl.ErrorText();
    if (c.expected == ETIMEDOUT) {
      EXPECT_EQ(cntl.retried_count(), 2);
      EXPECT_NE(cntl.ErrorText().find("Connection timed out"), std::string::npos);
    }
  }
}

// Holds the transport's I/O threads: each of the next I/O contexts handed
// out (in turn, so all of them) runs a task that waits for `release`.
void HoldIoThreads(const std::shared_ptr<Latch>& release) {
  for (int i = 0; i < 8; ++i) {
    boost::asio::post(Runtime::Get().NextIoContext(), [release] { release->Wait(); });
  }
}

// A connect whose timer expires while its I/O thread is busy, as the connect
// completes: the connection keeps going, and the request already sent on it
// is not sent again on another.
TEST(Channel, ConnectTimerExpiringAsTheConnectCompletesKeepsTheConnection) {
  EchoServer server;
  Channel channel;
  ChannelOptions options = Options();
  options.connect_timeout_ms = 50;
  options.connection_group = "late connect timer";
  ASSERT_EQ(channel.Init(server.address().c_str(), &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  request.set_tag("late connect timer");
  EchoResponse response;
  Latch done(1);
  auto before_connect = std::make_shared<Latch>(1);
  HoldIoThreads(before_connect);
  stub.Echo(&cntl, &request, &response,
            NewCallback(+[](Latch* latch) { latch->CountDown(); }, &done));
  // Behind the connect's start on its I/O thread: the connect completes and
  // its timer expires while the thread is held.
  auto after_connect = std::make_shared<Latch>(1);
  HoldIoThreads(after_connect);
  before_connect->CountDown();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  after_connect->CountDown();
  ASSERT_TRUE(done.Wait(kHangGuard));
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(server.service().Calls("late connect timer"), 1);
}

TEST(Channel, DroppedConnectionIsRetriedOnANewOne) {
  EchoServer server;
  struct Case {
    int max_retry;
    bool fails;
    int server_calls;
  };
  for (const Case& c : {Case{3, false, 2}, Case{0, true, 1}}) {
    SCOPED_TRACE(c.max_retry);
    const std::string tag = "drop" + std::to_string(c.max_retry);
    Channel channel;
    ChannelOptions options = Options(kPatientMs, c.max_retry);
    ASSERT_EQ(channel.Init(server.address().c_str(), &options), 0);
    kxtest::EchoService_Stub stub(&channel);
    Controller cntl;
    EchoRequest request;
    request.set_drop_connection(true);
    request.set_tag(tag);
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(cntl.Failed(), c.fails) << cntl.ErrorText();
    if (c.fails) {
      EXPECT_EQ(cntl.ErrorCode(), EEOF);
    } else {
      EXPECT_EQ(response.calls(), c.server_calls);
      EXPECT_EQ(cntl.retried_count(), 1);
    }
    EXPECT_EQ(server.service().Calls(tag), c.server_calls);
  }
}

TEST(Channel, ReconnectsAfterServerRestartOnTheSamePort) {
  EchoServer server;
  Channel channel;
  ChannelOptions options = Options(kPatientMs, /*max_retry=*/0);
  ASSERT_EQ(channel.Init(server.address().c_str(), &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  EchoRequest request;
  request.set_message("before");
  EchoResponse response;
  Controller cntl;
  stub.Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();

  server.Restart();
  // The old connection is gone; the next calls connect anew. The first may
  // still find the dead connection (EEOF) when its failure is not yet seen.
  bool ok = false;
  for (int i = 0; i < 2 && !ok; ++i) {
    cntl.Reset();
    request.set_message("after");
    stub.Echo(&cntl, &request, &response, nullptr);
    ok = !cntl.Failed();
  }
  ASSERT_TRUE(ok) << cntl.ErrorText();
  EXPECT_EQ(response.message(), "after");
}

TEST(Channel, ServerSideErrorsAreNotRetried) {
  EchoServer server;
  Channel channel;
  ChannelOptions options = Options();
  ASSERT_EQ(channel.Init(server.address().c_str(), &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  for (int code : {5, static_cast<int>(ECONNREFUSED), static_cast<int>(EINTERNAL)}) {
    Controller cntl;
    EchoRequest request;
    request.set_fail_code(code);
    request.set_tag("fail" + std::to_string(code));
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), code);
    EXPECT_EQ(cntl.ErrorText(), "[E" + std::to_string(code) + "][" + server.address() + "][E" +
                                    std::to_string(code) + "]requested failure");
    EXPECT_EQ(server.service().Calls(request.tag()), 1);
  }
}

TEST(Channel, UnknownServiceAndMethod) {
  // A server without EchoService.
  Server bare;
  ASSERT_EQ(bare.Start("127.0.0.1:0", nullptr), 0);
  const std::string address = endpoint2str(bare.listen_address());
  Channel channel;
  ChannelOptions options = Options();
  ASSERT_EQ(channel.Init(address.c_str(), &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  Controller cntl;
  EchoRequest request;
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  // A full name nobody serves names a missing method (as brpc answers it).
  EXPECT_EQ(cntl.ErrorCode(), ENOMETHOD);
  EXPECT_EQ(cntl.ErrorText(),
            "[E1002][" + address + "][E1002]Fail to find method=kxtest.EchoService/Echo");

  // A method the served EchoService does not have: StreamService's Open,
  // sent under EchoService's name through a descriptor pool of our own.
  EchoServer server;
  google::protobuf::FileDescriptorProto file;
  kxtest::EchoService::descriptor()->file()->CopyTo(&file);
  file.set_name("other/rpc_test.proto");
  for (auto& service : *file.mutable_service()) {
    if (service.name() == "EchoService") {
      auto* method = service.add_method();
      method->set_name("Missing");
      method->set_input_type(".kxtest.EchoRequest");
      method->set_output_type(".kxtest.EchoResponse");
    }
  }
  google::protobuf::DescriptorPool pool;
  const google::protobuf::FileDescriptor* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  const google::protobuf::MethodDescriptor* missing =
      built->FindServiceByName("EchoService")->FindMethodByName("Missing");
  Channel echo_channel;
  ASSERT_EQ(echo_channel.Init(server.address().c_str(), &options), 0);
  cntl.Reset();
  echo_channel.CallMethod(missing, &cntl, &request, &response, nullptr);
  EXPECT_EQ(cntl.ErrorCode(), ENOMETHOD);
  EXPECT_NE(cntl.ErrorText().find("Fail to find method=kxtest.EchoService/Missing"),
            std::string::npos);
}

TEST(Channel, ChannelsShareAConnectionPerGroup) {
  EchoServer server;
  // The local port of the connection a channel's call used.
  auto local_port = [&](const std::string& group) {
    Channel channel;
    ChannelOptions options = Options();
    options.connection_group = group;
    EXPECT_EQ(channel.Init(server.address().c_str(), &options), 0);
    kxtest::EchoService_Stub stub(&channel);
    Controller cntl;
    EchoRequest request;
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return cntl.local_side().port;
  };
  const int plain = local_port("");
  EXPECT_EQ(local_port(""), plain);  // another channel, the same connection
  const int streams = local_port("stream_channel");
  EXPECT_NE(streams, plain);
  EXPECT_EQ(local_port(" stream_channel "), streams);  // blanks are trimmed
}

// Descriptors the process has open.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// A pooled connection whose attempt failed without closing it is closed,
// not left open for ever: here a request whose payload just fits the frame
// limit while its frame, with the meta, does not. Such a request is never
// sent: it fails at once with EMSGSIZE and is not retried (no attempt could
// make it fit).
TEST(Channel, PooledConnectionsOfFailedAttemptsAreClosed) {
  EchoServer server;
  Channel channel;
  // Copying 64 MiB takes a loaded machine a while: no deadline, which is not
  // what this test is about, so that only the attempt decides it.
  ChannelOptions options = Options(/*timeout_ms=*/-1, 2);
  options.connection_type = CONNECTION_TYPE_POOLED;
  ASSERT_EQ(channel.Init(server.address().c_str(), &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  {
    Controller cntl;
    EchoRequest request;
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);  // leaves one idle connection
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }
  const size_t before = OpenDescriptors();
  Controller cntl;
  EchoRequest request;
  request.set_message(std::string((64 << 20) - 5, 'x'));  // tag, 4 length bytes: 64 MiB
  ASSERT_EQ(request.ByteSizeLong(), kMaxBodySize);
  EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  EXPECT_EQ(cntl.ErrorCode(), EMSGSIZE) << cntl.ErrorText();
  EXPECT_NE(cntl.ErrorText().find(" bytes is larger than the frame limit of 67108864 bytes"),
            std::string::npos)
      << cntl.ErrorText();
  EXPECT_EQ(cntl.retried_count(), 0);
  // The connection taken does not stay open (both ends are in this process).
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() << " open, " << before << " before";
}

TEST(Channel, ClosureGuardRunsUnlessReleased) {
  int runs = 0;
  auto count = +[](int* n) { ++*n; };
  { ClosureGuard guard(NewCallback(count, &runs)); }
  EXPECT_EQ(runs, 1);
  google::protobuf::Closure* kept;
  {
    ClosureGuard guard(NewCallback(count, &runs));
    kept = guard.release();
  }
  EXPECT_EQ(runs, 1);
  kept->Run();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace plimb::tesk::rpc
