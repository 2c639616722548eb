// AsyncStream: one client bidirectional gRPC stream of an etcd object, driven
// on that object's call window (async_call.h), with its operations serialised.
//
// gRPC allows at most one outstanding write and one outstanding read on a
// stream, and Finish only once neither is outstanding. An AsyncStream keeps at
// most one operation (the start, a write or a read) outstanding and refuses
// another until it has completed. Close gives the stream up: it cancels it
// (TryCancel), so that an outstanding operation completes at once, and collects
// its final status with Finish as soon as nothing is outstanding. WritesDone is
// never used: a stream is only ever given up, never drained.
//
// Every operation is a call of the window, registered with the stream's own
// record (AsyncCall::stream), so the window's Shutdown cancels the stream too.
// Its event runs on the window's completion thread, which first marks the
// stream idle (and issues Finish when Close came meanwhile), then runs the
// operation's `done(call_id, ok)`. Each pending call holds the stream, so the
// context and the reader-writer live until the last operation has completed.
// An operation that the window refuses (its queue is shutting down) is not
// started; gRPC cancels the call when the stream's context goes.
//
// Thread-safety: any thread may call any member; `mutex_` orders them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "common/coordinator/etcd/async_call.h"

namespace plimb::tesk::common::coordinator::etcd {

template <typename Stub, typename Request, typename Response>
class AsyncStream : public std::enable_shared_from_this<AsyncStream<Stub, Request, Response>> {
 public:
  using Window = AsyncCallWindow<Stub>;
  using ReaderWriter = grpc::ClientAsyncReaderWriter<Request, Response>;
  // Runs on the window's completion thread when an operation completes, with
  // the operation's call id.
  using Done = std::function<void(uint64_t call_id, bool ok)>;

  explicit AsyncStream(std::shared_ptr<Window> window)
      : window_(std::move(window)), record_(std::make_shared<AsyncCall>()) {}
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;

  // The stream's context: the caller adds its metadata before Start.
  grpc::ClientContext* context() { return &record_->context; }

  // Each starts one operation and returns its call id, or 0 when it is refused
  // (the stream is closed, busy or not started, or the window's queue shuts
  // down); `done` is then dropped without being called.
  //
  // Start opens the stream: `open(context, cq, tag)` makes the stub's
  // asynchronous call, for example
  //   [&](auto* ctx, auto* cq, void* tag) { return stub->AsyncLeaseKeepAlive(ctx, cq, tag); }
  template <typename Open>
  uint64_t Start(Open&& open, Done done) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || busy_ || stream_ != nullptr) return 0;
    return StartOp(std::move(done), true, [&](grpc::CompletionQueue* cq, void* tag) {
      stream_ = open(&record_->context, cq, tag);
    });
  }

  uint64_t Write(const Request& request, Done done) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || busy_ || !started_) return 0;
    return StartOp(std::move(done), false, [&](grpc::CompletionQueue*, void* tag) {
      stream_->Write(request, tag);
    });
  }

  // `response` must live until `done` has run (the caller's closure holds it).
  uint64_t Read(Response* response, Done done) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || busy_ || !started_) return 0;
    return StartOp(std::move(done), false, [&](grpc::CompletionQueue*, void* tag) {
      stream_->Read(response, tag);
    });
  }

  // Gives the stream up (see the header comment). Later calls do nothing.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    record_->context.TryCancel();
    if (!busy_) FinishLocked();
  }

  bool started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  // The reader-writer's address, for log records (null before Start).
  const void* handle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_.get();
  }

 private:
  // Registers a call whose event marks the stream idle, then runs `done`, and
  // starts the operation with `issue(cq, tag)` unless the window refuses.
  template <typename Issue>
  uint64_t StartOp(Done done, bool is_start, Issue&& issue) {
    uint64_t call_id = 0;
    std::shared_ptr<AsyncCall> call = window_->CreateCall(&call_id, record_);
    auto self = this->shared_from_this();
    call->on_ok = [self, done, is_start, call_id] { self->OnOpDone(call_id, true, is_start, done); };
    call->on_fail = [self, done, is_start, call_id] {
      self->OnOpDone(call_id, false, is_start, done);
    };
    if (!window_->Start(call_id, [&] { issue(&window_->cq, Window::Tag(call_id)); })) return 0;
    busy_ = true;
    return call_id;
  }

  void OnOpDone(uint64_t call_id, bool ok, bool is_start, const Done& done) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
      if (is_start && ok) started_ = true;
      if (closed_) FinishLocked();
    }
    done(call_id, ok);
  }

  // Collects the final status once; the Finish call holds the stream until it
  // completes. A stream that never started has nothing to finish.
  void FinishLocked() {
    if (finishing_ || stream_ == nullptr) return;
    finishing_ = true;
    uint64_t call_id = 0;
    std::shared_ptr<AsyncCall> call = window_->CreateCall(&call_id, record_);
    auto self = this->shared_from_this();
    call->on_ok = [self] {};
    call->on_fail = [self] {};
    window_->Start(call_id, [&] { stream_->Finish(&finish_status_, Window::Tag(call_id)); });
  }

  const std::shared_ptr<Window> window_;
  // The record whose context is the stream's; every operation's call names it.
  const std::shared_ptr<AsyncCall> record_;
  mutable std::mutex mutex_;  // guards everything below
  std::unique_ptr<ReaderWriter> stream_;  // set by Start
  grpc::Status finish_status_;  // filled by Finish
  bool busy_ = false;       // an operation is outstanding
  bool started_ = false;    // the start completed with ok
  bool closed_ = false;     // Close was called
  bool finishing_ = false;  // Finish was issued
};

}  // namespace plimb::tesk::common::coordinator::etcd
