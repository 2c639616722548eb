// ClientConnection: a connection this process dialled. It matches responses
// to pending calls by correlation id, in any order, and fails every pending
// call when the connection fails.
//
// Threads: responses arrive on the thread that reads the connection (its
// I/O thread, or a synchronous caller waiting for its answer in ReadUntil,
// see connection.h), failures on the I/O thread; they end the calls there
// (see client_call.h for where each call then completes). AddPending and
// RemovePending may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/rpc/connection.h"
#include "common/rpc/proto/kx_rpc_meta.pb.h"
#include "common/rpc/stream_internal.h"

namespace plimb::tesk::rpc {

class ClientConnection;

// A call waiting on a connection for its response (a ClientCall). Told, on
// the thread reading the connection, of the response, or, on its I/O
// thread, of the connection's failure, with the correlation id it waited
// under.
class PendingCall {
 public:
  virtual void OnResponse(int64_t correlation_id, const wire::RpcMeta& meta, std::string&& body,
                          const std::shared_ptr<ClientConnection>& conn) = 0;
  virtual void OnAttemptFailed(int64_t correlation_id, int error, const std::string& text) = 0;

 protected:
  ~PendingCall() = default;
};

class ClientConnection final : public Connection, public ResponseReceiver {
 public:
  // Called on the I/O thread once the connection failed (the SocketMap
  // forgets it).
  using ClosedHook = void (*)(const ClientConnection* conn);

  // Starts connecting at once.
  static std::shared_ptr<ClientConnection> Create(const EndPoint& remote, int connect_timeout_ms,
                                                  ClosedHook on_closed);

  // Registers `call` as waiting for the response `correlation_id`. Returns 0
  // and sets `*waiting` to the number of calls now waiting (this one
  // included), or the connection's error when it has failed (nothing
  // registered).
  int AddPending(int64_t correlation_id, std::shared_ptr<PendingCall> call, size_t* waiting);
  void RemovePending(int64_t correlation_id);

  bool HandleResponse(Frame&& frame, bool wrapped) override;

  // For a synchronous caller: reads the connection itself while it waits
  // (see connection.h).
  using Connection::ReadUntil;

 private:
  ClientConnection(boost::asio::io_context& io, const EndPoint& remote, ClosedHook on_closed)
      : Connection(io, remote, /*callers_read=*/true), on_closed_(on_closed) {}
  bool OnRpcFrame(Frame&& frame) override { return HandleResponse(std::move(frame), false); }
  bool OnStreamFrame(const std::shared_ptr<Connection>& self, Frame&& frame) override {
    return HandleStreamFrame(self, std::move(frame), this);
  }
  void OnClosed(int error, const std::string& text) override;

  const ClosedHook on_closed_;
  using PendingMap = std::unordered_map<int64_t, std::shared_ptr<PendingCall>>;

  std::mutex mu_;  // guards pending_ and spare_
  PendingMap pending_;
  // Nodes of answered calls, reused so that a call costs no allocation here.
  std::vector<PendingMap::node_type> spare_;
};

}  // namespace plimb::tesk::rpc
