// ClientConnection: a connection this process dialled. It matches responses
// to pending calls by correlation id, in any order, and fails every pending
// call when the connection fails.
//
// Threads: responses and failures arrive on the I/O thread, which ends the
// calls there (see client_call.h for where each call then completes);
// AddPending and RemovePending may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/rpc/connection.h"

namespace plimb::tesk::rpc {

class ClientCall;

class ClientConnection final : public Connection {
 public:
  // Starts connecting at once.
  static std::shared_ptr<ClientConnection> Create(const EndPoint& remote, int connect_timeout_ms);

  // Registers `call` as waiting for the response `correlation_id`. Returns 0,
  // or the connection's error when it has failed (nothing registered).
  int AddPending(int64_t correlation_id, std::shared_ptr<ClientCall> call);
  void RemovePending(int64_t correlation_id);

  // A response frame: bare, or taken out of a stream's DATA frame
  // (`wrapped`). False: its meta does not parse.
  bool HandleResponse(Frame&& frame, bool wrapped);

 private:
  using Connection::Connection;
  bool OnRpcFrame(Frame&& frame) override { return HandleResponse(std::move(frame), false); }
  void OnClosed(int error, const std::string& text) override;

  using PendingMap = std::unordered_map<int64_t, std::shared_ptr<ClientCall>>;

  std::mutex mu_;  // guards pending_ and spare_
  PendingMap pending_;
  // Nodes of answered calls, reused so that a call costs no allocation here.
  std::vector<PendingMap::node_type> spare_;
};

}  // namespace plimb::tesk::rpc
