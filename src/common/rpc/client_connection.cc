#include "common/rpc/client_connection.h"

#include "common/rpc/runtime.h"
#include "common/stack_arena.h"

namespace plimb::tesk::rpc {
namespace {

// Nodes of pending_ kept for reuse at most.
constexpr size_t kSpareNodes = 64;

}  // namespace

std::shared_ptr<ClientConnection> ClientConnection::Create(const EndPoint& remote,
                                                           int connect_timeout_ms,
                                                           ClosedHook on_closed) {
  std::shared_ptr<ClientConnection> conn(
      new ClientConnection(Runtime::Get().NextIoContext(), remote, on_closed));
  conn->StartConnect(connect_timeout_ms);
  return conn;
}

int ClientConnection::AddPending(int64_t correlation_id, std::shared_ptr<PendingCall> call,
                                 size_t* waiting) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked under mu_: OnClosed drains pending_ under it after the failure
  // is visible, so no call is left behind.
  if (failed()) return error();
  if (spare_.empty()) {
    pending_.emplace(correlation_id, std::move(call));
  } else {
    PendingMap::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = correlation_id;
    node.mapped() = std::move(call);
    pending_.insert(std::move(node));
  }
  *waiting = pending_.size();
  return 0;
}

void ClientConnection::RemovePending(int64_t correlation_id) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(correlation_id);
}

bool ClientConnection::HandleResponse(Frame&& frame, bool wrapped) {
  common::StackArena<> arena;  // the meta costs no allocation
  wire::RpcMeta& meta = *arena.Create<wire::RpcMeta>();
  if (!ParseRpcMeta(frame.meta, &meta)) return false;
  auto self = std::static_pointer_cast<ClientConnection>(shared_from_this());
  if (!wrapped && meta.has_stream_settings()) {
    // Only a wrapped answer connects a stream: a bare one leaves the call's
    // stream not accepted, and the server's end is reset.
    SendStreamRst(self, meta.stream_settings().stream_id());
    meta.clear_stream_settings();
  }
  std::shared_ptr<PendingCall> call;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(meta.correlation_id());
    if (it != pending_.end()) {
      PendingMap::node_type node = pending_.extract(it);
      call = std::move(node.mapped());
      if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
    }
  }
  if (call == nullptr) {
    // A late answer: its call ended already. A stream the server opened
    // for it is reset.
    if (meta.has_stream_settings()) SendStreamRst(self, meta.stream_settings().stream_id());
    return true;
  }
  call->OnResponse(meta.correlation_id(), meta, std::move(frame.body), self);
  return true;
}

void ClientConnection::OnClosed(int error, const std::string& text) {
  if (on_closed_ != nullptr) on_closed_(this);
  PendingMap pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending.swap(pending_);
  }
  for (auto& [id, call] : pending) call->OnAttemptFailed(id, error, text);
}

}  // namespace plimb::tesk::rpc
