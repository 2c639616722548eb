// The server half answering as brpc's does, seen from a raw client: which
// name gets which error, which thread serves which request of a read, and
// what a stop still delivers.
#include "common/rpc/server/server.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/frame_codec.h"
#include "common/rpc/rpc_errno.h"
#include "common/rpc/stream.h"
#include "support/latch.h"
#include "support/log_capture.h"
#include "support/raw_socket.h"
#include "support/rpc_test.pb.h"

namespace plimb::tesk::rpc {
namespace {

using kxtest::RawSocket;
using Latch = plimb::tesk::testing::Latch;

std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// A request frame for `service`/`method` carrying `request`.
std::string RequestFrame(const std::string& service, const std::string& method,
                         const google::protobuf::Message& request, int64_t correlation_id,
                         const wire::StreamSettings* stream = nullptr) {
  wire::RpcMeta meta;
  meta.mutable_request()->set_service_name(service);
  meta.mutable_request()->set_method_name(method);
  meta.set_compress_type(0);
  meta.set_correlation_id(correlation_id);
  if (stream != nullptr) *meta.mutable_stream_settings() = *stream;
  std::string frame;
  AppendRpcFrame(meta, request.SerializeAsString(), {}, &frame);
  return frame;
}

kxtest::EchoRequest Echo(const std::string& message) {
  kxtest::EchoRequest request;
  request.set_message(message);
  return request;
}

// Echoes, and records which thread served each message.
class ThreadRecordingEcho : public kxtest::EchoService {
 public:
  void Echo(google::protobuf::RpcController*, const kxtest::EchoRequest* request,
            kxtest::EchoResponse* response, google::protobuf::Closure* done) override {
    ClosureGuard guard(done);
    response->set_message(request->message());
    std::lock_guard<std::mutex> lock(mu);
    threads[request->message()] = CurrentThreadName();
  }
  std::mutex mu;  // guards threads
  std::map<std::string, std::string> threads;  // message -> thread name
};

TEST(Server, AnswersNamesAsBrpcDoes) {
  Server server;
  ASSERT_EQ(server.AddService(new ThreadRecordingEcho(), SERVER_OWNS_SERVICE), 0);
  ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
  struct Case {
    const char* service;
    const char* method;
    int code;
    const char* text;  // the end of the error text
  } cases[] = {
      {"kxtest.EchoService", "Echo", 0, ""},
      {"EchoService", "Echo", 0, ""},  // a short name is served too
      // A name with a dot that no service has: the method is what is missing.
      {"teskrpcpb.KvService", "Put", ENOMETHOD, "[E1002]Fail to find method=teskrpcpb.KvService/Put"},
      {"KvService", "Put", ENOSERVICE, "[E1001]Fail to find service=KvService"},
      {"kxtest.EchoService", "Missing", ENOMETHOD,
       "[E1002]Fail to find method=kxtest.EchoService/Missing"},
      {"EchoService", "Missing", ENOMETHOD, "[E1002]Fail to find method=EchoService/Missing"},
  };
  RawSocket sock(server.listen_address().port);
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + "/" + c.method);
    sock.Send(RequestFrame(c.service, c.method, Echo("hi"), ++id));
    const Frame answer = sock.ReceiveFrame();
    wire::RpcMeta meta;
    ASSERT_TRUE(ParseRpcMeta(answer.meta, &meta));
    EXPECT_EQ(meta.correlation_id(), id);
    EXPECT_EQ(meta.response().error_code(), c.code);
    const std::string& text = meta.response().error_text();
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), std::strlen(c.text))), c.text);
    kxtest::EchoResponse response;
    if (c.code == 0) {
      EXPECT_TRUE(response.ParseFromString(answer.body));
      EXPECT_EQ(response.message(), "hi");
    } else {
      EXPECT_TRUE(answer.body.empty());
    }
  }
}

