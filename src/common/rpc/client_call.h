// ClientCall: one call in flight, from CallMethod until its controller has
// been filled and its `done` has run (or its synchronous caller woke). It
// owns the attempts: correlation ids, retries, the deadline timer, and the
// outcome of a stream the call creates.
//
// Threads: Start on the caller's thread; OnResponse on the thread reading
// the connection (its I/O thread, or a synchronous caller's, see below);
// OnAttemptFailed on I/O threads; an asynchronous call's deadline on the
// timer thread. The first outcome wins (guarded by mu_). The deadline is the
// call's own, not the timer's: an answer or a failure handled after it ends
// the call with the timeout error, as the timer would have (on a loaded
// machine the timer thread may run late). A synchronous call's deadline is
// watched by its caller alone (the timer has no part in it): past it, the
// caller ends the call itself. The controller is filled, the response parsed
// and `done` run:
//  - synchronous call: on the caller's thread, which spins up to 50 us (see
//    common/spin_wait.h); then, if no other thread reads the connection,
//    reads it itself until its answer is in (handling whatever else comes,
//    as the I/O thread would: see Connection::ReadUntil); then sleeps until
//    the call ended, or ends it itself once its deadline passed. A thread
//    that ends a synchronous call only records the outcome and wakes the
//    caller (under mu_); the rest of the ending (the connection given back
//    or dropped, a failed call's stream closed) runs on the caller's thread,
//    so that the caller's return waits for no other thread's progress once
//    the outcome is in;
//  - asynchronous call: on a worker;
//  - asynchronous call whose controller says set_done_runs_inline (the
//    library's own completions): on the thread where the call ended, without
//    a hand-off: the I/O thread that read the answer or saw the connection
//    fail, the timer thread at the deadline, or the caller's thread when the
//    call failed before it was sent.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/rpc/channel_options.h"
#include "common/rpc/client_connection.h"
#include "common/rpc/controller.h"
#include "common/rpc/iobuf.h"
#include "common/rpc/proto/kx_rpc_meta.pb.h"
#include "common/rpc/timer.h"

namespace plimb::tesk::rpc {

// What the calls of one channel share: the server, the options and, for a
// single connection, the connection they use. Shared by the channel and its
// calls in flight. Thread-safe.
class CallTarget {
 public:
  CallTarget() = default;  // of a channel not initialised
  CallTarget(const EndPoint& server, ChannelOptions options)
      : valid(true), server(server), options(std::move(options)) {}
  CallTarget(const CallTarget&) = delete;
  CallTarget& operator=(const CallTarget&) = delete;

  // The connection for an attempt. Single: the one noted here while it
  // works, else the SocketMap's (noted from then on), so that a call costs
  // no look-up; pooled and short: one taken from the SocketMap.
  std::shared_ptr<ClientConnection> Connection();

  const bool valid = false;
  const EndPoint server;
  const ChannelOptions options;

 private:
  std::mutex mu_;  // guards single_
  // Not owned: the SocketMap lets go of a failed connection, which then
  // goes with the last call that holds it.
  std::weak_ptr<ClientConnection> single_;
};

class ClientCall : public std::enable_shared_from_this<ClientCall>,
                   public PendingCall,
                   public Timer::Task {
 public:
  // REQUIRES: `cntl`, `response` stay valid until the call has ended.
  ClientCall(std::shared_ptr<CallTarget> target, const google::protobuf::MethodDescriptor* method,
             Controller* cntl, google::protobuf::Message* response,
             google::protobuf::Closure* done);

  // Sends the first attempt. Without `done`, blocks until the call ended.
  void Start(const google::protobuf::Message& request);

  void OnResponse(int64_t correlation_id, const wire::RpcMeta& meta, std::string&& body,
                  const std::shared_ptr<ClientConnection>& conn) override;
  void OnAttemptFailed(int64_t correlation_id, int error, const std::string& text) override;

 private:
  using Clock = std::chrono::steady_clock;

  // Clock::time_point::max() for a call without a deadline.
  Clock::time_point Deadline() const;

  void IssueAttempt();
  // A synchronous caller's wait, once its spin gave up: reads the live
  // attempt's connection while nobody else does, then sleeps until the call
  // ended; past the deadline it ends the call itself (EndTimedOutLocked).
  void WaitForEnd();
  // Ends the call with `error` (0: success, `body` holds the response; it
  // is moved from unless the call completes on this thread at once). A
  // synchronous call's caller is woken here and finishes the ending itself
  // (FinishSynchronous).
  // REQUIRES: mu_ held and !ended_. Releases the lock.
  void EndLocked(std::unique_lock<std::mutex>& lock, int error, std::string text,
                 std::string* body);
  // The ending's work outside mu_: the deadline cancelled (`deadline_task`,
  // 0: none), `conn` given back to the pool when it answered, else dropped,
  // and the call's stream told its outcome (`text`: the failure's own text).
  void AfterEnd(Timer::TaskId deadline_task, const std::shared_ptr<ClientConnection>& conn,
                bool answered, int error, const std::string& text);
  // A synchronous call's AfterEnd, on its caller's thread.
  // REQUIRES: ended_.
  void FinishSynchronous();
  // Fills the controller, parses the response (`body`, else body_); then
  // runs `done`.
  void Complete(const std::string* body = nullptr);
  // Done with an attempt's connection that delivered no answer: a pooled or
  // short one is closed (it may still get the answer; nobody else owns it).
  void DropUnanswered(const std::shared_ptr<ClientConnection>& conn);

  // The deadline of an asynchronous call (Timer::Task).
  void OnTimer() override;
  // Ends the call at its deadline with ERPCTIMEDOUT; the live attempt's
  // answer, should it still come, is dropped.
  // REQUIRES: mu_ held and !ended_. Releases the lock.
  void EndTimedOutLocked(std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<CallTarget> target_;
  const google::protobuf::MethodDescriptor* const method_;
  Controller* const cntl_;
  google::protobuf::Message* const response_;
  google::protobuf::Closure* const done_;
  const bool done_runs_inline_;
  const Clock::time_point start_;
  int64_t timeout_ms_ = -1;
  int max_retry_ = 0;
  StreamId stream_ = INVALID_STREAM_ID;
  // The serialized request, sent again by retries: a large one in
  // shared_request_ (each attempt's frame shares its bytes), else in request_.
  std::string request_;
  IOBuf shared_request_;
  int64_t log_id_ = 0;

  std::atomic<bool> ended_flag_{false};  // ended_, for a spinning caller

  std::mutex mu_;                    // guards everything below
  std::condition_variable ended_cv_;  // a synchronous caller waits here
  bool ended_ = false;
  int64_t current_id_ = 0;   // correlation id of the live attempt
  int attempts_ = 0;
  bool answered_ = false;  // the live attempt's connection delivered an answer
  Timer::TaskId deadline_task_ = 0;
  std::shared_ptr<ClientConnection> conn_;  // of the live attempt
  int error_ = 0;
  std::string error_text_;  // "[E..]" texts of every failed attempt
  std::string end_text_;    // a synchronous call's failure, as its stream is told
  std::string body_;
};

}  // namespace plimb::tesk::rpc
