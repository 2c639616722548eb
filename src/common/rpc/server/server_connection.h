// ServerConnection: a connection a Server accepted. It parses requests on
// its I/O thread and answers unknown services and methods there. Of the
// requests of one read, the last is served on the I/O thread once the read
// is handled, the others on workers (as brpc serves them); the handler's
// `done` sends the response (wrapped in a stream DATA frame when the request
// carried a stream). An answer that the connection refuses while it works
// (more than one largest frame waits unsent: EOVERCROWDED) is dropped and
// logged as an error on common_logger, naming the call (service, method,
// correlation id) and the connection (both ends); the client's call ends at
// its deadline. An answer to a connection that failed or closes is dropped
// without a record: its client learns of that failure.
//
// Threads: as Connection; responses are written from whichever thread runs
// `done`.
#pragma once

#include <google/protobuf/service.h>

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <memory>
#include <string>

#include "common/rpc/connection.h"
#include "common/rpc/controller.h"
#include "common/rpc/server/server_state.h"

namespace plimb::tesk::rpc {

// One request read from a ServerConnection and what its answer needs. Shared
// by the connection until the handler starts, then by the handler's
// controller (StreamAccept reads it) until the handler's `done` ran.
// Immutable once made.
struct ServerRequest {
  std::shared_ptr<ServerState> server;
  std::shared_ptr<Connection> conn;
  wire::RpcMeta meta;  // the request's meta: its correlation id, its stream
  google::protobuf::Service* service = nullptr;
  const google::protobuf::MethodDescriptor* method = nullptr;
  std::string body;  // the request message, the attachment cut off
};

class ServerConnection final : public Connection {
 public:
  // A connection for an accepted socket (not taken yet), on the socket's I/O
  // thread; it reads once started with the socket.
  static std::shared_ptr<ServerConnection> Adopt(boost::asio::ip::tcp::socket& socket,
                                                 std::shared_ptr<ServerState> server);
  void Start(boost::asio::ip::tcp::socket socket);

 private:
  ServerConnection(boost::asio::io_context& io, const EndPoint& remote,
                   std::shared_ptr<ServerState> server);

  bool OnRpcFrame(Frame&& frame) override;
  bool OnStreamFrame(const std::shared_ptr<Connection>& self, Frame&& frame) override;
  void OnReadEnd() override;
  void OnClosed(int error, const std::string& text) override;
  // Runs the request's handler on this thread.
  static void Serve(std::shared_ptr<const ServerRequest> request);
  // The `done` of one handler run: answers, then frees the call's objects.
  static void FinishHandler(Controller* cntl, google::protobuf::Message* request_message,
                            google::protobuf::Message* response);

  const std::shared_ptr<ServerState> server_;
  // The last request of the read being handled. I/O thread only.
  std::shared_ptr<const ServerRequest> held_;
  // Requests of this connection whose handler's `done` has not run. While
  // others are, an answer is sent by the I/O thread together with theirs
  // (Connection::Send::kSoon); a lone one at once.
  std::atomic<int> serving_{0};
};

}  // namespace plimb::tesk::rpc
