// ServerConnection: a connection a Server accepted. It parses requests on
// its I/O thread and answers unknown services and methods there. Of the
// requests of one read, the last is served on the I/O thread once the read
// is handled, the others on workers (as brpc serves them); the handler's
// `done` sends the response (wrapped in a stream DATA frame when the request
// carried a stream).
//
// Threads: as Connection; responses are written from whichever thread runs
// `done`.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "common/rpc/connection.h"
#include "common/rpc/server.h"

namespace plimb::tesk::rpc {

class ServerConnection final : public Connection {
 public:
  // A connection for an accepted socket (not taken yet), on the socket's I/O
  // thread; it reads once started with the socket.
  static std::shared_ptr<ServerConnection> Adopt(boost::asio::ip::tcp::socket& socket,
                                                 std::shared_ptr<Server::State> server);
  void Start(boost::asio::ip::tcp::socket socket);

 private:
  ServerConnection(boost::asio::io_context& io, const EndPoint& remote,
                   std::shared_ptr<Server::State> server);
  struct Request;  // a request to serve and what its answer needs

  bool OnRpcFrame(Frame&& frame) override;
  void OnReadEnd() override;
  void OnClosed(int error, const std::string& text) override;
  // Runs the request's handler on this thread.
  static void Serve(const Request& request);

  const std::shared_ptr<Server::State> server_;
  // The last request of the read being handled. I/O thread only.
  std::shared_ptr<Request> held_;
};

}  // namespace plimb::tesk::rpc
