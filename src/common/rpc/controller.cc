/*
 * Keeps a call's settings, its outcome and the request stream waiting for its next call.
 * StreamCreate parks a stream id here, and Reset, which the destructor also runs, closes that
 * stream if no call took it. Both SetFailed forms end in AppendFailure, so code and text change
 * together.
 */
#include "common/rpc/controller.h"

#include <cstdarg>
#include <cstdio>

#include "common/rpc/fault_hooks.h"
#include "common/rpc/rpc_errno.h"
#include "common/rpc/stream_impl.h"

namespace plimb::tesk::rpc {

Controller::Controller() = default;

Controller::~Controller() { Reset(); }

// The request stream a controller carries to its next call.
int StreamCreate(StreamId* request_stream, Controller& cntl, const StreamOptions* options) {
  // One request stream at a time: a second create is refused while an id is held.
  if (request_stream == nullptr || cntl.request_stream_ != INVALID_STREAM_ID) return -1;
  if (TakeStreamCreateFault()) return -1;
  std::shared_ptr<Stream> stream = Stream::Create(options ? *options : StreamOptions(), true);
  cntl.request_stream_ = stream->id();
  cntl.request_stream_used_ = false;
  *request_stream = stream->id();
  return 0;
}

void Controller::Reset() {
  if (request_stream_ != INVALID_STREAM_ID && !request_stream_used_) {
    StreamClose(request_stream_);  // its creation never reached the wire
  }
  // -2 means unset, because -1 already means no deadline.
  timeout_ms_ = -2;
  max_retry_ = -1;
  log_id_ = 0;
  done_runs_inline_ = false;
  error_code_ = 0;
  error_text_.clear();
  remote_side_ = EndPoint();
  local_side_ = EndPoint();
  latency_us_ = 0;
  retried_count_ = 0;
  request_stream_ = INVALID_STREAM_ID;
  request_stream_used_ = false;
  server_side_ = false;
  server_request_.reset();
  accepted_stream_ = INVALID_STREAM_ID;
}

// The last code wins while texts pile up: 110 "a" then 112 "b" leaves code 112 and "[E110]a
// [E112]b".
void Controller::AppendFailure(int code, const std::string& text) {
  error_code_ = code;
  if (!error_text_.empty()) error_text_ += ' ';
  error_text_ += "[E" + std::to_string(code) + "]" + text;
}

void Controller::SetFailed(const std::string& reason) {
  AppendFailure(server_side_ ? EINTERNAL : -1, reason);
}

void Controller::SetFailed(int code, const char* format, ...) {
  // Longer text is cut to 1023 bytes.
  char buf[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  // Code 0 would make Failed() report success.
  if (code == 0) code = server_side_ ? EINTERNAL : -1;
  AppendFailure(code, buf);
}

void Controller::NotifyOnCancel(google::protobuf::Closure* callback) {
  // Calls are never cancelled: the callback runs at once, as a cancelled-or-
  // finished notification would.
  if (callback != nullptr) callback->Run();
}

}  // namespace plimb::tesk::rpc
