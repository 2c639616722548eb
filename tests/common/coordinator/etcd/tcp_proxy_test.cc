// The test bench's loopback proxy: relays gRPC calls, cuts them, stalls them.
#include "support/tcp_proxy.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>

#include "fakes/fake_etcd_server.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace plimb::tesk::testing {
namespace {

constexpr char kRange[] = "/etcdserverpb.KV/Range";

// With `wait_for_ready`, the call waits for the channel to (re)connect.
grpc::Status Range(etcdserverpb::KV::Stub* stub, std::chrono::milliseconds timeout,
                   bool wait_for_ready = false) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  context.set_wait_for_ready(wait_for_ready);
  etcdserverpb::RangeRequest request;
  etcdserverpb::RangeResponse response;
  return stub->Range(&context, request, &response);
}

TEST(TcpProxy, RelaysCutsAndStalls) {
  FakeEtcdServer server;
  TcpProxy proxy(std::stoi(server.endpoint().substr(server.endpoint().rfind(':') + 1)));
  auto stub = etcdserverpb::KV::NewStub(
      grpc::CreateChannel(proxy.endpoint(), grpc::InsecureChannelCredentials()));
  EXPECT_TRUE(Range(stub.get(), std::chrono::seconds(30)).ok());

  // A call in flight when the connection is cut fails as a lost connection.
  server.Script(kRange, FakeEtcdServer::Hang());
  auto cut = std::async(std::launch::async, [&] { return Range(stub.get(), std::chrono::seconds(30)); });
  ASSERT_TRUE(server.WaitForCalls(kRange, 2, std::chrono::seconds(30)));
  proxy.CutConnections();
  EXPECT_EQ(cut.get().error_code(), grpc::StatusCode::UNAVAILABLE);
  // The channel reconnects through the proxy (a call sent before it noticed
  // the cut fails as well).
  grpc::Status again;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    again = Range(stub.get(), std::chrono::seconds(30), true);
  } while (!again.ok() && std::chrono::steady_clock::now() < until);
  EXPECT_TRUE(again.ok()) << again.error_message();
  EXPECT_GE(proxy.accepted(), 2);

  // Stalled, nothing gets through until the stall ends.
  proxy.SetStalled(true);
  EXPECT_EQ(Range(stub.get(), std::chrono::milliseconds(300)).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  proxy.SetStalled(false);
  EXPECT_TRUE(Range(stub.get(), std::chrono::seconds(30), true).ok());
}

}  // namespace
}  // namespace plimb::tesk::testing
