#include "common/rpc/client_call.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/rpc/client_connection.h"
#include "common/rpc/fault_hooks.h"
#include "common/rpc/frame_codec.h"
#include "common/rpc/rpc_errno.h"
#include "common/rpc/runtime.h"
#include "common/rpc/socket_map.h"
#include "common/rpc/stream_internal.h"
#include "common/spin_wait.h"
#include "common/stack_arena.h"

namespace plimb::tesk::rpc {
namespace {

std::atomic<int64_t> g_next_correlation_id{1};

// brpc's default retry set. ERPCTIMEDOUT, EREQUEST and server-set codes are
// never retried.
bool IsRetryable(int error) {
  switch (error) {
    case EFAILEDSOCKET: case EEOF: case EHOSTDOWN: case ELOGOFF: case ETIMEDOUT:
    case ELIMIT: case ENOENT: case EPIPE: case ECONNREFUSED: case ECONNRESET:
    case ENODATA: case EOVERCROWDED: case EH2RUNOUTSTREAMS:
      return true;
    default:
      return false;
  }
}

std::string Failure(int error, const std::string& text) {
  return "[E" + std::to_string(error) + "]" + text;
}

// Requests of this size or more are serialized into a buffer that every
// attempt's frame shares; smaller ones are copied into each frame, which
// then costs fewer allocations.
constexpr size_t kSharedRequestBytes = 64 * 1024;

// Serializes `message`, whose ByteSizeLong() has just given `size`, in one
// piece into `small` or, from kSharedRequestBytes on, into `shared`, without
// computing the sizes again.
bool SerializeSized(const google::protobuf::Message& message, size_t size, std::string* small,
                    IOBuf* shared) {
  if (size == 0) return true;
  uint8_t* out;
  if (size >= kSharedRequestBytes) {
    out = reinterpret_cast<uint8_t*>(shared->append_uninitialized(size));
  } else {
    small->resize(size);
    out = reinterpret_cast<uint8_t*>(&(*small)[0]);
  }
  return message.SerializeWithCachedSizesToArray(out) == out + size;
}

// A synchronous caller looks this long for the answer before it sleeps.
constexpr auto kSyncSpin = std::chrono::microseconds(50);

// The request part of the meta of calls of `method` without a log id: made
// once per method, kept for the process and shared, read only, by the metas
// of every call (which then copy no names). A descriptor's address may be
// reused by another method once its pool is gone: the names are checked.
wire::RpcRequestMeta* SharedRequestMeta(const google::protobuf::MethodDescriptor* method) {
  auto matches = [method](const wire::RpcRequestMeta* meta) {
    return meta->method_name() == method->name() &&
           meta->service_name() == method->service()->full_name();
  };
  thread_local const google::protobuf::MethodDescriptor* last_method = nullptr;
  thread_local wire::RpcRequestMeta* last_meta = nullptr;
  if (method == last_method && matches(last_meta)) return last_meta;
  static std::mutex mu;  // guards metas
  static auto* metas =
      new std::unordered_map<const google::protobuf::MethodDescriptor*, wire::RpcRequestMeta*>();
  std::lock_guard<std::mutex> lock(mu);
  wire::RpcRequestMeta*& meta = (*metas)[method];
  if (meta == nullptr || !matches(meta)) {
    // A replaced one stays: a call on another thread may still read it.
    meta = new wire::RpcRequestMeta();
    meta->set_service_name(method->service()->full_name());
    meta->set_method_name(method->name());
  }
  last_method = method;
  last_meta = meta;
  return meta;
}

// Now, once the transport runs. Its threads start with the process's first
// call; that start is not the call's time (it counts against neither its
// deadline nor its latency): on a loaded machine under a sanitizer, where
// each new thread waits for its turn, it takes seconds.
std::chrono::steady_clock::time_point CallStart() {
  Runtime::Get();
  return std::chrono::steady_clock::now();
}

}  // namespace

std::shared_ptr<ClientConnection> CallTarget::Connection() {
  if (options.connection_type == CONNECTION_TYPE_POOLED ||
      options.connection_type == CONNECTION_TYPE_SHORT) {
    return SocketMap::Get().TakePooled(server, options.connection_group,
                                       options.connect_timeout_ms);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<ClientConnection> conn = single_.lock();
    if (conn != nullptr && !conn->failed()) return conn;
  }
  // Outside mu_: the SocketMap may make a connection.
  std::shared_ptr<ClientConnection> conn =
      SocketMap::Get().Single(server, options.connection_group, options.connect_timeout_ms);
  std::lock_guard<std::mutex> lock(mu_);
  single_ = conn;
  return conn;
}

ClientCall::ClientCall(std::shared_ptr<CallTarget> target,
                       const google::protobuf::MethodDescriptor* method, Controller* cntl,
                       google::protobuf::Message* response, google::protobuf::Closure* done)
    : target_(std::move(target)),
      method_(method),
      cntl_(cntl),
      response_(response),
      done_(done),
      done_runs_inline_(cntl->done_runs_inline_),
      start_(CallStart()) {
  // Results of an earlier use of the controller do not leak into this call.
  cntl->error_code_ = 0;
  cntl->error_text_.clear();
  cntl->latency_us_ = 0;
  cntl->retried_count_ = 0;
  timeout_ms_ = cntl->timeout_ms_ != -2 ? cntl->timeout_ms_ : target_->options.timeout_ms;
  max_retry_ = cntl->max_retry_ >= 0 ? cntl->max_retry_ : target_->options.max_retry;
  log_id_ = cntl->log_id_;
  if (cntl->request_stream_ != INVALID_STREAM_ID && !cntl->request_stream_used_) {
    stream_ = cntl->request_stream_;
    cntl->request_stream_used_ = true;
    max_retry_ = 0;  // a stream belongs to one attempt
  }
}

void ClientCall::Start(const google::protobuf::Message& request) {
  std::unique_lock<std::mutex> lock(mu_);
  wire::StreamSettings ignored;
  if (!target_->valid) {
    EndLocked(lock, EINVAL, "Channel isn't initialized", nullptr);
  } else if (!request.IsInitialized()) {
    EndLocked(lock, EREQUEST, "Fail to serialize request", nullptr);
  } else if (const size_t size = request.ByteSizeLong(); size > kMaxBodySize) {
    // Found before the copy, however long that would take.
    EndLocked(lock, EMSGSIZE, FrameLimitText("request", size), nullptr);
  } else if (!SerializeSized(request, size, &request_, &shared_request_)) {
    EndLocked(lock, EREQUEST, "Fail to serialize request", nullptr);
  } else if (stream_ != INVALID_STREAM_ID && !FillRequestStreamSettings(stream_, &ignored)) {
    EndLocked(lock, EINVAL, "The stream was closed before the call", nullptr);
  } else {
    // A synchronous caller watches its deadline itself (WaitForEnd).
    if (timeout_ms_ >= 0 && done_ != nullptr) {
      deadline_task_ = Runtime::Get().timer().Schedule(
          start_ + std::chrono::milliseconds(timeout_ms_),
          std::static_pointer_cast<Timer::Task>(shared_from_this()));
    }
    lock.unlock();
    IssueAttempt();
  }
  if (done_ != nullptr) return;
  if (lock.owns_lock()) lock.unlock();
  // Most answers on loopback come within microseconds: look a short while
  // before sleeping, which saves the wake-up (see common/spin_wait.h).
  thread_local common::SpinWait spin(kSyncSpin);
  if (!spin.Spin([this] { return ended_flag_.load(std::memory_order_acquire); })) {
    WaitForEnd();
    spin.Woke();
  }
  FinishSynchronous();
  Complete();
}

ClientCall::Clock::time_point ClientCall::Deadline() const {
  return timeout_ms_ >= 0 ? start_ + std::chrono::milliseconds(timeout_ms_)
                          : Clock::time_point::max();
}

void ClientCall::WaitForEnd() {
  const Clock::time_point deadline = Deadline();
  std::unique_lock<std::mutex> lock(mu_);
  // The answer wakes this thread alone, instead of the I/O thread that then
  // wakes it. A retry moves the call to another connection: read that one.
  for (std::shared_ptr<ClientConnection> read; !ended_ && conn_ != nullptr && conn_ != read;) {
    read = conn_;
    lock.unlock();
    read->ReadUntil(ended_flag_, deadline);
    lock.lock();
  }
  if (timeout_ms_ < 0) {
    ended_cv_.wait(lock, [this] { return ended_; });
  } else if (!ended_cv_.wait_until(lock, deadline, [this] { return ended_; })) {
    // No other thread watches this deadline.
    EndTimedOutLocked(lock);
  }
}

void ClientCall::DropUnanswered(const std::shared_ptr<ClientConnection>& conn) {
  const ConnectionType type = target_->options.connection_type;
  if (type == CONNECTION_TYPE_POOLED || type == CONNECTION_TYPE_SHORT) {
    conn->Fail(EUNUSED, "The socket was not needed");
  }
}

void ClientCall::IssueAttempt() {
  std::shared_ptr<ClientConnection> conn = target_->Connection();
  const int64_t id = g_next_correlation_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (ended_) {
      lock.unlock();
      DropUnanswered(conn);
      return;
    }
    current_id_ = id;
    conn_ = conn;
  }
  IOBuf frame;
  {
    common::StackArena<2048> arena;  // the meta costs no allocation
    wire::RpcMeta& meta = *arena.Create<wire::RpcMeta>();
    if (log_id_ == 0) {
      meta.unsafe_arena_set_allocated_request(SharedRequestMeta(method_));
    } else {
      wire::RpcRequestMeta* request = meta.mutable_request();
      request->set_service_name(method_->service()->full_name());
      request->set_method_name(method_->name());
      request->set_log_id(log_id_);
    }
    meta.set_compress_type(0);
    meta.set_correlation_id(id);
    if (stream_ != INVALID_STREAM_ID) {
      FillRequestStreamSettings(stream_, meta.mutable_stream_settings());
      SetStreamCallConnection(stream_, conn);
    }
    if (shared_request_.empty()) {
      AppendRpcFrame(meta, request_, &frame);
    } else {
      AppendRpcFrame(meta, shared_request_, &frame);  // shares the request's bytes
    }
    if (log_id_ == 0) meta.unsafe_arena_release_request();  // shared, not the arena's
  }
  // Header included, as before. The peer would refuse a larger frame and
  // close the connection: it is never sent, and no retry can make it fit.
  if (frame.size() > kMaxBodySize) {
    OnAttemptFailed(id, EMSGSIZE, FrameLimitText("request", frame.size()));
    return;
  }

