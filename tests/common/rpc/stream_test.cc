// Streams over loopback: a client stream created with a call to our Server,
// accepted (or not) by the StreamService handler.
#include "common/rpc/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/fault_hooks.h"
#include "common/rpc/frame_codec.h"
#include "common/rpc/rpc_errno.h"
#include "common/rpc/server/server.h"
#include "support/log_capture.h"
#include "support/raw_socket.h"
#include "support/rpc_test.pb.h"

namespace plimb::tesk::rpc {
namespace {

constexpr auto kGuard = std::chrono::seconds(20);  // hang guard only

// A StreamWait due time `ms` from now.
timespec DueIn(int64_t ms) {
  timespec due;
  clock_gettime(CLOCK_REALTIME, &due);
  const int64_t ns = due.tv_nsec + ms * 1000000;
  due.tv_sec += ns / 1000000000;
  due.tv_nsec = ns % 1000000000;
  return due;
}

// Options whose writer window is `max_buf_size` bytes.
StreamOptions Window(int max_buf_size) {
  StreamOptions options;
  options.max_buf_size = max_buf_size;
  return options;
}

// Records what a stream's handler is given; can hold deliveries back.
class RecordingHandler : public StreamInputHandler {
 public:
  int on_received_messages(StreamId id, IOBuf* const messages[], size_t size) override {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_FALSE(in_handler_) << "two handler calls at once";
    in_handler_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    for (size_t i = 0; i < size; ++i) messages_.push_back(messages[i]->to_string());
    batches_.push_back(size);
    EXPECT_EQ(closed_, 0) << "message after on_closed";
    in_handler_ = false;
    cv_.notify_all();
    const bool close = close_on_message_;
    lock.unlock();
    if (close) StreamClose(id);  // must not block inside the stream's own handler
    return 0;
  }
  void on_idle_timeout(StreamId) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++idle_;
    cv_.notify_all();
  }
  void on_closed(StreamId) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++closed_;
    cv_.notify_all();
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void CloseOnMessage() {
    std::lock_guard<std::mutex> lock(mu_);
    close_on_message_ = true;
  }
  // Waits until `done` holds for this handler (a hang guard, not a timing).
  bool WaitFor(const std::function<bool(const RecordingHandler&)>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return done(*this); });
  }
  bool WaitClosed() {
    return WaitFor([](const RecordingHandler& h) { return h.closed_ > 0; });
  }
  bool WaitMessages(size_t n) {
    return WaitFor([n](const RecordingHandler& h) { return h.messages_.size() >= n; });
  }
  bool WaitIdle(int n) {
    return WaitFor([n](const RecordingHandler& h) { return h.idle_ >= n; });
  }
  bool WaitInHandler() {
    return WaitFor([](const RecordingHandler& h) { return h.in_handler_; });
  }

  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  std::vector<size_t> batches() const {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }
  int idle() const {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_;
  }
  int closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool held_ = false;
  bool in_handler_ = false;
  bool close_on_message_ = false;
  std::vector<std::string> messages_;
  std::vector<size_t> batches_;
  int idle_ = 0;
  int closed_ = 0;
};

// StreamService: accepts the request's stream with the options the test
// chose, keeps the accepted ids.
class StreamServiceImpl : public kxtest::StreamService {
 public:
  void Open(google::protobuf::RpcController* controller, const kxtest::StreamRequest* request,
            kxtest::StreamResponse* response, google::protobuf::Closure* done) override {
    ClosureGuard guard(done);
    auto* cntl = static_cast<Controller*>(controller);
    if (request->fail_code() != 0) {
      // Accepted, then failed: the stream must not survive the failure.
      if (request->accept()) Accept(cntl, response);
      cntl->SetFailed(request->fail_code(), "requested failure");
      return;
    }
    if (request->accept()) Accept(cntl, response);
  }

  StreamOptions options;  // set by the test before calls
  std::vector<std::unique_ptr<RecordingHandler>> handlers;  // one per accept
  std::vector<StreamId> accepted;

  std::mutex mu;  // guards handlers and accepted

