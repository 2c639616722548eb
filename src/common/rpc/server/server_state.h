// ServerState: what a Server shares with its connections, its running
// handlers and the streams they accepted; not for users.
//
// Thread-safe: services and short_names are written before Start only;
// everything else is guarded by mu.
#pragma once

#include <google/protobuf/service.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/rpc/endpoint.h"

namespace plimb::tesk::rpc {

class ServerConnection;

class ServerState {
 public:
  struct Entry {
    google::protobuf::Service* service;
    bool owned;
  };
  // Written by AddService before Start only; read-only afterwards.
  std::unordered_map<std::string, Entry> services;  // by full name
  // By short name (the first service added under it), for peers that send
  // the short name.
  std::unordered_map<std::string, google::protobuf::Service*> short_names;

  // The service a request names by its full or its short name, or null.
  google::protobuf::Service* FindService(const std::string& name) const;

  mutable std::mutex mu;             // guards everything below
  std::condition_variable idle_cv;   // signalled when in_flight drops to 0
  bool running = false;
  EndPoint listen;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::unordered_map<const ServerConnection*, std::weak_ptr<ServerConnection>> connections;
  int in_flight = 0;     // handlers started whose `done` has not run
  int open_streams = 0;  // accepted streams whose on_closed has not run

  // A handler may start: false once the server stops, so that no handler
  // starts after Join returned. / Its `done` ran.
  bool TryStartHandler();
  void HandlerEnded();
  // A stream is accepted / its on_closed ran.
  void StreamAccepted();
  void StreamFinished();
  bool IsRunning() const;
};

}  // namespace plimb::tesk::rpc
