// What the connections and calls of the transport need from the streams;
// not for users.
//
// Threads: HandleStreamFrame runs on I/O threads; the rest on any thread.
// None runs user code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/rpc/frame_codec.h"
#include "common/rpc/stream.h"

namespace plimb::tesk::rpc {

class Connection;

// Takes the responses of stream-creating calls, which arrive inside the
// stream's first DATA frame (a ClientConnection).
class ResponseReceiver {
 public:
  // A response frame: bare, or taken out of a stream's DATA frame
  // (`wrapped`). False: its meta does not parse.
  virtual bool HandleResponse(Frame&& frame, bool wrapped) = 0;

 protected:
  ~ResponseReceiver() = default;
};

// A STRM frame arrived on `conn`; `responses` takes the responses it wraps
// (null on a connection that was accepted: it gets none). False: the meta
// does not parse, or the frame breaks a limit (the connection must close).
bool HandleStreamFrame(const std::shared_ptr<Connection>& conn, Frame&& frame,
                       ResponseReceiver* responses);

// The settings a client stream announces in its request.
bool FillRequestStreamSettings(StreamId id, wire::StreamSettings* settings);

// The call creating client stream `id` goes over `conn`: until the stream
// is connected, only that connection's frames reach it.
void SetStreamCallConnection(StreamId id, std::shared_ptr<Connection> conn);

// The call that created client stream `id` ended with `error`; a failed
// call closes the stream (a successful one connected it already, when its
// response arrived).
void OnStreamCallEnded(StreamId id, int error, const std::string& text);

// Sends RST to the peer's stream `remote_id` over `conn`.
void SendStreamRst(const std::shared_ptr<Connection>& conn, int64_t remote_id);

}  // namespace plimb::tesk::rpc
