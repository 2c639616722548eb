// ServerConnection: a connection a Server accepted. It parses requests on
// its I/O thread, answers unknown services and methods there, and hands the
// others to a worker that runs the service's handler; the handler's `done`
// sends the response (wrapped in a stream DATA frame when the request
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
  static std::shared_ptr<ServerConnection> Adopt(boost::asio::ip::tcp::socket socket,
                                                 std::shared_ptr<Server::State> server);

 private:
  ServerConnection(boost::asio::io_context& io, const EndPoint& remote,
                   std::shared_ptr<Server::State> server);
  bool OnRpcFrame(Frame&& frame) override;
  void OnClosed(int error, const std::string& text) override;

  const std::shared_ptr<Server::State> server_;
};

}  // namespace plimb::tesk::rpc
