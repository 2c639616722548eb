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

// Server: the settings of accepted stream `id` for the response; then the
// response (the wrapped frame) is written and the stream connected in one
// step, so the handler's earlier writes follow the response and later ones
// (or a close) find the stream connected. A stream closed before its
// response sends CLOSE to `client_stream` right after it. Returns the
// connection's answer to the write.
bool FillResponseStreamSettings(StreamId id, wire::StreamSettings* settings);
int SendAcceptedStreamResponse(StreamId id, int64_t client_stream, std::string response,
                               const std::shared_ptr<Connection>& conn);
// Server: the response failed; the accepted stream closes unconnected.
void OnStreamResponseFailed(StreamId id, int error, const std::string& text);

// Sends RST to the peer's stream `remote_id` over `conn`.
void SendStreamRst(const std::shared_ptr<Connection>& conn, int64_t remote_id);

}  // namespace plimb::tesk::rpc