  size_t waiting = 0;
  int rc = conn->AddPending(id, shared_from_this(), &waiting);
  // An asynchronous call beside others in flight: their answers keep the
  // I/O thread busy, and it sends this request together with the others
  // queued meanwhile (one send for many calls). A lone call, or one whose
  // caller waits for it, is sent at once.
  const Connection::Send send =
      done_ != nullptr && waiting > 1 ? Connection::Send::kSoon : Connection::Send::kNow;
  if (rc == 0) rc = conn->Write(std::move(frame), send);
  if (rc != 0) {
    conn->RemovePending(id);
    std::string text = conn->error_text();
    if (text.empty()) text = "Fail to write into " + endpoint2str(target_->server);
    OnAttemptFailed(id, rc, text);
  }
}

void ClientCall::OnResponse(int64_t correlation_id, const wire::RpcMeta& meta, std::string&& body,
                            const std::shared_ptr<ClientConnection>& conn) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool current = !ended_ && correlation_id == current_id_;
  if (!current || Clock::now() >= Deadline()) {
    if (current) {
      // Handled after the deadline: the call timed out, whenever the timer
      // gets to it. The connection is done with the call (a pooled one goes
      // back to the pool).
      answered_ = true;
      EndTimedOutLocked(lock);
    } else {
      lock.unlock();
    }
    if (meta.has_stream_settings()) SendStreamRst(conn, meta.stream_settings().stream_id());
    return;
  }
  answered_ = true;
  const int code = meta.response().error_code();
  if (code != 0) {
    EndLocked(lock, code, meta.response().error_text(), nullptr);
  } else if (stream_ != INVALID_STREAM_ID && !meta.has_stream_settings()) {
    EndLocked(lock, EREQUEST, "The server didn't accept the stream", nullptr);
  } else if (meta.attachment_size() < 0 ||
             static_cast<size_t>(meta.attachment_size()) > body.size()) {
    EndLocked(lock, ERESPONSE,
              "attachment_size=" + std::to_string(meta.attachment_size()) +
                  " is larger than response_size=" + std::to_string(body.size()),
              nullptr);
  } else if (meta.compress_type() != 0) {
    EndLocked(lock, EREQUEST,
              "Fail to parse response, CompressType=" + std::to_string(meta.compress_type()),
              nullptr);
  } else {
    body.resize(body.size() - static_cast<size_t>(meta.attachment_size()));
    EndLocked(lock, 0, {}, &body);
  }
}

