// The watch stream functions against a real stream: the options a watch
// stream gets, and the results and records of BrpcStreamWrite.
#include "common/coordinator/tesk_client/brpc_utils.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/coordinator/tesk_client/watch_timing.h"
#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/server/server.h"
#include "support/log_capture.h"
#include "support/rpc_test.pb.h"

namespace plimb::tesk::common::coordinator::teskclient {
namespace {

constexpr auto kUtilsGuard = std::chrono::seconds(20);  // hang guard only

// The server's end: consumes nothing while held, so the client's window
// stays full.
class GatedHandler : public rpc::StreamInputHandler {
 public:
  // Blocks the stream's callback until Release or on_closed clears held_. While it is blocked, the
  // bytes delivered to it do not count as consumed, which is what keeps the client's window full.
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const[], size_t size) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
    received_ += size;
    cv_.notify_all();
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  // Also lifts the hold, so a callback still waiting in on_received_messages cannot outlast the
  // close.
  void on_closed(rpc::StreamId) override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    held_ = false;
    cv_.notify_all();
  }
  // Opens the gate for good: nothing sets held_ back to true, so a second call, such as the one in
  // TearDown, changes nothing.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kUtilsGuard, [&] { return closed_; });
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool held_ = true;
  bool closed_ = false;
  size_t received_ = 0;
};

class GatedStreamService : public kxtest::StreamService {
 public:
  void Open(google::protobuf::RpcController* controller, const kxtest::StreamRequest*,
            kxtest::StreamResponse*, google::protobuf::Closure* done) override {
    // Runs done when Open returns, hence after StreamAccept below; the response must not leave
    // before the stream has been accepted on this controller.
    rpc::ClosureGuard guard(done);
    rpc::StreamOptions options;
    options.handler = &handler;
    rpc::StreamId id;
    EXPECT_EQ(rpc::StreamAccept(&id, *static_cast<rpc::Controller*>(controller), &options), 0);
  }
  GatedHandler handler;
};

// The client's end: counts idle periods.
class IdleCounter : public rpc::StreamInputHandler {
 public:
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const[], size_t) override { return 0; }
  void on_idle_timeout(rpc::StreamId) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++idle_;
    cv_.notify_all();
  }
  void on_closed(rpc::StreamId) override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool WaitIdle(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Compares with >= because more idle periods may pass before this thread wakes up.
    return cv_.wait_for(lock, kUtilsGuard, [&] { return idle_ >= n; });
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kUtilsGuard, [&] { return closed_; });
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  int idle_ = 0;
  bool closed_ = false;
};

// Gives each test an open stream between client_ and a server in the same process, with the
// server's handler still holding back consumption.
class BrpcUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WatchTiming timing;
    timing.stream_idle_timeout_ms = 20;
    // Has to come before BrpcStreamCreate, so that the stream is created with the 20 ms idle
    // time-out.
    SetWatchTimingForTesting(timing);
    service_ = new GatedStreamService();
    ASSERT_EQ(server_.AddService(service_, rpc::SERVER_OWNS_SERVICE), 0);
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    ASSERT_EQ(channel_.Init(rpc::endpoint2str(server_.listen_address()).c_str(), &options), 0);
    rpc::Controller cntl;
    // The stream is attached to the controller first, and the Open call made with that same
    // controller then carries it to the server.
    ASSERT_EQ(BrpcStreamCreate(stream_, cntl, &client_), 0);
    kxtest::StreamRequest request;
    kxtest::StreamResponse response;
    // With a null closure the call is synchronous, so the result can be checked on the next line.
    kxtest::StreamService_Stub(&channel_).Open(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }
  void TearDown() override {
    // Comes first because a handler callback still waiting at the gate could keep the server from
    // finishing in Join.
    service_->handler.Release();
    server_.Stop();
    server_.Join();
    // client_ receives the stream's callbacks and is destroyed with the fixture, so the test waits
    // for the last of them, on_closed, before going on.
    EXPECT_TRUE(client_.WaitClosed());
    // Puts the default timing back, so the values set here do not carry over into later tests.
    SetWatchTimingForTesting(WatchTiming());
  }

  // Fills the 2 MiB window in one write (the window is checked before it).
  void FillWindow() {
    rpc::IOBuf big(std::string(2 * 1024 * 1024, 'x'));
    ASSERT_EQ(BrpcStreamWrite(stream_, big), 0);
  }

  rpc::Server server_;
  GatedStreamService* service_ = nullptr;  // owned by server_
  rpc::Channel channel_;
  IdleCounter client_;
  uint64_t stream_ = 0;
  testing::LogCapture log_;
};

// Waiting for two periods rather than one shows that the callback repeats while the stream stays
// silent.
TEST_F(BrpcUtilsTest, WatchStreamsHearTheirIdlePeriods) { EXPECT_TRUE(client_.WaitIdle(2)); }

TEST_F(BrpcUtilsTest, WriteToAClosedStreamFailsWithInvalidStreamId) {
  rpc::StreamClose(stream_);
  rpc::IOBuf message("m");
  EXPECT_EQ(BrpcStreamWrite(stream_, message), -13006);
  EXPECT_EQ(log_.Count("watch key write timeout_idle stream=" + std::to_string(stream_) +
                       " failed, stream_Id is invalied or stream has been closed"),
            1u);
  rpc::IOBuf unknown("m");
  // An id that was never handed out gives the same code as a closed stream.
  EXPECT_EQ(BrpcStreamWrite(987654321987ull, unknown), -13006);
}

TEST_F(BrpcUtilsTest, WindowFullFor200MsTimesOutAndCloses) {
  FillWindow();
  rpc::IOBuf message("m");
  // One byte is enough: the 2 MiB written before it have used up the window and the server is
  // still holding. SetUp leaves stream_write_wait_ms at its default, so this write gives up after
  // that wait.
  EXPECT_EQ(BrpcStreamWrite(stream_, message), -13321);
  EXPECT_EQ(log_.Count("has to wait until this stream is available or error happened"), 1u);
  EXPECT_EQ(log_.Count("stream=" + std::to_string(stream_) + " waited too long, ready to close"),
            1u);
  // The server has closed nothing here, so the close comes from the client's own write after its
  // time-out.
  EXPECT_TRUE(client_.WaitClosed());
}

TEST_F(BrpcUtilsTest, WindowFreedDuringTheWaitWritesAgain) {
  // The wait outlasts any delay of a loaded machine (200 ms did not), so
  // the window is always freed during it.
  WatchTiming timing;
  // Set again because a new WatchTiming starts from the defaults and replaces the one from SetUp
  // as a whole.
  timing.stream_idle_timeout_ms = 20;
  // The 20 s guard in milliseconds, 20000.
  timing.stream_write_wait_ms =
      static_cast<int32_t>(std::chrono::milliseconds(kUtilsGuard).count());
  SetWatchTimingForTesting(timing);
  FillWindow();
  // The server consumes as soon as the client starts waiting.
  std::thread release([&] {
    // The record shows that the writer has already found the window full. Releasing earlier could
    // free the window before the write, which would then succeed without waiting.
    EXPECT_TRUE(log_.WaitFor("has to wait until this stream is available", kUtilsGuard));
    service_->handler.Release();
  });
  rpc::IOBuf message("m");
  const int32_t rc = BrpcStreamWrite(stream_, message);
  release.join();
  EXPECT_EQ(rc, 0);
  // A result of 0 would also come from a write that never had to wait; this record proves that it
  // went through the wait.
  EXPECT_EQ(log_.Count("write operation finally success after wait, stream=" +
                       std::to_string(stream_)),
            1u);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::teskclient
