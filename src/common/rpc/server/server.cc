#include "common/rpc/server/server.h"

#include <arpa/inet.h>

#include <boost/asio/post.hpp>
#include <future>

#include "common/rpc/rpc_errno.h"
#include "common/rpc/runtime.h"
#include "common/rpc/server/server_connection.h"
#include "common/rpc/server/server_state.h"

namespace plimb::tesk::rpc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void AcceptNext(std::shared_ptr<ServerState> state,
                std::shared_ptr<tcp::acceptor> acceptor) {
  acceptor->async_accept(
      Runtime::Get().NextIoContext(),
      [state, acceptor](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (!ec) {
          std::shared_ptr<ServerConnection> conn = ServerConnection::Adopt(socket, state);
          std::lock_guard<std::mutex> lock(state->mu);
          // Known before it reads, so that a handler's Stop or
          // CloseAllConnections finds it; a server that stopped meanwhile
          // lets the socket close.
          if (state->acceptor == acceptor) {
            state->connections.emplace(conn.get(), conn);
            conn->Start(std::move(socket));
          }
        }
        AcceptNext(state, acceptor);
      });
}

}  // namespace

Server::Server() : state_(std::make_shared<ServerState>()) {}

Server::~Server() {
  Stop();
  Join();
  for (auto& [name, entry] : state_->services) {
    if (entry.owned) delete entry.service;
  }
}

int Server::AddService(google::protobuf::Service* service, ServiceOwnership ownership) {
  if (service == nullptr || IsRunning()) return -1;
  const std::string& name = service->GetDescriptor()->full_name();
  if (state_->services.count(name) != 0) return -1;
  state_->services.emplace(name, ServerState::Entry{service, ownership == SERVER_OWNS_SERVICE});
  state_->short_names.emplace(service->GetDescriptor()->name(), service);
  return 0;
}

int Server::Start(const char* ip_and_port, const ServerOptions* options) {
  EndPoint point;
  if (ip_and_port == nullptr || str2endpoint(ip_and_port, &point) != 0) return -1;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->running) return -1;
  auto acceptor = std::make_shared<tcp::acceptor>(Runtime::Get().NextIoContext());
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::address_v4(ntohl(point.ip.s_addr)), point.port);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return -1;
  point.port = acceptor->local_endpoint(ec).port();
  state_->listen = point;
  state_->acceptor = acceptor;
  state_->running = true;
  AcceptNext(state_, acceptor);
  return 0;
}

EndPoint Server::listen_address() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->listen;
}

int Server::Stop(int closewait_ms) {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::unordered_map<const ServerConnection*, std::weak_ptr<ServerConnection>> connections;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->running) return 0;
    state_->running = false;
    acceptor = std::move(state_->acceptor);
    connections.swap(state_->connections);
  }
  // Each connection refuses answers from now on and closes once the frames
  // that have arrived on it are handled: stream messages already received
  // are delivered before their streams close; requests are refused.
  for (auto& [ptr, weak] : connections) {
    if (auto conn = weak.lock()) conn->CloseGracefully(ELOGOFF, "Server is stopping");
  }
  // The acceptor is closed on its own I/O thread (which may be this one: a
  // handler may stop its server); the port is free when Stop returns, so the
  // server may start on it again at once.
  auto close = [acceptor] {
    boost::system::error_code ec;
    acceptor->close(ec);
  };
  auto& io = static_cast<asio::io_context&>(acceptor->get_executor().context());
  if (io.get_executor().running_in_this_thread()) {
    close();
  } else {
    std::promise<void> closed;
    asio::post(acceptor->get_executor(), [&close, &closed] {
      close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  return 0;
}

int Server::Join() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->idle_cv.wait(lock,
                       [this] { return state_->in_flight == 0 && state_->open_streams == 0; });
  return 0;
}

bool Server::IsRunning() const { return state_->IsRunning(); }

void Server::CloseAllConnections() {
  std::unordered_map<const ServerConnection*, std::weak_ptr<ServerConnection>> connections;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    connections.swap(state_->connections);
  }
  for (auto& [ptr, weak] : connections) {
    if (auto conn = weak.lock()) conn->Fail(ECLOSE, "Close socket initiatively");
  }
}

}  // namespace plimb::tesk::rpc
