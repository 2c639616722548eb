// SocketMap: the process-wide table of client connections, keyed by server
// address and connection group, so that every channel to the same server
// and group shares them.
//  - single: one connection per key, made on first use and made anew on the
//    first use after it failed;
//  - pooled: idle connections per key (at most kMaxIdlePerKey), each
//    carrying one call at a time.
//
// Thread-safe. Never destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/rpc/client_connection.h"

namespace plimb::tesk::rpc {

class SocketMap {
 public:
  static constexpr size_t kMaxIdlePerKey = 100;

  static SocketMap& Get();

  std::shared_ptr<ClientConnection> Single(const EndPoint& remote, const std::string& group,
                                           int connect_timeout_ms);
  // An idle pooled connection that still works, else a new one.
  std::shared_ptr<ClientConnection> TakePooled(const EndPoint& remote, const std::string& group,
                                               int connect_timeout_ms);
  // Gives back a pooled connection after its call; failed ones are dropped.
  void ReturnPooled(const EndPoint& remote, const std::string& group,
                    std::shared_ptr<ClientConnection> conn);
  // Drops `conn` from the table once it failed, so that its descriptor goes
  // with the last call that still holds it.
  void Forget(const ClientConnection* conn);

 private:
  SocketMap() = default;
  static std::string Key(const EndPoint& remote, const std::string& group);
  // A new connection that the map forgets once it failed.
  static std::shared_ptr<ClientConnection> Connect(const EndPoint& remote, int connect_timeout_ms);

  std::mutex mu_;  // guards both maps
  std::unordered_map<std::string, std::shared_ptr<ClientConnection>> single_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<ClientConnection>>> idle_;
};

}  // namespace plimb::tesk::rpc