 private:
  void Accept(Controller* cntl, kxtest::StreamResponse* response) {
    std::lock_guard<std::mutex> lock(mu);
    handlers.push_back(std::make_unique<RecordingHandler>());
    StreamOptions chosen = options;
    chosen.handler = handlers.back().get();
    StreamId id;
    ASSERT_EQ(StreamAccept(&id, *cntl, &chosen), 0);
    StreamId again;
    EXPECT_EQ(StreamAccept(&again, *cntl, &chosen), -1);
    accepted.push_back(id);
    response->set_server_stream(static_cast<int64_t>(id));
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = new StreamServiceImpl();
    ASSERT_EQ(server_.AddService(service_, SERVER_OWNS_SERVICE), 0);
    ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
    address_ = endpoint2str(server_.listen_address());
    ChannelOptions options;
    options.timeout_ms = 10000;
    options.connection_group = "stream_channel";
    ASSERT_EQ(channel_.Init(address_.c_str(), &options), 0);
  }
  void TearDown() override {
    server_.Stop();
    server_.Join();
    // Every accepted stream ended with its connection, and Join waited for
    // its on_closed: the service (and the handlers it owns) may go now.
    std::lock_guard<std::mutex> lock(service_->mu);
    for (auto& handler : service_->handlers) EXPECT_EQ(handler->closed(), 1);
  }

  // Creates a client stream with `handler` and makes the call. Returns the
  // call's error code.
  int Open(RecordingHandler* handler, StreamId* id, bool accept = true, int fail_code = 0,
           StreamOptions options = StreamOptions()) {
    Controller cntl;
    options.handler = handler;
    EXPECT_EQ(StreamCreate(id, cntl, &options), 0);
    kxtest::StreamService_Stub stub(&channel_);
    kxtest::StreamRequest request;
    request.set_accept(accept);
    request.set_fail_code(fail_code);
    kxtest::StreamResponse response;
    stub.Open(&cntl, &request, &response, nullptr);
    last_error_text_ = cntl.ErrorText();
    if (!cntl.Failed()) server_stream_ = static_cast<StreamId>(response.server_stream());
    return cntl.ErrorCode();
  }

  RecordingHandler& ServerHandler(size_t i = 0) {
    std::lock_guard<std::mutex> lock(service_->mu);
    return *service_->handlers.at(i);
  }

  Server server_;
  StreamServiceImpl* service_ = nullptr;  // owned by server_
  std::string address_;
  Channel channel_;
  std::string last_error_text_;
  StreamId server_stream_ = INVALID_STREAM_ID;
};

TEST_F(StreamTest, MessagesFlowBothWaysInOrder) {
  RecordingHandler client;
  StreamId id;
  ASSERT_EQ(Open(&client, &id), 0) << last_error_text_;
  for (const char* m : {"a", "bb", "ccc"}) ASSERT_EQ(StreamWrite(id, IOBuf(m)), 0);
  ASSERT_TRUE(ServerHandler().WaitMessages(3));
  EXPECT_EQ(ServerHandler().messages(), (std::vector<std::string>{"a", "bb", "ccc"}));
  for (const char* m : {"x", "y"}) ASSERT_EQ(StreamWrite(server_stream_, IOBuf(m)), 0);
  ASSERT_TRUE(client.WaitMessages(2));
  EXPECT_EQ(client.messages(), (std::vector<std::string>{"x", "y"}));
  StreamClose(id);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(ServerHandler().WaitClosed());
}

