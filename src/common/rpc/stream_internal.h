// What the connections and calls of the transport need from the streams;
// not for users.
//
// Threads: HandleStreamFrame and OnHostConnectionFailed run on I/O threads;
// the rest on any thread. None runs user code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/rpc/controller.h"
#include "common/rpc/frame_codec.h"

namespace plimb::tesk::rpc {

class Connection;

// A STRM frame arrived on `conn`. False: the meta does not parse, or the
// frame breaks a limit (the connection must close).
bool HandleStreamFrame(const std::shared_ptr<Connection>& conn, Frame&& frame);

// The connection hosting `id` failed: the stream closes with `error`.
void OnHostConnectionFailed(int64_t id, int error, const std::string& text);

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
