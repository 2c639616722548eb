/*
 * Opens watch streams with fixed buffer and batch limits, and writes messages to them with one
 * bounded wait when a stream is full. A write makes at most two attempts: only EAGAIN leads to the
 * wait, and only a wait that returns 0 leads to the second attempt. Failures mapped to project
 * error codes come back negative, while an error of the second attempt is passed on as the
 * transport gave it.
 */
#include "common/coordinator/tesk_client/brpc_utils.h"

#include <time.h>

#include <cerrno>

#include "common/coordinator/tesk_client/watch_timing.h"
#include "common/error_code.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::teskclient {

namespace {

// StreamWait is given a point in time, not a duration. Whole seconds are carried over to keep
// tv_nsec below one second: 900000000 ns plus 200 ms is 1100000000 ns, which becomes one more
// second and 100000000 ns.
timespec RealtimeIn(int64_t ms) {
  timespec due;
  clock_gettime(CLOCK_REALTIME, &due);
  const int64_t ns = due.tv_nsec + ms * 1000000;
  due.tv_sec += ns / 1000000000;
  due.tv_nsec = ns % 1000000000;
  return due;
}

}  // namespace

int BrpcStreamCreate(uint64_t& stream_id, rpc::Controller& cntl,
                     rpc::StreamInputHandler* handler) {
  rpc::StreamOptions options;
  options.min_buf_size = 1024 * 1024;
  options.max_buf_size = 2 * 1024 * 1024;
  options.idle_timeout_ms = WatchStreamIdleTimeoutMs();
  options.messages_in_batch = 128;
  options.handler = handler;
  rpc::StreamId id = rpc::INVALID_STREAM_ID;
  const int rc = rpc::StreamCreate(&id, cntl, &options);
  // The caller's id is written only on success and otherwise keeps its old value.
  if (rc == 0) stream_id = id;
  return rc;
}

int32_t BrpcStreamWrite(uint64_t stream_id, rpc::IOBuf& message) {
  int rc = rpc::StreamWrite(stream_id, message);
  if (rc == 0) return 0;
  if (rc != EAGAIN) {
    TESK_LOG(indexclient_logger, error)
        << "watch key write timeout_idle stream=" << stream_id
        << " failed, stream_Id is invalied or stream has been closed";
    rpc::StreamClose(stream_id);
    return -error::KV_INVALID_BRPC_STREAM_ID;
  }
  TESK_LOG(indexclient_logger, warning)
      << "Stream=" << stream_id << " has to wait until this stream is available or error happened";
  const timespec due = RealtimeIn(WatchStreamWriteWaitMs());
  rc = rpc::StreamWait(stream_id, &due);
  if (rc == EINVAL) {
    TESK_LOG(indexclient_logger, error) << "another side closed stream, ready to close stream="
                                        << stream_id;
    rpc::StreamClose(stream_id);
    return -error::KC_WATCH_KEY_CLOSED;
  }
  if (rc == ETIMEDOUT) {
    TESK_LOG(indexclient_logger, error) << "stream=" << stream_id << " waited too long, ready to close";
    rpc::StreamClose(stream_id);
    return -error::KC_TIMEOUT;
  }
  if (rc != 0) {
    TESK_LOG(indexclient_logger, error) << "unexpected error, code is:"
                                        << -error::KC_NOT_SUPPORTED_CLIENT_TYPE;
    return -error::KC_NOT_SUPPORTED_CLIENT_TYPE;
  }
  rc = rpc::StreamWrite(stream_id, message);
  if (rc == 0) {
    TESK_LOG(indexclient_logger, info) << "write operation finally success after wait, stream="
                                       << stream_id;
  }
  return rc;
}

}  // namespace plimb::tesk::common::coordinator::teskclient