void ClientCall::OnAttemptFailed(int64_t correlation_id, int error, const std::string& text) {
  std::unique_lock<std::mutex> lock(mu_);
  if (ended_ || correlation_id != current_id_) return;
  if (Clock::now() >= Deadline()) {
    // As a late answer: the deadline came first.
    EndTimedOutLocked(lock);
    return;
  }
  if (attempts_ < max_retry_ && IsRetryable(error)) {
    if (!error_text_.empty()) error_text_ += ' ';
    error_text_ += Failure(error, text);
    ++attempts_;
    error_text_ += " [R" + std::to_string(attempts_) + "]";
    current_id_ = 0;
    std::shared_ptr<ClientConnection> failed = std::move(conn_);
    lock.unlock();
    if (failed != nullptr) DropUnanswered(failed);
    IssueAttempt();
    return;
  }
  EndLocked(lock, error, text, nullptr);
}

void ClientCall::OnTimer() {
  std::unique_lock<std::mutex> lock(mu_);
  if (ended_) return;
  deadline_task_ = 0;  // running now
  EndTimedOutLocked(lock);
}

void ClientCall::EndTimedOutLocked(std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<ClientConnection> conn = conn_;
  const int64_t id = current_id_;
  EndLocked(
      lock, ERPCTIMEDOUT,
      "Reached timeout=" + std::to_string(timeout_ms_) + "ms @" + endpoint2str(target_->server),
      nullptr);
  if (conn != nullptr) conn->RemovePending(id);
}

