// Server: a small baidu_std server for test peers and the demo. It serves
// generic google::protobuf::Services, dispatched by the service's full name
// (or its short name) and the method's name, and accepts the streams their
// requests carry. As brpc's server: a name with a dot that no service has,
// or a method the service lacks, is answered ENOMETHOD; a short name no
// service has, ENOSERVICE. An answer too large for one frame (kMaxBodySize,
// frame_codec.h) is answered EMSGSIZE instead, so that its caller fails at
// once instead of at its deadline.
//
// Handlers: the last request of each read from a connection is served on
// the connection's I/O thread, the others on workers, as brpc serves them.
// A handler therefore must not block (an I/O thread serves many
// connections): one that waits keeps `done` and runs it later from any
// thread (asynchronous answers).
//
// Thread-safety: AddService before Start, from one thread; the rest from
// any thread. The destructor stops and joins.
#pragma once

#include <google/protobuf/service.h>

#include <memory>
#include <string>

#include "common/rpc/endpoint.h"

namespace plimb::tesk::rpc {

class ServerState;

enum ServiceOwnership { SERVER_OWNS_SERVICE, SERVER_DOESNT_OWN_SERVICE };

struct ServerOptions {};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Returns 0, or -1 when a service of that full name is already added or
  // the server has started.
  int AddService(google::protobuf::Service* service, ServiceOwnership ownership);

  // Listens on "ip:port" (port 0: an ephemeral one; see listen_address()).
  // Returns 0, or -1 when the address does not parse or cannot be bound.
  int Start(const char* ip_and_port, const ServerOptions* options);
  EndPoint listen_address() const;

  // Stops listening and closes every connection once the frames that have
  // arrived on it are handled: stream messages already received reach their
  // handlers before on_closed; requests not yet started are refused
  // (ELOGOFF). Requests being handled finish, their answers are dropped.
  // Returns 0. The server may Start again. May be called from a handler.
  int Stop(int closewait_ms = 0);
  // Waits until no handler is running and every accepted stream has had its
  // on_closed (after Stop, the closed connections end them), so services and
  // stream handlers may be destroyed after it. Returns 0.
  // REQUIRES: not called from this server's handlers or stream handlers.
  int Join();
  bool IsRunning() const;

  // Closes every accepted connection, as a crashed peer would (for fault
  // tests); the server keeps listening.
  void CloseAllConnections();


 private:
  // Shared with the connections, the running handlers and accepted streams.
  std::shared_ptr<ServerState> state_;
};

}  // namespace plimb::tesk::rpc
