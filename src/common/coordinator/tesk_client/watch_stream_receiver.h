// WatchStreamReceiver: the input handler of one key-watch stream, and the
// messages the client writes on such a stream.
//
// What the server sends (one WatchKeyMessage per stream message): change
// events, handed to the task queue as event tasks, and heartbeats. Every
// message received restores the heartbeat credit; each idle period of the
// stream (WatchStreamIdleTimeoutMs, 3000 ms) spends one credit on a
// heartbeat to the server, and a period with no credit left closes the
// stream: a silent server loses the stream after three periods.
//
// When the stream closes, the receiver looks at its watcher's table: if the
// entry of key and cookie still belongs to this watch and this stream (or
// to this watch with no stream, while it is being registered again), the
// entry is marked streamless and the watch's context goes on in a close
// task (code -13327) that starts the retries; otherwise the watch has ended
// (cancelled, watcher gone, failed or lost registration) and the context is
// released: its queued event tasks call nothing.
//
// Threads: the transport calls the handler operations on its workers, one at
// a time per stream; they never run the caller's code (event tasks run in
// Client::Completion). Ownership: created with the watch's context; handed
// to the transport with the stream and deleted at the end of on_closed, or
// deleted directly when the stream cannot be created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/coordinator/tesk_client/watch_key_context.h"
#include "common/rpc/iobuf.h"
#include "common/rpc/stream.h"

namespace plimb::tesk::common::coordinator::teskclient {

class WatchStreamReceiver : public rpc::StreamInputHandler {
 public:
  // Heartbeats sent into silence before the stream is closed.
  static constexpr int32_t kHeartbeatCredit = 2;

  explicit WatchStreamReceiver(WatchContextPtr ctx);
  ~WatchStreamReceiver() override;
  WatchStreamReceiver(const WatchStreamReceiver&) = delete;
  WatchStreamReceiver& operator=(const WatchStreamReceiver&) = delete;

  int on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) override;
  void on_idle_timeout(rpc::StreamId id) override;
  void on_closed(rpc::StreamId id) override;

 private:
  const std::string key_;
  const std::string cookie_;
  WatchContextPtr callback_ctx_;
  const std::shared_ptr<WatchTable> watch_map_;
  // Handler operations of one stream never overlap: no lock.
  int32_t heartbeat_credit_ = kHeartbeatCredit;
};

// Writes the client's heartbeat (a WatchKeyMessage of type
// MESSAGE_HEARTBEAT) on the stream; BrpcStreamWrite's result.
int32_t WriteWatchHeartbeat(uint64_t stream_id);

// Acknowledges the event `seq` of the watch of key and cookie on its stream
// with the callback's `result` (logged, never retried). Any thread.
void SendNewValueAck(uint64_t stream_id, const std::string& key, const std::string& cookie,
                     uint64_t seq, int32_t result);

}  // namespace plimb::tesk::common::coordinator::teskclient