void ClientCall::EndLocked(std::unique_lock<std::mutex>& lock, int error, std::string text,
                           std::string* body) {
  ended_ = true;
  error_ = error;
  if (error != 0) {
    // A retry's "[Rn]" marker already ends the text; the failure follows it.
    if (!error_text_.empty() && error_text_.back() != ']') error_text_ += ' ';
    error_text_ += Failure(error, text);
  }
  // A call completed right here parses the body where it lies (the reader's
  // frame, kept for the next one); the others keep it until they complete.
  const bool complete_here = done_ != nullptr && done_runs_inline_;
  if (body != nullptr && !complete_here) body_ = std::move(*body);
  if (done_ == nullptr) {
    // The caller may return from here on; it finishes the ending itself.
    end_text_ = std::move(text);
    ended_flag_.store(true, std::memory_order_release);
    ended_cv_.notify_all();
    lock.unlock();
    RunCallEndedHook();
    return;
  }
  const Timer::TaskId deadline_task = deadline_task_;
  deadline_task_ = 0;
  std::shared_ptr<ClientConnection> conn = conn_;
  const bool answered = answered_;
  lock.unlock();
  RunCallEndedHook();

  AfterEnd(deadline_task, conn, answered, error, text);
  if (complete_here) {
    Complete(body);
  } else {
    auto self = shared_from_this();
    Runtime::Get().workers().Submit([self] { self->Complete(); });
  }
}

void ClientCall::AfterEnd(Timer::TaskId deadline_task,
                          const std::shared_ptr<ClientConnection>& conn, bool answered, int error,
                          const std::string& text) {
  if (deadline_task != 0) Runtime::Get().timer().Cancel(deadline_task);
  if (conn != nullptr) {
    if (target_->options.connection_type == CONNECTION_TYPE_POOLED && answered) {
      SocketMap::Get().ReturnPooled(target_->server, target_->options.connection_group, conn);
    } else {
      DropUnanswered(conn);
    }
  }
  if (stream_ != INVALID_STREAM_ID) OnStreamCallEnded(stream_, error, text);
}

void ClientCall::FinishSynchronous() {
  std::shared_ptr<ClientConnection> conn;
  bool answered;
  int error;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = conn_;
    answered = answered_;
    error = error_;
    text = std::move(end_text_);
  }
  AfterEnd(0, conn, answered, error, text);
}

void ClientCall::Complete(const std::string* body) {
  int error;
  std::string error_text;
  std::shared_ptr<ClientConnection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    error = error_;
    error_text = error_text_;
    conn = conn_;
  }
  if (error == 0 && response_ != nullptr &&
      !(response_->ParsePartialFromString(body != nullptr ? *body : body_) &&
        response_->IsInitialized())) {
    error = ERESPONSE;
    error_text = Failure(ERESPONSE, "Fail to parse response message");
  }
  cntl_->error_code_ = error;
  cntl_->error_text_ = std::move(error_text);
  cntl_->remote_side_ = target_->server;
  if (conn != nullptr) cntl_->local_side_ = conn->local_side();
  cntl_->retried_count_ = attempts_;
  cntl_->latency_us_ =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
  if (done_ != nullptr) done_->Run();
}

}  // namespace plimb::tesk::rpc