// The connection copies small frames into its queue and queues large ones
// by reference; mixed, and through a socket that fills (the window lets the
// writer run far ahead of the handler), every message arrives once, in
// order and intact.
TEST_F(StreamTest, MessagesOfEverySizeArriveInOrderAndIntact) {
  constexpr int kWindow = 64 << 20;
  service_->options.max_buf_size = kWindow;
  RecordingHandler client;
  StreamId id;
  ASSERT_EQ(Open(&client, &id, true, 0, Window(kWindow)), 0) << last_error_text_;
  // Around the size up to which a frame is copied (16 KiB with its header
  // and meta), and well beyond it.
  const size_t sizes[] = {1, 1000, 16 * 1024 - 64, 16 * 1024 + 64, 1 << 20, 3};
  constexpr int kMessages = 240;
  std::vector<std::string> sent;
  for (int i = 0; i < kMessages; ++i) {
    std::string message(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
    const std::string tag = std::to_string(i);
    message.replace(0, std::min(tag.size(), message.size()), tag, 0, message.size());
    ASSERT_EQ(StreamWrite(id, IOBuf(message)), 0);
    sent.push_back(std::move(message));
  }
  ASSERT_TRUE(ServerHandler().WaitMessages(kMessages));
  const std::vector<std::string> got = ServerHandler().messages();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(got[i] == sent[i]) << "message " << i << " of " << sent[i].size() << " bytes";
  }
  StreamClose(id);
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(StreamTest, CloseFromEitherSide) {
  for (bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "client closes" : "server closes");
    RecordingHandler client;
    StreamId id;
    ASSERT_EQ(Open(&client, &id), 0) << last_error_text_;
    const size_t i = client_closes ? 0 : 1;
    EXPECT_EQ(StreamClose(client_closes ? id : server_stream_), 0);
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(ServerHandler(i).WaitClosed());
    EXPECT_EQ(StreamWrite(id, IOBuf("late")), EINVAL);
    EXPECT_EQ(StreamWrite(server_stream_, IOBuf("late")), EINVAL);
    EXPECT_EQ(StreamWait(id, nullptr), EINVAL);
    EXPECT_EQ(StreamClose(id), 0);  // idempotent
    EXPECT_EQ(client.closed(), 1);
    EXPECT_EQ(ServerHandler(i).closed(), 1);
  }
  EXPECT_EQ(StreamClose(INVALID_STREAM_ID), 0);
}

