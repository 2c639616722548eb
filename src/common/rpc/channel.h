// Channel: the client end of calls to one server over the baidu_std
// protocol (a google::protobuf::RpcChannel, so generated service stubs run
// on it).
//
// Init only parses the address; the connection is made by the first call
// and made again by the first call after it failed. Calls without `done` are
// synchronous: CallMethod returns when the call has ended. Calls with `done`
// return at once; `done` runs on a worker thread when the call has ended,
// exactly once, also when it failed (or, when the controller says
// set_done_runs_inline, on the thread where the call ended: see
// client_call.h).
//
// Deadline (the controller's timeout_ms, else the channel's): once it has
// passed, the call fails with ERPCTIMEDOUT ("Reached timeout=<n>ms @<server>")
// and is not retried; an answer or a failure handled after it does not
// change that. A synchronous call's deadline is watched by its caller's
// thread alone, not by the transport's timer thread: the call returns at its
// deadline whatever the timer thread does, and once its outcome is in it
// waits for no other thread (the thread that brings the outcome records it
// and wakes the caller, which does the rest itself).
//
// Frame limit: a request whose frame would be larger than kFrameLimitBytes
// (rpc_errno.h, 64 MiB) fails with EMSGSIZE before anything is sent, and is
// not retried; its text is FrameLimitText("request", size). The serialized request's size
// is checked before it is copied; the frame's (meta and header added) once
// it is built. So does a call whose server (our Server) found its answer too
// large for one frame: it answers EMSGSIZE instead.
//
// Thread-safe after Init: any number of threads may call at once. A channel
// may be destroyed while its asynchronous calls are in flight.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/rpc/channel_options.h"
#include "common/rpc/endpoint.h"

namespace plimb::tesk::rpc {

class CallTarget;

class Channel : public google::protobuf::RpcChannel {
 public:
  Channel();
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Parses "ip:port" (or "host:port", resolved now) and keeps the options
  // (null: the defaults). Returns 0, or -1 for a bad address, protocol or
  // connection type. Never connects.
  int Init(const char* server_addr_and_port, const ChannelOptions* options);
  int Init(const EndPoint& server, const ChannelOptions* options);

  // google::protobuf::RpcChannel. `controller` is a rpc::Controller.
  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request,
                  google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;

  const ChannelOptions& options() const;

 private:
  // The server, the options and the connection, shared with calls in flight.
  std::shared_ptr<CallTarget> target_;
};

}  // namespace plimb::tesk::rpc