TEST(Server, ServesTheLastRequestOfAReadOnTheReadingThread) {
  Server server;
  auto* service = new ThreadRecordingEcho();
  ASSERT_EQ(server.AddService(service, SERVER_OWNS_SERVICE), 0);
  ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
  RawSocket sock(server.listen_address().port);
  // One write, read at once: the last request is served by the thread that
  // read it, the earlier ones by workers.
  sock.Send(RequestFrame("kxtest.EchoService", "Echo", Echo("a"), 1) +
            RequestFrame("kxtest.EchoService", "Echo", Echo("b"), 2) +
            RequestFrame("kxtest.EchoService", "Echo", Echo("c"), 3));
  for (int i = 0; i < 3; ++i) {
    wire::RpcMeta meta;
    ASSERT_TRUE(ParseRpcMeta(sock.ReceiveFrame().meta, &meta));
    EXPECT_EQ(meta.response().error_code(), 0);
  }
  // A read with a single request.
  sock.Send(RequestFrame("kxtest.EchoService", "Echo", Echo("alone"), 4));
  sock.ReceiveFrame();
  std::lock_guard<std::mutex> lock(service->mu);
  EXPECT_EQ(service->threads, (std::map<std::string, std::string>{{"a", "rpc-worker"},
                                                                 {"b", "rpc-worker"},
                                                                 {"c", "rpc-io"},
                                                                 {"alone", "rpc-io"}}));
}

// Collects what the server end of a stream receives.
class CollectingHandler : public StreamInputHandler {
 public:
  int on_received_messages(StreamId, IOBuf* const messages[], size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < size; ++i) messages_.push_back(messages[i]->to_string());
    return 0;
  }
  void on_idle_timeout(StreamId) override {}
  void on_closed(StreamId) override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::vector<std::string> messages_;
  bool closed_ = false;
};

// StreamService accepts into `handler`; EchoService's Echo waits for `go`
// and then stops the server from inside the handler.
class StreamService : public kxtest::StreamService {
 public:
  void Open(google::protobuf::RpcController* controller, const kxtest::StreamRequest*,
            kxtest::StreamResponse*, google::protobuf::Closure* done) override {
    ClosureGuard guard(done);
    StreamOptions options;
    options.handler = &handler;
    StreamId id;
    EXPECT_EQ(StreamAccept(&id, *static_cast<Controller*>(controller), &options), 0);
  }
  CollectingHandler handler;
};

class StoppingEcho : public kxtest::EchoService {
 public:
  explicit StoppingEcho(Server* server) : server_(server) {}
  void Echo(google::protobuf::RpcController*, const kxtest::EchoRequest*, kxtest::EchoResponse*,
            google::protobuf::Closure* done) override {
    ClosureGuard guard(done);
    entered.CountDown();
    EXPECT_TRUE(go.Wait());
    server_->Stop();
  }
  Latch entered{1};
  Latch go{1};

 private:
  Server* const server_;
};

TEST(Server, StopDeliversTheStreamMessagesAlreadyReceived) {
  Server server;
  auto* streams = new StreamService();
  auto* echo = new StoppingEcho(&server);
  ASSERT_EQ(server.AddService(streams, SERVER_OWNS_SERVICE), 0);
  ASSERT_EQ(server.AddService(echo, SERVER_OWNS_SERVICE), 0);
  ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
  RawSocket sock(server.listen_address().port);

  // Open a stream: client stream 5, which takes no data back.
  wire::StreamSettings settings;
  settings.set_stream_id(5);
  settings.set_need_feedback(false);
  settings.set_writable(false);
  sock.Send(RequestFrame("kxtest.StreamService", "Open", kxtest::StreamRequest(), 1, &settings));
  const Frame wrapped = sock.ReceiveFrame();
  ASSERT_EQ(wrapped.kind, FrameKind::kStream);
  FrameReader inner_reader;
  inner_reader.Append(wrapped.body);
  Frame inner;
  std::string error;
  ASSERT_EQ(inner_reader.Next(&inner, &error), FrameReader::Status::kFrame);
  wire::RpcMeta inner_meta;
  ASSERT_TRUE(ParseRpcMeta(inner.meta, &inner_meta));
  ASSERT_TRUE(inner_meta.has_stream_settings());
  const int64_t server_stream = inner_meta.stream_settings().stream_id();

  // A request alone in its read holds the connection's reading thread; the
  // messages sent meanwhile wait in the server's socket, unread.
  sock.Send(RequestFrame("kxtest.EchoService", "Echo", Echo("stop"), 2));
  ASSERT_TRUE(echo->entered.Wait());
  std::vector<std::string> sent;
  std::string bytes;
  for (int i = 0; i < 5; ++i) {
    sent.push_back("m" + std::to_string(i));
    wire::StreamFrameMeta meta;
    meta.set_stream_id(server_stream);
    meta.set_source_stream_id(5);
    meta.set_frame_type(wire::FRAME_TYPE_DATA);
    meta.set_has_continuation(false);
    AppendStreamFrame(meta, sent.back(), &bytes);
  }
  sock.Send(bytes);
  ASSERT_TRUE(sock.WaitAcknowledged());
  echo->go.CountDown();  // the handler stops the server

  server.Join();  // the accepted stream has had its on_closed
  EXPECT_TRUE(streams->handler.closed());
  EXPECT_EQ(streams->handler.messages(), sent);
  EXPECT_TRUE(sock.ClosedByPeer());
}