TEST_F(StreamTest, FailedCreationStillEndsWithOnClosed) {
  struct Case {
    const char* name;
    bool accept;
    int fail_code;
    int expected;
  };
  const Case cases[] = {
      {"not accepted", false, 0, EREQUEST},
      {"handler failed", false, 7, 7},
      {"accepted then failed", true, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler client;
    StreamId id;
    EXPECT_EQ(Open(&client, &id, c.accept, c.fail_code), c.expected);
    if (c.expected == EREQUEST) {
      EXPECT_EQ(last_error_text_, "[E1003]The server didn't accept the stream");
    }
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(StreamWrite(id, IOBuf("x")), EINVAL);
  }
  // The stream the server accepted before failing is closed too.
  EXPECT_TRUE(ServerHandler(0).WaitClosed());

  // Nobody listens: the call fails, the stream still gets on_closed.
  Channel nowhere;
  Server gone;
  ASSERT_EQ(gone.Start("127.0.0.1:0", nullptr), 0);
  const std::string address = endpoint2str(gone.listen_address());
  gone.Stop();
  ASSERT_EQ(nowhere.Init(address.c_str(), nullptr), 0);
  RecordingHandler lonely;
  Controller cntl;
  StreamOptions options;
  options.handler = &lonely;
  StreamId id;
  ASSERT_EQ(StreamCreate(&id, cntl, &options), 0);
  kxtest::StreamService_Stub stub(&nowhere);
  kxtest::StreamRequest request;
  kxtest::StreamResponse response;
  stub.Open(&cntl, &request, &response, nullptr);
  EXPECT_EQ(cntl.ErrorCode(), ECONNREFUSED);
  EXPECT_EQ(cntl.retried_count(), 0);  // stream calls are never retried
  EXPECT_TRUE(lonely.WaitClosed());

  // A stream created on a controller that never made its call is closed
  // with the controller.
  RecordingHandler unused;
  {
    Controller idle;
    options.handler = &unused;
    ASSERT_EQ(StreamCreate(&id, idle, &options), 0);
    StreamId second;
    EXPECT_EQ(StreamCreate(&second, idle, &options), -1);
  }
  EXPECT_TRUE(unused.WaitClosed());
}

TEST_F(StreamTest, FaultHookFailsTheNextCreate) {
  FailNextStreamCreate();
  Controller cntl;
  StreamId id = 0;
  StreamOptions options;
  EXPECT_EQ(StreamCreate(&id, cntl, &options), -1);
  EXPECT_EQ(StreamCreate(&id, cntl, &options), 0);
  StreamClose(id);
}

TEST_F(StreamTest, IdleTimeoutRepeatsUntilDataArrives) {
  RecordingHandler client;
  StreamId id;
  StreamOptions options;
  options.idle_timeout_ms = 20;
  ASSERT_EQ(Open(&client, &id, true, 0, options), 0) << last_error_text_;
  EXPECT_TRUE(client.WaitIdle(3));
  // Writing does not count as activity; only incoming data does.
  ASSERT_EQ(StreamWrite(server_stream_, IOBuf("ping")), 0);
  EXPECT_TRUE(client.WaitMessages(1));
  StreamClose(id);
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(StreamTest, FullWindowGivesEagainThenWaitSucceeds) {
  RecordingHandler client;
  StreamId id;
  ASSERT_EQ(Open(&client, &id, true, 0, Window(1024)), 0) << last_error_text_;
  RecordingHandler& server = ServerHandler();
  server.Hold();  // the server consumes nothing: no feedback comes back
  const std::string kib(1024, 'k');
  ASSERT_EQ(StreamWrite(id, IOBuf(kib)), 0);
  EXPECT_EQ(StreamWrite(id, IOBuf(kib)), EAGAIN);
  ASSERT_TRUE(server.WaitInHandler());
  const timespec soon = DueIn(20);
  EXPECT_EQ(StreamWait(id, &soon), ETIMEDOUT);
  server.Release();  // consumed: a FEEDBACK reopens the window
  const timespec later = DueIn(20000);
  EXPECT_EQ(StreamWait(id, &later), 0);
  EXPECT_EQ(StreamWrite(id, IOBuf(kib)), 0);
  EXPECT_TRUE(server.WaitMessages(2));
  StreamClose(id);
  EXPECT_EQ(StreamWait(id, &later), EINVAL);
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(StreamTest, ServerWriterIsPacedByTheClientsFeedback) {
  service_->options.max_buf_size = 1024;  // the server may have 1 KiB unconsumed
  RecordingHandler client;
  StreamId id;
  ASSERT_EQ(Open(&client, &id), 0) << last_error_text_;
  const std::string kib(1024, 'k');
  const timespec later = DueIn(20000);
  int waits = 0;
  for (int i = 0; i < 20; ++i) {
    int rc;
    while ((rc = StreamWrite(server_stream_, IOBuf(kib))) == EAGAIN) {
      ++waits;
      ASSERT_EQ(StreamWait(server_stream_, &later), 0);
    }
    ASSERT_EQ(rc, 0);
  }
  EXPECT_GT(waits, 0);  // 20 KiB through a 1 KiB window needs the feedback
  ASSERT_TRUE(client.WaitMessages(20));
  StreamClose(id);
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(StreamTest, CloseDuringWaitEndsTheWaitWithEinval) {
  RecordingHandler client;
  StreamId id;
  ASSERT_EQ(Open(&client, &id, true, 0, Window(1)), 0) << last_error_text_;
  ServerHandler().Hold();
  ASSERT_EQ(StreamWrite(id, IOBuf("full")), 0);
  ASSERT_EQ(StreamWrite(id, IOBuf("more")), EAGAIN);
  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited = StreamWait(id, nullptr); });
  StreamClose(id);
  waiter.join();
  EXPECT_EQ(waited.load(), EINVAL);
  ServerHandler().Release();
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(StreamTest, DeliversInBatchesOfAtMostMessagesInBatch) {
  service_->options.messages_in_batch = 3;
  RecordingHandler client;
  StreamId id;
  ASSERT_EQ(Open(&client, &id), 0) << last_error_text_;
  RecordingHandler& server = ServerHandler();
  server.Hold();
  ASSERT_EQ(StreamWrite(id, IOBuf("m0")), 0);
  ASSERT_TRUE(server.WaitInHandler());  // the first round is held with one message
  for (int i = 1; i < 11; ++i) ASSERT_EQ(StreamWrite(id, IOBuf("m" + std::to_string(i))), 0);
  // A call on the same connection is answered only after the server read
  // the ten messages before it: they are queued behind the held round.
  {
    kxtest::EchoService_Stub stub(&channel_);
    Controller cntl;
    kxtest::EchoRequest request;
    kxtest::EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), ENOMETHOD);  // this server has no EchoService
  }
  server.Release();
  ASSERT_TRUE(server.WaitMessages(11));
  std::vector<std::string> expected;
  for (int i = 0; i < 11; ++i) expected.push_back("m" + std::to_string(i));
  EXPECT_EQ(server.messages(), expected);
  EXPECT_EQ(server.batches(), (std::vector<size_t>{1, 3, 3, 3, 1}));
  StreamClose(id);
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(StreamTest, OnClosedExactlyOnceUnderRaces) {
  constexpr int kStreams = 30;
  std::vector<std::unique_ptr<RecordingHandler>> clients;
  std::vector<StreamId> ids, server_ids;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<RecordingHandler>());
    StreamId id;
    ASSERT_EQ(Open(clients.back().get(), &id), 0) << last_error_text_;
    ids.push_back(id);
    server_ids.push_back(server_stream_);
  }
  // Writers on both ends, closers on both ends, and a handler closing its
  // own stream, all at once.
  ServerHandler(0).CloseOnMessage();
  clients[1]->CloseOnMessage();
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        StreamWrite(ids[i], IOBuf("c"));
        StreamWrite(server_ids[i], IOBuf("s"));
      }
      StreamClose(ids[i]);
    });
    threads.emplace_back([&, i] {
      StreamWrite(server_ids[i], IOBuf("s"));
      StreamClose(server_ids[i]);
      StreamClose(server_ids[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_TRUE(clients[i]->WaitClosed());
    EXPECT_TRUE(ServerHandler(i).WaitClosed());
  }
  // A while later, still once each.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(clients[i]->closed(), 1);
    EXPECT_EQ(ServerHandler(i).closed(), 1);
  }
}

TEST_F(StreamTest, ConnectionLossClosesEveryStreamOnIt) {
  RecordingHandler a, b;
  StreamId id_a, id_b;
  ASSERT_EQ(Open(&a, &id_a), 0) << last_error_text_;
  ASSERT_EQ(Open(&b, &id_b), 0) << last_error_text_;
  server_.CloseAllConnections();
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(ServerHandler(0).WaitClosed());
  EXPECT_TRUE(ServerHandler(1).WaitClosed());
  EXPECT_EQ(StreamWrite(id_a, IOBuf("x")), EINVAL);
  // Stream ids are never reused.
  RecordingHandler c;
  StreamId id_c;
  ASSERT_EQ(Open(&c, &id_c), 0) << last_error_text_;
  EXPECT_GT(id_c, id_b);
  StreamClose(id_c);
  EXPECT_TRUE(c.WaitClosed());
}

// A client connection of the test's own that opens a stream the server
// accepts; `writable`: the server may write to it; `need_feedback`: the
// server reports what it consumed. Returns the server's stream id (-1 on
// failure).
int64_t OpenRawStream(kxtest::RawSocket& sock, int64_t client_stream, bool writable = false,
                      bool need_feedback = false) {
  wire::RpcMeta meta;
  meta.mutable_request()->set_service_name("kxtest.StreamService");
  meta.mutable_request()->set_method_name("Open");
  meta.set_correlation_id(1);
  meta.mutable_stream_settings()->set_stream_id(client_stream);
  meta.mutable_stream_settings()->set_writable(writable);
  if (need_feedback) meta.mutable_stream_settings()->set_need_feedback(true);
  kxtest::StreamRequest request;
  request.set_accept(true);
  std::string bytes;
  AppendRpcFrame(meta, request.SerializeAsString(), {}, &bytes);
  sock.Send(bytes);
  Frame answer = sock.ReceiveFrame();
  wire::StreamFrameMeta wrapper;
  if (answer.kind != FrameKind::kStream || !ParseStreamMeta(answer.meta, &wrapper)) return -1;
  return wrapper.source_stream_id();
}

// What a stream writes is brpc's DATA frame byte for byte: the meta
// {stream_id: the peer's, source_stream_id: ours, DATA, has_continuation:
// false}, then the message, also one held in several blocks. The frames are
// cut by their header's sizes, back to back, so a wrong size shows too.
TEST_F(StreamTest, DataFramesAreTheWireBytes) {
  kxtest::RawSocket sock(server_.listen_address().port);
  const int64_t server_id = OpenRawStream(sock, 5, /*writable=*/true);
  ASSERT_GT(server_id, 0);
  ASSERT_LT(server_id, 128);  // one varint byte, as in the meta below
  const std::string meta = {0x08, 0x05, 0x10, static_cast<char>(server_id), 0x18, 0x03,
                            0x20, 0x00};
  IOBuf blocks("ab");
  blocks.append(IOBuf(std::string(8192, 'z')));  // a block of its own
  ASSERT_GT(blocks.backing_block_num(), 1u);
  const std::vector<IOBuf> messages = {IOBuf("abc"), blocks, IOBuf("")};
  for (const IOBuf& message : messages) {
    ASSERT_EQ(StreamWrite(static_cast<StreamId>(server_id), message), 0);
  }
  for (const IOBuf& message : messages) {
    SCOPED_TRACE(message.size());
    const Frame frame = sock.ReceiveFrame();
    EXPECT_EQ(frame.kind, FrameKind::kStream);
    EXPECT_EQ(frame.meta, meta);
    EXPECT_EQ(frame.body, message.to_string());
  }
}

// Frames sent on another connection, naming a stream of this one by its id,
// do not reach it: no forged data, no close.
TEST_F(StreamTest, AnotherConnectionCannotReachAStream) {
  RecordingHandler client;
  StreamId id;
  ASSERT_EQ(Open(&client, &id), 0) << last_error_text_;

  kxtest::RawSocket sock(server_.listen_address().port);
  std::string bytes;
  for (wire::FrameType type : {wire::FRAME_TYPE_DATA, wire::FRAME_TYPE_FEEDBACK,
                               wire::FRAME_TYPE_CLOSE, wire::FRAME_TYPE_RST}) {
    wire::StreamFrameMeta meta;
    meta.set_stream_id(static_cast<int64_t>(server_stream_));
    if (type != wire::FRAME_TYPE_RST) meta.set_source_stream_id(77);
    meta.set_frame_type(type);
    if (type == wire::FRAME_TYPE_FEEDBACK) meta.mutable_feedback()->set_consumed_size(1 << 30);
    AppendStreamFrame(meta, type == wire::FRAME_TYPE_DATA ? "forged" : "", &bytes);
  }
  // Then a request: its answer comes after the frames above were handled.
  wire::RpcMeta request;
  request.mutable_request()->set_service_name("no.Such");
  request.mutable_request()->set_method_name("Method");
  request.set_correlation_id(1);
  AppendRpcFrame(request, {}, {}, &bytes);
  sock.Send(bytes);
  Frame rst = sock.ReceiveFrame();  // answers the forged DATA, as for an unknown stream
  EXPECT_EQ(rst.kind, FrameKind::kStream);
  EXPECT_EQ(sock.ReceiveFrame().kind, FrameKind::kRpc);

  // The stream is still open both ways and got only its client's data.
  ASSERT_EQ(StreamWrite(id, IOBuf("genuine")), 0);
  ASSERT_TRUE(ServerHandler().WaitMessages(1));
  EXPECT_EQ(ServerHandler().messages(), std::vector<std::string>{"genuine"});
  EXPECT_EQ(StreamWrite(server_stream_, IOBuf("back")), 0);
  ASSERT_TRUE(client.WaitMessages(1));
  EXPECT_EQ(ServerHandler().closed(), 0);
  StreamClose(id);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(ServerHandler().WaitClosed());
}

// Continuation frames may not build a message without bound: past the
// largest frame body the connection closes.
TEST_F(StreamTest, EndlessContinuationsCloseTheConnection) {
  kxtest::RawSocket sock(server_.listen_address().port);
  const int64_t server_stream = OpenRawStream(sock, 5);
  ASSERT_GT(server_stream, 0);
  wire::StreamFrameMeta meta;
  meta.set_stream_id(server_stream);
  meta.set_source_stream_id(5);
  meta.set_frame_type(wire::FRAME_TYPE_DATA);
  meta.set_has_continuation(true);
  std::string frame;
  AppendStreamFrame(meta, std::string(16 << 20, 'x'), &frame);
  for (uint64_t sent = 0; sent <= kMaxBodySize; sent += 16 << 20) sock.Send(frame);
  EXPECT_TRUE(sock.ClosedByPeer());
  EXPECT_TRUE(ServerHandler().WaitClosed());
  EXPECT_TRUE(ServerHandler().messages().empty());
}

// A FEEDBACK count the peer cannot have (negative, more than was written,
// large enough to overflow the window's sum) closes that stream with a
// record, and nothing else: the connection still serves. A count of exactly
// what was written reopens the window.
TEST_F(StreamTest, FeedbackWithAnImpossibleCountClosesOnlyThatStream) {
  constexpr int kWindow = 1024;
  service_->options.max_buf_size = kWindow;
  const struct {
    const char* name;
    int64_t consumed;
    bool closes;
  } cases[] = {
      {"largest int64", std::numeric_limits<int64_t>::max(), true},
      {"smallest int64", std::numeric_limits<int64_t>::min(), true},
      {"negative", -1, true},
      {"one more than written", kWindow + 1, true},
      {"all that was written", kWindow, false},
  };
  constexpr int64_t kClientStream = 5;
  size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    kxtest::RawSocket sock(server_.listen_address().port);
    const int64_t server_id = OpenRawStream(sock, kClientStream, /*writable=*/true);
    ASSERT_GT(server_id, 0);
    RecordingHandler& handler = ServerHandler(accepted++);
    const auto server_stream = static_cast<StreamId>(server_id);
    ASSERT_EQ(StreamWrite(server_stream, IOBuf(std::string(kWindow, 'w'))), 0);
    ASSERT_EQ(StreamWrite(server_stream, IOBuf("x")), EAGAIN);
    Frame data = sock.ReceiveFrame();
    ASSERT_EQ(data.body.size(), static_cast<size_t>(kWindow));

    wire::StreamFrameMeta feedback;
    feedback.set_stream_id(server_id);
    feedback.set_source_stream_id(kClientStream);
    feedback.set_frame_type(wire::FRAME_TYPE_FEEDBACK);
    feedback.mutable_feedback()->set_consumed_size(c.consumed);
    std::string bytes;
    AppendStreamFrame(feedback, {}, &bytes);
    // Then a request: its answer comes after the FEEDBACK was handled.
    wire::RpcMeta request;
    request.mutable_request()->set_service_name("no.Such");
    request.mutable_request()->set_method_name("Method");
    request.set_correlation_id(2);
    AppendRpcFrame(request, {}, {}, &bytes);
    sock.Send(bytes);

    // A closing stream tells its peer; then the request is answered (the
    // connection still serves).
    Frame first = sock.ReceiveFrame();
    const bool close_sent = first.kind == FrameKind::kStream;
    EXPECT_EQ(close_sent, c.closes);
    if (close_sent) {
      wire::StreamFrameMeta close;
      ASSERT_TRUE(ParseStreamMeta(first.meta, &close));
      EXPECT_EQ(close.frame_type(), wire::FRAME_TYPE_CLOSE);
      EXPECT_EQ(close.stream_id(), kClientStream);
      EXPECT_EQ(sock.ReceiveFrame().kind, FrameKind::kRpc);
    }
    // Closed: writes are refused; kept: the window is open again.
    EXPECT_EQ(StreamWrite(server_stream, IOBuf("x")), c.closes ? EINVAL : 0);
    const std::string record = "its peer reported consumed_size=" +
                               std::to_string(c.consumed) + ", but 1024 bytes were written";
    if (c.closes) {
      EXPECT_EQ(capture.Count(record), 1u);
      if (close_sent) {
        EXPECT_TRUE(handler.WaitClosed());
      }
    } else {
      EXPECT_EQ(handler.closed(), 0);
      EXPECT_EQ(capture.Count("its peer reported"), 0u);
      StreamClose(server_stream);
      EXPECT_TRUE(handler.WaitClosed());
    }
  }
}


