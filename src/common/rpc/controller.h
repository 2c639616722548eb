// Controller: the state of one call, as the caller and the server handler
// see it (a google::protobuf::RpcController with the framework's extras).
//
// Client side: the caller owns it; it must live, untouched, from CallMethod
// until the call has ended (the synchronous CallMethod returned, or `done`
// started). Then ErrorCode/ErrorText/latency/addresses describe the call.
// Reset() makes it reusable. Server side: the framework owns it and hands it
// to the handler, which may SetFailed and StreamAccept on it.
//
// Not thread-safe: one thread at a time.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/rpc/endpoint.h"
#include "common/rpc/stream.h"

namespace plimb::tesk::rpc {

class ClientCall;
class ServerConnection;
struct ServerRequest;

class Controller : public google::protobuf::RpcController {
 public:
  Controller();
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // google::protobuf::RpcController.
  // Clears every result and setting; a request stream created on this
  // controller but never used by a call is closed.
  void Reset() override;
  bool Failed() const override { return error_code_ != 0; }
  // "[E<code>]<text>", failures of several attempts joined by a blank.
  std::string ErrorText() const override { return error_text_; }
  void StartCancel() override {}  // not supported
  // Fails the call with EINTERNAL (server) or -1 (client).
  void SetFailed(const std::string& reason) override;
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(google::protobuf::Closure* callback) override;

  // Fails with `code` and a printf-formatted text.
  void SetFailed(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  int ErrorCode() const { return error_code_; }

  // Deadline of the whole call (retries included) in ms; -1: none. Unset
  // (the default), the channel's timeout_ms applies.
  void set_timeout_ms(int64_t timeout_ms) { timeout_ms_ = timeout_ms; }
  int64_t timeout_ms() const { return timeout_ms_; }
  void set_max_retry(int max_retry) { max_retry_ = max_retry; }
  int max_retry() const { return max_retry_; }
  void set_log_id(int64_t log_id) { log_id_ = log_id; }
  int64_t log_id() const { return log_id_; }
  // For the library's own completions only: the `done` of an asynchronous
  // call runs on the thread where the call ended (usually the I/O thread
  // that read the answer; the caller's when the call fails before it is
  // sent; the timer's at the deadline) instead of a worker, which saves a
  // hand-off. REQUIRES: `done` never blocks, never waits for another call
  // and runs no code of the library's users (a closure that waited for a
  // call over the same connection would stop the connection for good).
  void set_done_runs_inline(bool done_runs_inline) { done_runs_inline_ = done_runs_inline; }
  bool done_runs_inline() const { return done_runs_inline_; }

  // Client: the server's address; server: the client's.
  EndPoint remote_side() const { return remote_side_; }
  // Client: this end of the connection the call last used.
  EndPoint local_side() const { return local_side_; }
  // Microseconds from CallMethod to the end of the call (client side).
  int64_t latency_us() const { return latency_us_; }
  // Attempts after the first one.
  int retried_count() const { return retried_count_; }
  // Server: the stream StreamAccept created on this controller, else
  // INVALID_STREAM_ID.
  StreamId accepted_stream() const { return accepted_stream_; }

 private:
  friend class ClientCall;
  friend class ServerConnection;
  friend int StreamCreate(StreamId*, Controller&, const StreamOptions*);
  friend int StreamAccept(StreamId*, Controller&, const StreamOptions*);

  void AppendFailure(int code, const std::string& text);

  // Settings.
  int64_t timeout_ms_ = -2;  // -2: unset
  int max_retry_ = -1;       // -1: unset, the channel's applies
  int64_t log_id_ = 0;
  bool done_runs_inline_ = false;
  // Results.
  int error_code_ = 0;
  std::string error_text_;
  EndPoint remote_side_;
  EndPoint local_side_;
  int64_t latency_us_ = 0;
  int retried_count_ = 0;
  // Client: the stream to create with the next call; used_ once a call took it.
  StreamId request_stream_ = INVALID_STREAM_ID;
  bool request_stream_used_ = false;
  // Server: the request being handled (its connection, server and stream
  // settings) and the stream accepted.
  bool server_side_ = false;
  std::shared_ptr<const ServerRequest> server_request_;
  StreamId accepted_stream_ = INVALID_STREAM_ID;
};

}  // namespace plimb::tesk::rpc