// Answers every call with a message of kAnswerBytes, and counts the answers
// handed to the connection.
class LargeAnswers : public kxtest::EchoService {
 public:
  static constexpr size_t kAnswerBytes = 16u << 20;

  void Echo(google::protobuf::RpcController*, const kxtest::EchoRequest*,
            kxtest::EchoResponse* response, google::protobuf::Closure* done) override {
    response->mutable_message()->assign(kAnswerBytes, 'a');
    done->Run();  // the answer is queued, or refused, when Run returns
    std::lock_guard<std::mutex> lock(mu_);
    ++answered_;
    cv_.notify_all();
  }
  // Waits until `n` answers were handed over (a guard against hangs).
  bool WaitAnswered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return answered_ >= n; });
  }

 private:
  std::mutex mu_;  // guards answered_
  std::condition_variable cv_;
  int answered_ = 0;
};

// A client that stops reading makes the server's connection refuse an
// answer once more than one largest frame waits unsent: the dropped answer
// is logged with its call and its connection.
TEST(Server, LogsAnAnswerItsConnectionRefuses) {
  testing::LogCapture capture;
  Server server;
  auto* service = new LargeAnswers();
  ASSERT_EQ(server.AddService(service, SERVER_OWNS_SERVICE), 0);
  ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
  const std::string server_side = "127.0.0.1:" + std::to_string(server.listen_address().port);
  RawSocket sock(server.listen_address().port);  // never reads
  constexpr char kDropped[] = "server dropped its answer";
  // One call at a time until an answer is refused: the socket's buffers take
  // some, the connection's queue the rest, up to its limit.
  int sent = 0;
  const int most = 2 + static_cast<int>(2 * kMaxBodySize / LargeAnswers::kAnswerBytes);
  while (capture.Count(kDropped) == 0 && sent < most) {
    ++sent;
    sock.Send(RequestFrame("kxtest.EchoService", "Echo", Echo("call"), sent));
    ASSERT_TRUE(service->WaitAnswered(sent));
  }
  std::vector<testing::LogCapture::Record> dropped;
  for (const testing::LogCapture::Record& record : capture.Records()) {
    if (record.message.find(kDropped) != std::string::npos) dropped.push_back(record);
  }
  ASSERT_EQ(dropped.size(), 1u) << sent << " calls answered";
  const std::string dotted_server = std::regex_replace(server_side, std::regex("\\."), "\\.");
  const std::regex expected(
      "server dropped its answer to kxtest\\.EchoService/Echo \\(correlation_id=" +
      std::to_string(sent) + ", [0-9]+ bytes\\): connection " + dotted_server +
      " <- 127\\.0\\.0\\.1:[0-9]+ refused it with EOVERCROWDED, too much waits unsent");
  EXPECT_TRUE(std::regex_match(dropped[0].message, expected)) << dropped[0].message;
  EXPECT_EQ(dropped[0].severity, boost::log::trivial::error);
  server.Stop();
  server.Join();
}

}  // namespace
}  // namespace plimb::tesk::rpc