// A peer that ignores the window (and so our FEEDBACK) cannot make a stream
// whose handler falls behind hold more than the window and one message: the
// message that starts beyond it is dropped and closes that stream, with a
// record; the connection still serves. A peer that keeps the window is
// unaffected, also once the handler has caught up and it writes on.
TEST_F(StreamTest, DataBeyondTheWindowClosesOnlyThatStream) {
  constexpr int kWindow = 1024;
  constexpr size_t kMessage = 300;  // a writer keeping the window sends 4 (0, 300, 600, 900 < 1024)
  service_->options.max_buf_size = kWindow;
  const struct {
    const char* name;
    int messages;
    bool closes;
  } cases[] = {
      {"keeps the window", 4, false},
      {"one message beyond it", 5, true},
      {"far beyond it", 40, true},
  };
  constexpr int64_t kClientStream = 5;
  size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    kxtest::RawSocket sock(server_.listen_address().port);
    const int64_t server_id =
        OpenRawStream(sock, kClientStream, /*writable=*/false, /*need_feedback=*/true);
    ASSERT_GT(server_id, 0);
    RecordingHandler& handler = ServerHandler(accepted++);
    handler.Hold();  // the handler falls behind: nothing is consumed

    // `n` messages of kMessage bytes, then a request: its answer comes after
    // the messages were handled.
    auto send = [&](int n) {
      wire::StreamFrameMeta meta;
      meta.set_stream_id(server_id);
      meta.set_source_stream_id(kClientStream);
      meta.set_frame_type(wire::FRAME_TYPE_DATA);
      meta.set_has_continuation(false);
      std::string bytes;
      for (int i = 0; i < n; ++i) AppendStreamFrame(meta, std::string(kMessage, 'd'), &bytes);
      wire::RpcMeta request;
      request.mutable_request()->set_service_name("no.Such");
      request.mutable_request()->set_method_name("Method");
      request.set_correlation_id(2);
      AppendRpcFrame(request, {}, {}, &bytes);
      sock.Send(bytes);
    };
    send(c.messages);
    Frame first = sock.ReceiveFrame();
    EXPECT_EQ(first.kind == FrameKind::kStream, c.closes);
    if (first.kind == FrameKind::kStream) {
      wire::StreamFrameMeta close;
      ASSERT_TRUE(ParseStreamMeta(first.meta, &close));
      EXPECT_EQ(close.frame_type(), wire::FRAME_TYPE_CLOSE);
      EXPECT_EQ(close.stream_id(), kClientStream);
      // Messages after the close are answered as for a closed stream (RST);
      // then the request: the connection still serves.
      for (Frame frame = sock.ReceiveFrame(); frame.kind != FrameKind::kRpc;
           frame = sock.ReceiveFrame()) {
        wire::StreamFrameMeta rst;
        ASSERT_TRUE(ParseStreamMeta(frame.meta, &rst));
        ASSERT_EQ(rst.frame_type(), wire::FRAME_TYPE_RST);
      }
    }
    handler.Release();
    const std::string record = "stream " + std::to_string(server_id) +
                               " closed: its peer wrote beyond the window of 1024 bytes, with "
                               "1200 bytes not yet consumed";
    if (c.closes) {
      EXPECT_TRUE(handler.WaitClosed());
      EXPECT_EQ(capture.Count(record), 1u);
      // What came within the window is still delivered; nothing after it.
      EXPECT_EQ(handler.messages().size(), 4u);
    } else {
      // The peer writes on once told that its messages were consumed.
      for (;;) {
        const Frame frame = sock.ReceiveFrame();
        wire::StreamFrameMeta feedback;
        ASSERT_EQ(frame.kind, FrameKind::kStream);
        ASSERT_TRUE(ParseStreamMeta(frame.meta, &feedback));
        ASSERT_EQ(feedback.frame_type(), wire::FRAME_TYPE_FEEDBACK);
        if (feedback.feedback().consumed_size() == 4 * kMessage) break;
      }
      send(4);
      for (Frame frame = sock.ReceiveFrame(); frame.kind != FrameKind::kRpc;
           frame = sock.ReceiveFrame()) {
        wire::StreamFrameMeta meta;
        ASSERT_TRUE(ParseStreamMeta(frame.meta, &meta));
        ASSERT_EQ(meta.frame_type(), wire::FRAME_TYPE_FEEDBACK);  // no CLOSE
      }
      ASSERT_TRUE(handler.WaitMessages(8));
      EXPECT_EQ(handler.closed(), 0);
      EXPECT_EQ(capture.Count("beyond the window"), 0u);
      StreamClose(static_cast<StreamId>(server_id));
      EXPECT_TRUE(handler.WaitClosed());
    }
  }
}

}  // namespace
}  // namespace plimb::tesk::rpc
