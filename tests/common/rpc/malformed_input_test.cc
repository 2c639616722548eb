// Malformed input closes only the connection it came on: nothing crashes,
// and other connections keep working.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/frame_codec.h"
#include "common/rpc/rpc_errno.h"
#include "common/rpc/stream.h"
#include "support/echo_service.h"
#include "support/raw_socket.h"
#include "support/wire_case.h"

namespace plimb::tesk::rpc {
namespace {

using plimb::tesk::testing::Varint;

std::string Wire(const std::string& hex) { return plimb::tesk::testing::FromHex(hex); }

using kxtest::RawSocket;

// Options whose time limits only guard against hangs, without retries: a
// raw peer accepts one connection, so a connect that took longer than the
// default limit must not move the call to a connection nobody serves.
ChannelOptions PatientOptions() {
  ChannelOptions options;
  options.timeout_ms = 60'000;
  options.connect_timeout_ms = 60'000;
  options.max_retry = 0;
  return options;
}

// Echoes `message` through a fresh channel to `address`.
kxtest::EchoResponse CallEcho(const std::string& address, const std::string& message,
                              Controller* cntl) {
  Channel channel;
  const ChannelOptions options = PatientOptions();
  EXPECT_EQ(channel.Init(address.c_str(), &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  kxtest::EchoRequest request;
  request.set_message(message);
  kxtest::EchoResponse response;
  stub.Echo(cntl, &request, &response, nullptr);
  return response;
}

void ExpectEchoWorks(const std::string& address) {
  Controller cntl;
  EXPECT_EQ(CallEcho(address, "still here", &cntl).message(), "still here");
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
}

TEST(MalformedInput, ServerClosesOnlyThatConnection) {
  kxtest::EchoServer server;
  RawSocket bystander(server.port());  // an idle connection that must survive
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"wrong magic", Wire("50 52 50 44 00 00 00 04 00 00 00 00 0a 0b 0c 0d")},
      {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"oversized body", Wire("50 52 50 43 04 00 00 01 00 00 00 00")},
      {"oversized stream body", Wire("53 54 52 4d 7f ff ff ff 00 00 00 00")},
      {"meta larger than body", Wire("50 52 50 43 00 00 00 02 00 00 00 03 00 00")},
      {"meta that does not parse", Wire("50 52 50 43 00 00 00 02 00 00 00 02 20 ff")},
      {"request without method", Wire("50 52 50 43 00 00 00 05 00 00 00 05 0a 03 0a 01 61")},
      {"stream meta that does not parse", Wire("53 54 52 4d 00 00 00 02 00 00 00 02 18 03")},
      {"response sent to a server", Wire("50 52 50 43 00 00 00 04 00 00 00 04 12 02 08 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket sock(server.port());
    sock.Send(c.bytes);
    EXPECT_TRUE(sock.ClosedByPeer());
  }
  // A truncated frame: the server waits for the rest; the client goes away.
  {
    RawSocket sock(server.port());
    sock.Send(Wire("50 52 50 43 00 00 00 30 00 00 00 10 0a 22"));
  }
  // Random bytes of every kind.
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    RawSocket sock(server.port());
    std::string junk(1 + rng() % 200, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng());
    if (i % 2 == 0) junk = "PRPC" + junk;
    sock.Send(junk);
  }
  ExpectEchoWorks(server.address());
  // The bystander's connection still works: a request on it is answered.
  wire::RpcMeta meta;
  meta.mutable_request()->set_service_name("kxtest.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_correlation_id(7);
  kxtest::EchoRequest request;
  request.set_message("bystander");
  std::string frame;
  AppendRpcFrame(meta, request.SerializeAsString(), {}, &frame);
  bystander.Send(frame);
  Frame answer = bystander.ReceiveFrame();
  wire::RpcMeta answer_meta;
  ASSERT_TRUE(ParseRpcMeta(answer.meta, &answer_meta));
  EXPECT_EQ(answer_meta.correlation_id(), 7);
  EXPECT_EQ(answer_meta.response().error_code(), 0);
  kxtest::EchoResponse response;
  ASSERT_TRUE(response.ParseFromString(answer.body));
  EXPECT_EQ(response.message(), "bystander");
}

TEST(StreamFramesOnTheWire, ServerWrapsTheAnswerAndResetsUnknownStreams) {
  kxtest::EchoServer server;  // EchoService accepts no stream
  RawSocket sock(server.port());
  // A stream-creating request: the answer comes inside a DATA frame of the
  // client's stream 5, from no stream (-1), and carries no settings.
  wire::RpcMeta meta;
  meta.mutable_request()->set_service_name("kxtest.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_compress_type(0);
  meta.set_correlation_id(1);
  meta.mutable_stream_settings()->set_stream_id(5);
  meta.mutable_stream_settings()->set_need_feedback(true);
  meta.mutable_stream_settings()->set_writable(true);
  std::string frame;
  AppendRpcFrame(meta, {}, {}, &frame);
  sock.Send(frame);
  Frame answer = sock.ReceiveFrame();
  ASSERT_EQ(answer.kind, FrameKind::kStream);
  wire::StreamFrameMeta wrapper;
  ASSERT_TRUE(ParseStreamMeta(answer.meta, &wrapper));
  EXPECT_EQ(wrapper.stream_id(), 5);
  EXPECT_EQ(wrapper.source_stream_id(), -1);
  EXPECT_EQ(wrapper.frame_type(), wire::FRAME_TYPE_DATA);
  EXPECT_FALSE(wrapper.has_continuation());
  FrameReader inner_reader;
  inner_reader.Append(answer.body);
  Frame inner;
  std::string error;
  ASSERT_EQ(inner_reader.Next(&inner, &error), FrameReader::Status::kFrame);
  wire::RpcMeta inner_meta;
  ASSERT_TRUE(ParseRpcMeta(inner.meta, &inner_meta));
  EXPECT_EQ(inner_meta.correlation_id(), 1);
  EXPECT_EQ(inner_meta.response().error_code(), 0);
  EXPECT_FALSE(inner_meta.has_stream_settings());

  // DATA for a stream nobody has, from the peer's stream 77: RST to 77.
  // CLOSE and FEEDBACK for unknown streams are ignored.
  for (wire::FrameType type : {wire::FRAME_TYPE_CLOSE, wire::FRAME_TYPE_FEEDBACK,
                               wire::FRAME_TYPE_RST, wire::FRAME_TYPE_DATA}) {
    wire::StreamFrameMeta unknown;
    unknown.set_stream_id(123456789);
    if (type != wire::FRAME_TYPE_RST) unknown.set_source_stream_id(77);
    unknown.set_frame_type(type);
    if (type == wire::FRAME_TYPE_FEEDBACK) unknown.mutable_feedback()->set_consumed_size(1);
    std::string bytes;
    AppendStreamFrame(unknown, type == wire::FRAME_TYPE_DATA ? "x" : "", &bytes);
    sock.Send(bytes);
  }
  Frame rst = sock.ReceiveFrame();
  ASSERT_EQ(rst.kind, FrameKind::kStream);
  wire::StreamFrameMeta rst_meta;
  ASSERT_TRUE(ParseStreamMeta(rst.meta, &rst_meta));
  EXPECT_EQ(rst_meta.frame_type(), wire::FRAME_TYPE_RST);
  EXPECT_EQ(rst_meta.stream_id(), 77);
  EXPECT_FALSE(rst_meta.has_source_stream_id());
}

// A server of the test's own: on its first connection it reads one frame,
// keeps it, and answers with `reply(frame)`.
class RawServer {
 public:
  using Reply = std::function<std::string(const Frame& request)>;

  explicit RawServer(std::string reply)
      : RawServer([reply](const Frame&) { return reply; }) {}
  explicit RawServer(Reply reply) : reply_(std::move(reply)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_fd_, 8);
    thread_ = std::thread([this] {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      conn_fd_ = fd;
      FrameReader reader;
      std::string error;
      char buf[4096];
      while (reader.Next(&request_, &error) == FrameReader::Status::kNeedMore) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        reader.Append(std::string_view(buf, static_cast<size_t>(n)));
      }
      const std::string reply = reply_(request_);
      (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Hold the connection open until the client closes it.
      while (recv(fd, buf, sizeof(buf), 0) > 0) {
      }
      close(fd);
    });
  }
  ~RawServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    if (conn_fd_ >= 0) shutdown(conn_fd_, SHUT_RDWR);  // ends the hold below
    close(listen_fd_);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request frame; read it once the call has ended.
  const Frame& request() const { return request_; }

 private:
  Reply reply_;
  Frame request_;
  std::atomic<int> conn_fd_{-1};
  int listen_fd_;
  int port_ = 0;
  std::thread thread_;
};

// What our client puts on the wire, byte for byte, checked against a peer
// that is not our server.
TEST(ClientOnTheWire, RequestsAreTheMinimalBaiduStdForm) {
  // An answer to whatever correlation id the request carried.
  auto answer = [](const Frame& request) {
    wire::RpcMeta meta;
    EXPECT_TRUE(ParseRpcMeta(request.meta, &meta));
    wire::RpcMeta reply;
    reply.mutable_response()->set_error_code(0);
    reply.set_compress_type(0);
    reply.set_correlation_id(meta.correlation_id());
    kxtest::EchoResponse response;
    response.set_message("k");
    std::string frame;
    AppendRpcFrame(reply, response.SerializeAsString(), {}, &frame);
    return frame;
  };
  {
    RawServer peer(answer);
    Controller cntl;
    EXPECT_EQ(CallEcho(peer.address(), "k", &cntl).message(), "k");
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    wire::RpcMeta meta;
    ASSERT_TRUE(ParseRpcMeta(peer.request().meta, &meta));
    const std::string cid = Varint(static_cast<uint64_t>(meta.correlation_id()));
    EXPECT_GT(meta.correlation_id(), 0);
    EXPECT_EQ(peer.request().meta, Wire("0a 1a 0a 12") + "kxtest.EchoService" + Wire("12 04") +
                                       "Echo" + Wire("18 00 20") + cid);
    EXPECT_EQ(peer.request().body, Wire("0a 01 6b"));
  }
  {
    // A stream-creating request adds stream_settings {id, true, true}; the
    // peer answers with a bare response (no stream), which is refused.
    RawServer peer(answer);
    Channel channel;
    const ChannelOptions patient = PatientOptions();
    ASSERT_EQ(channel.Init(peer.address().c_str(), &patient), 0);
    Controller cntl;
    StreamId id;
    StreamOptions options;
    kxtest::EchoResponse unused;
    struct Sink : StreamInputHandler {
      int on_received_messages(StreamId, IOBuf* const[], size_t) override { return 0; }
      void on_idle_timeout(StreamId) override {}
      void on_closed(StreamId) override {}
    };
    static Sink sink;  // outlives the stream's on_closed
    options.handler = &sink;
    ASSERT_EQ(StreamCreate(&id, cntl, &options), 0);
    kxtest::EchoService_Stub stub(&channel);
    kxtest::EchoRequest request;
    stub.Echo(&cntl, &request, &unused, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), EREQUEST);
    wire::RpcMeta meta;
    ASSERT_TRUE(ParseRpcMeta(peer.request().meta, &meta));
    EXPECT_EQ(peer.request().meta,
              Wire("0a 1a 0a 12") + "kxtest.EchoService" + Wire("12 04") + "Echo" +
                  Wire("18 00 20") + Varint(static_cast<uint64_t>(meta.correlation_id())) +
                  Wire("42") + Varint(5 + Varint(id).size()) + Wire("08") + Varint(id) +
                  Wire("10 01 18 01"));
    EXPECT_TRUE(peer.request().body.empty());
  }
}

// Bytes held by this process in memory.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// True when at least `count` connections accepted on `port` are established
// and the server has read every byte that reached them.
bool ServerReadEverything(int port, int count) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  int established = 0;
  while (std::getline(tcp, line)) {
    // sl local_address rem_address st tx_queue:rx_queue ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port ||
        state != "01") {
      continue;
    }
    if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) != 0) return false;
    ++established;
  }
  return established >= count;
}

