/*
 * Hands out client connections from two tables guarded by one mutex. A connection in single_ stays
 * there while callers share it, whereas one taken from idle_ is in neither table until
 * ReturnPooled puts it back. New connections come from Connect, whose callback leads to Forget.
 */
#include "common/rpc/socket_map.h"

#include "common/rpc/rpc_errno.h"

namespace plimb::tesk::rpc {

SocketMap& SocketMap::Get() {
  static SocketMap* map = new SocketMap();  // never destroyed
  return *map;
}

std::shared_ptr<ClientConnection> SocketMap::Connect(const EndPoint& remote,
                                                     int connect_timeout_ms) {
  return ClientConnection::Create(remote, connect_timeout_ms,
                                  [](const ClientConnection* conn) { Get().Forget(conn); });
}

std::string SocketMap::Key(const EndPoint& remote, const std::string& group) {
  // Without the NUL, "a" with group "bc" and "ab" with group "c" would give the same key.
  return endpoint2str(remote) + '\0' + group;
}

std::shared_ptr<ClientConnection> SocketMap::Single(const EndPoint& remote,
                                                    const std::string& group,
                                                    int connect_timeout_ms) {
  const std::string key = Key(remote, group);
  std::lock_guard<std::mutex> lock(mu_);
  // A reference to the map's slot, null on first use, so the assignment below stores the new
  // connection for later callers.
  std::shared_ptr<ClientConnection>& conn = single_[key];
  if (conn == nullptr || conn->failed()) {
    conn = Connect(remote, connect_timeout_ms);
  }
  return conn;
}

std::shared_ptr<ClientConnection> SocketMap::TakePooled(const EndPoint& remote,
                                                        const std::string& group,
                                                        int connect_timeout_ms) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = idle_.find(Key(remote, group));
    if (it != idle_.end()) {
      while (!it->second.empty()) {
        // Newest first; failed connections met on the way are dropped from the pool.
        std::shared_ptr<ClientConnection> conn = std::move(it->second.back());
        it->second.pop_back();
        if (!conn->failed()) return conn;
      }
    }
  }
  return Connect(remote, connect_timeout_ms);
}

void SocketMap::Forget(const ClientConnection* conn) {
  // Declared before the lock, hence destroyed after it: if this is the last reference, the
  // destructor runs with mu_ free.
  std::shared_ptr<ClientConnection> gone;  // released outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = single_.begin(); it != single_.end(); ++it) {
    if (it->second.get() == conn) {
      gone = std::move(it->second);
      single_.erase(it);
      return;
    }
  }
  for (auto& [key, idle] : idle_) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->get() == conn) {
        gone = std::move(*it);
        idle.erase(it);
        return;
      }
    }
  }
}

void SocketMap::ReturnPooled(const EndPoint& remote, const std::string& group,
                             std::shared_ptr<ClientConnection> conn) {
  if (conn->failed()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& idle = idle_[Key(remote, group)];
    // With 100 idle, conn is not moved from and is still valid for Fail below.
    if (idle.size() < kMaxIdlePerKey) {
      idle.push_back(std::move(conn));
      return;
    }
  }
  // Called after the lock's scope ends, because failing can lead to Forget, which takes the
  // non-recursive mu_ itself.
  conn->Fail(EUNUSED, "The socket was not needed");
}

}  // namespace plimb::tesk::rpc
