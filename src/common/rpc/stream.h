// Streams: ordered, flow-controlled message channels between a client and a
// server, created together with one call and carried by that call's
// connection (brpc's streaming frames, wire-compatible).
//
// Client: StreamCreate on a controller, then a call with that controller;
// the stream is usable once the call succeeded. Server: StreamAccept on the
// handler's controller before the response is sent.
//
// Threads: every function may be called from any thread, handlers
// included. A stream's handler operations run on the transport's worker
// threads, one at a time per stream, never on the caller's thread.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "common/rpc/iobuf.h"

namespace plimb::tesk::rpc {

class Controller;

using StreamId = uint64_t;
// The id of no stream.
inline constexpr StreamId INVALID_STREAM_ID = static_cast<StreamId>(-1);

// What a stream does with what it receives. The framework calls, one at a
// time per stream, on a worker thread:
//  - on_received_messages with up to messages_in_batch messages in order
//    (the result is ignored); the buffers belong to the framework;
//  - on_idle_timeout after idle_timeout_ms without incoming data, and again
//    after each further idle_timeout_ms of silence;
//  - on_closed exactly once per created stream, after every message queued
//    before the close was delivered, whoever closed it and even when the
//    call creating the stream failed. The handler may delete itself there.
// The handler must outlive its stream's on_closed.
class StreamInputHandler {
 public:
  virtual ~StreamInputHandler() = default;
  virtual int on_received_messages(StreamId id, IOBuf* const messages[], size_t size) = 0;
  virtual void on_idle_timeout(StreamId id) = 0;
  virtual void on_closed(StreamId id) = 0;
};

struct StreamOptions {
  // Kept for interface compatibility; the window is max_buf_size.
  int min_buf_size = 1024 * 1024;
  // Most bytes written and not yet consumed by the peer; <= 0: no limit.
  // Also the most this end holds received and not yet consumed: a peer that
  // writes beyond it (plus one message) gets the stream closed.
  int max_buf_size = 2 * 1024 * 1024;
  // Idle period that calls on_idle_timeout; < 0: never.
  int idle_timeout_ms = -1;
  // Most messages per on_received_messages call.
  size_t messages_in_batch = 128;
  // Receives what the peer writes; null: the peer may not write.
  StreamInputHandler* handler = nullptr;
};

// Creates a client stream for the next call made with `cntl`. Returns 0 and
// sets `*request_stream`, or -1 (nothing created; the handler is not called).
// REQUIRES: no stream was created on `cntl` since its last Reset.
int StreamCreate(StreamId* request_stream, Controller& cntl, const StreamOptions* options);

// Accepts the client's stream of the request `cntl` is handling. Returns 0
// and sets `*response_stream`, or -1 when the request carries no stream or
// one was accepted already. REQUIRES: before the response is sent.
int StreamAccept(StreamId* response_stream, Controller& cntl, const StreamOptions* options);

// Queues one message. Returns 0; EAGAIN when the peer's window is full
// (StreamWait, then write again); EINVAL when the stream is closed or
// unknown; EBADF when the peer does not accept data (the stream is closed);
// EOVERCROWDED when the connection has 64 MiB unsent (nothing written).
int StreamWrite(StreamId stream_id, const IOBuf& message);

// Blocks until the stream can take a write. Returns 0; ETIMEDOUT once
// `due_time` (CLOCK_REALTIME; null: never) has passed; EINVAL when the stream
// is closed or unknown, or closes during the wait.
int StreamWait(StreamId stream_id, const timespec* due_time);

// Closes the stream locally and tells the peer. Always returns 0; never
// blocks (also inside the stream's own handler); idempotent.
int StreamClose(StreamId stream_id);

}  // namespace plimb::tesk::rpc
