// The two stream functions of native key watches: creating a watch stream
// with its options, and writing one message to it with the wait and error
// rules of the watch protocol.
//
// Threads: any thread; BrpcStreamWrite may block up to 200 ms
// (WatchStreamWriteWaitMs) while the peer's window is full.
#pragma once

#include <cstdint>

#include "common/rpc/controller.h"
#include "common/rpc/iobuf.h"
#include "common/rpc/stream.h"

namespace plimb::tesk::common::coordinator::teskclient {

// Creates the watch stream that the next call made with `cntl` carries:
// window 2 MiB, idle period WatchStreamIdleTimeoutMs() (3000 ms), at most 128
// messages per handler call, `handler` receiving. Returns the transport's
// result (0: created, `*stream_id` set). REQUIRES: `handler` outlives the
// stream's on_closed.
int BrpcStreamCreate(uint64_t& stream_id, rpc::Controller& cntl,
                     rpc::StreamInputHandler* handler);

// Writes `message` as one stream message. Returns 0 when written, else:
//   -13006  the stream is closed or unknown, or the write failed (closed now);
//   -13327  the window was full and the stream closed while waiting;
//   -13321  the window stayed full for 200 ms (closed now);
//   -13325  the wait failed otherwise (left open);
//   the transport's error number when the write after a successful wait fails.
int32_t BrpcStreamWrite(uint64_t stream_id, rpc::IOBuf& message);

}  // namespace plimb::tesk::common::coordinator::teskclient
