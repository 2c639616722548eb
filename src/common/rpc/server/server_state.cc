/*
 * Looks up services without locking, and under mu counts running handlers and open streams, waking
 * idle_cv waiters only when both counts are zero.
 */
#include "common/rpc/server/server_state.h"

namespace plimb::tesk::rpc {

google::protobuf::Service* ServerState::FindService(const std::string& name) const {
  auto it = services.find(name);
  if (it != services.end()) return it->second.service;
  auto short_it = short_names.find(name);
  return short_it == short_names.end() ? nullptr : short_it->second;
}

bool ServerState::TryStartHandler() {
  std::lock_guard<std::mutex> lock(mu);
  // Tested under the same lock as the increment, so no handler is counted after running is cleared
  // under mu.
  if (!running) return false;
  ++in_flight;
  return true;
}

void ServerState::HandlerEnded() {
  std::lock_guard<std::mutex> lock(mu);
  if (--in_flight == 0 && open_streams == 0) idle_cv.notify_all();
}

void ServerState::StreamAccepted() {
  std::lock_guard<std::mutex> lock(mu);
  ++open_streams;
}

void ServerState::StreamFinished() {
  std::lock_guard<std::mutex> lock(mu);
  // With one handler and one stream left, whichever ends second notifies.
  if (--open_streams == 0 && in_flight == 0) idle_cv.notify_all();
}

bool ServerState::IsRunning() const {
  std::lock_guard<std::mutex> lock(mu);
  return running;
}

}  // namespace plimb::tesk::rpc