// Headers that declare the largest body cost the server only the bytes that
// came: many such connections held open take little memory, and a
// well-formed call is still answered.
TEST(MalformedInput, HeadersDeclaringLargeBodiesTakeNoMemory) {
  kxtest::EchoServer server;
  ExpectEchoWorks(server.address());  // the transport's threads and buffers are up
  const int64_t before = ResidentBytes();
  constexpr int kConnections = 32;
  std::vector<std::unique_ptr<RawSocket>> socks;
  for (int i = 0; i < kConnections; ++i) {
    socks.push_back(std::make_unique<RawSocket>(server.port()));
    socks.back()->Send(Wire("50 52 50 43 04 00 00 00 00 00 00 0a") + std::string(1000, 'x'));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ServerReadEverything(server.port(), kConnections)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server read nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls; orders nothing
  }
  ExpectEchoWorks(server.address());
  // The old reader took 64 MiB for each: 2 GiB.
  EXPECT_LT(ResidentBytes() - before, int64_t{128} << 20);
}

// A stream-creating call answered with a bare response that nevertheless
// carries stream settings: the stream is not accepted (it would otherwise
// stay unconnected for ever) and ends with on_closed.
TEST(MalformedInput, BareAnswerNeverConnectsAStream) {
  RawServer peer([](const Frame& request) {
    wire::RpcMeta meta;
    EXPECT_TRUE(ParseRpcMeta(request.meta, &meta));
    wire::RpcMeta reply;
    reply.mutable_response()->set_error_code(0);
    reply.set_correlation_id(meta.correlation_id());
    reply.mutable_stream_settings()->set_stream_id(9);
    reply.mutable_stream_settings()->set_need_feedback(true);
    reply.mutable_stream_settings()->set_writable(true);
    std::string frame;
    AppendRpcFrame(reply, {}, {}, &frame);
    return frame;
  });
  struct Handler : StreamInputHandler {
    int on_received_messages(StreamId, IOBuf* const[], size_t) override { return 0; }
    void on_idle_timeout(StreamId) override {}
    void on_closed(StreamId) override {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      cv.notify_all();
    }
    std::mutex mu;  // guards closed
    std::condition_variable cv;
    bool closed = false;
  };
  static Handler handler;  // outlives the stream's on_closed
  Channel channel;
  const ChannelOptions patient = PatientOptions();
  ASSERT_EQ(channel.Init(peer.address().c_str(), &patient), 0);
  Controller cntl;
  StreamId id;
  StreamOptions options;
  options.handler = &handler;
  ASSERT_EQ(StreamCreate(&id, cntl, &options), 0);
  kxtest::EchoService_Stub stub(&channel);
  kxtest::EchoRequest request;
  kxtest::EchoResponse response;
  stub.Echo(&cntl, &request, &response, nullptr);
  EXPECT_EQ(cntl.ErrorCode(), EREQUEST) << cntl.ErrorText();
  std::unique_lock<std::mutex> lock(handler.mu);
  EXPECT_TRUE(handler.cv.wait_for(lock, std::chrono::seconds(20), [] { return handler.closed; }));
  EXPECT_EQ(StreamWrite(id, IOBuf("x")), EINVAL);
}

TEST(MalformedInput, ClientFailsTheCallsOfABrokenConnection) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"wrong magic", "HTTP/1.1 200 OK\r\n\r\n"},
      {"oversized body", Wire("50 52 50 43 ff 00 00 00 00 00 00 00")},
      {"meta that does not parse", Wire("50 52 50 43 00 00 00 02 00 00 00 02 20 ff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer peer(c.reply);
    Channel channel;
    const ChannelOptions options = PatientOptions();
    ASSERT_EQ(channel.Init(peer.address().c_str(), &options), 0);
    kxtest::EchoService_Stub stub(&channel);
    Controller cntl;
    kxtest::EchoRequest request;
    kxtest::EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), EINVAL) << cntl.ErrorText();
  }
}

}  // namespace
}  // namespace plimb::tesk::rpc
