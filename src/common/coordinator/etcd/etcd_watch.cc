#include "common/coordinator/etcd/etcd_watch.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_retry_rule.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/op/op.h"
#include "common/executor/dynamic_executor.h"
#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"
#include "common/executor/timed_executor_impl.h"
#include "common/executor/thread_name.h"
#include "common/executor/wait_rule.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using etcdserverpb::WatchRequest;
using etcdserverpb::WatchResponse;
using ReadHolder = AsyncResponse<WatchResponse, WatchResult>;

// The error of a stream operation that did not complete within the write
// deadline.
constexpr char kNotTaken[] = "watch stream operation not taken by etcd within its deadline";

// The last revision that `response` tells its watch about: its newest event,
// or, for a compaction, the revision just before the oldest one still kept.
// Revisions are positive; an answer's negative one tells nothing.
int64_t LastRevision(const WatchResponse& response) {
  int64_t last = 0;
  for (const auto& event : response.events()) last = std::max(last, event.kv().mod_revision());
  if (response.compact_revision() > 0) last = std::max(last, response.compact_revision() - 1);
  return last;
}

// The start revision of a watch created again after it saw `revision`: the
// next one (none after the largest).
int64_t NextRevision(int64_t revision) {
  return revision < std::numeric_limits<int64_t>::max() ? revision + 1 : revision;
}

CompletionLoop WatchLoop() {
  CompletionLoop loop;
  loop.thread_name = "etcd-watch-cq";
  loop.callbacks_run_user_code = true;  // the watch callbacks
  loop.received = [](std::ostream& os, const CompletionEvent& event) {
    os << "call_id:" << event.call_id << ", ok:" << event.ok;
  };
  loop.no_callback = [](std::ostream& os, const CompletionEvent& event) {
    os << "ok:" << event.ok << " call_id:" << event.call_id << ", no callback.";
  };
  return loop;
}

}  // namespace

// What a watch is created from, and how far it got: holds no user code, so
// re-registrations may hold it while they wait under mutex_.
struct EtcdWatcher::WatchTerms {
  int64_t watch_id = 0;
  std::vector<OpOption> options;
  Bytes key;
  int64_t start_revision = 0;  // the start revision the options asked for
  // The last revision this watch has seen: a re-created watch starts after
  // it. Written by the completion thread, read by re-openings.
  std::atomic<int64_t> revision{0};
};

// One live watch. Shared between `watchers_` and a delivery in progress.
struct EtcdWatcher::WatchClient {
  std::shared_ptr<WatchTerms> terms;
  WatchCallback callback;
};

// The end of one stream operation (a start or a write), for the thread that
// waits for it. Completed once, by the completion thread.
class EtcdWatcher::OpOutcome {
 public:
  void Complete(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    ok_ = ok;
    completed_.notify_all();
  }
  // Waits until the operation has ended or `deadline` has passed; whether it
  // ended.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return completed_.wait_until(lock, deadline, [this] { return done_; });
  }
  // Waits until the operation has ended; it must end (it was cancelled, or
  // the window's shut-down ends it). Returns its ok flag.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    completed_.wait(lock, [this] { return done_; });
    return ok_;
  }

 private:
  std::mutex mutex_;  // guards done_ and ok_
  std::condition_variable completed_;
  bool done_ = false;
  bool ok_ = false;
};

// One Watch stream: the record that started it (which holds its context) and
// its reader-writer (which lives in the call's arena, so it goes first). Held
// by the watcher while current and by the callbacks of its outstanding reads
// and writes, so it lives until its last operation has completed.
struct EtcdWatcher::Stream {
  std::shared_ptr<AsyncCall> call;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<WatchRequest, WatchResponse>> rw;
  std::atomic<bool> broken{false};     // a read failed, or it was given up
  std::atomic<bool> timed_out{false};  // given up: an operation missed its deadline
};

EtcdWatcher::EtcdWatcher(Stub stub, std::shared_ptr<AuthToken> token,
                         std::chrono::milliseconds write_deadline)
    : window_(std::make_shared<Window>(std::move(stub), WatchLoop())),
      token_(std::move(token)),
      write_deadline_(write_deadline) {
  TESK_CHECK(write_deadline_.count() > 0);
  executor_ = NewDynamicExecutor(1, 4);
  const int status = executor_->Start();
  TESK_CHECK(0 == status);
  timer_ = NewTimer(executor_.get());
  timer_->Start();
  TESK_LOG(coordinator_logger, info) << "this:" << this;
  cq_thread_ = std::thread([this] {
    SetCurrentThreadName("etcd-watch-cq");
    AsyncCompletionRPC();
  });
}

EtcdWatcher::~EtcdWatcher() {
  // Refuses new watches first: a captured object destroyed by Close may call
  // Watch, whose watch would outlive the watcher's members.
  stop_.store(true);
  TESK_LOG(coordinator_logger, info) << "stop set true,this:" << this;
  Close();
  // No re-opening runs from here on; one that is running finishes its writes,
  // which the completion thread still completes.
  timer_->Stop();
  executor_->Stop();
  timer_->Join();
  executor_->Join();
  // Cancels the stream's outstanding read and every other call; the loop
  // delivers their ends until the queue is drained.
  window_->Shutdown();
  cq_thread_.join();
}

int64_t EtcdWatcher::Watch(const Bytes& key, WatchCallback callback,
                           std::vector<OpOption> options) {
  if (stop_.load()) {
    TESK_LOG(coordinator_logger, warning) << "stop watch.";
    return -1;
  }
  // Watch waits for its create's write, which the completion thread ends.
  const LaneWait waiting(window_->lane());
  if (!waiting.Refusal().empty()) {
    TESK_LOG(coordinator_logger, error) << "Watch refused: " << waiting.Refusal();
    return -1;
  }
  if (!callback) {
    TESK_LOG(coordinator_logger, error) << "Watch refused: empty callback";
    return -1;
  }
  // Made before mutex_ is taken and released after it is given back: the
  // record holds the user's callback, which may be destroyed here (a failed
  // write), and what it captures may call into this watcher.
  const Op op = Op::OpWatch(key, options);
  auto client = std::make_shared<WatchClient>();
  client->terms = std::make_shared<WatchTerms>();
  client->terms->options = std::move(options);
  client->terms->key = key;
  client->terms->start_revision = op.Rev();
  client->callback = std::move(callback);

  std::unique_lock<std::mutex> lock(mutex_);
  if (!EnsureStreamOpen()) {
    lock.unlock();
    if (watchers_.Size() != 0) ScheduleReopen();
    return -1;
  }
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    stream = stream_;
  }

  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window_->CreateCall(&id, stream->call);
  const auto watch_id = static_cast<int64_t>(id);
  TESK_LOG(coordinator_logger, info) << "watch write,watch id:" << watch_id << ",call id:" << id;
  client->terms->watch_id = watch_id;
  watchers_.InsertOrAssign(watch_id, client);

  const Error error =
      WriteAndWait(stream, std::move(call), id, util::ToWatchCreateRequest(op, watch_id),
                   "watch write,ok false.");
  if (error) {
    TESK_LOG(coordinator_logger, error) << "watch write failed,error code:" << error.Code()
                                        << ",error msg:" << logger::Outside(error.Message());
    watchers_.Take(watch_id);  // `client` still holds the record
    lock.unlock();
    return -1;
  }
  lock.unlock();
  TESK_LOG(coordinator_logger, info) << "watch write success,watch id:" << watch_id;
  return watch_id;
}

bool EtcdWatcher::EnsureStreamOpen() {
  {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    if (stream_open_) return true;
  }
  const std::shared_ptr<Stream> stream = StartStream();
  if (stream == nullptr || !RecreateWatches(stream)) return false;
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  // A read that failed during the re-registration has closed this stream
  // already and scheduled its re-opening.
  if (stream->broken.load() || stream_ != stream) return false;
  stream_open_ = true;
  return true;
}

std::shared_ptr<EtcdWatcher::Stream> EtcdWatcher::StartStream() {
  auto stream = std::make_shared<Stream>();
  uint64_t start_id = 0;
  stream->call = window_->CreateCall(&start_id);
  auto started = std::make_shared<OpOutcome>();
  stream->call->on_ok = [started] { started->Complete(true); };
  stream->call->on_fail = [started] { started->Complete(false); };
  TESK_LOG(coordinator_logger, info) << "AsyncWatch send,call id:" << start_id
                                     << ", is stream open:" << 0;

  // The token goes on the stream's context once, before the stream starts:
  // metadata cannot change afterwards.
  const Error token_error = AddTokenToContextRetry<3>(token_, &stream->call->context);
  if (token_error) {
    TESK_LOG(coordinator_logger, error) << token_error;
    window_->RemoveCall(start_id, nullptr);
    return nullptr;
  }
  // The start's callbacks do not hold the stream; its reads and writes do.
  grpc::ClientContext* context = &stream->call->context;
  const bool starting = window_->Start(start_id, [&] {
    stream->rw = window_->stub->PrepareAsyncWatch(context, &window_->cq);
    stream->rw->StartCall(AsyncCallWindow<etcdserverpb::Watch::Stub>::Tag(start_id));
  });
  if (!starting) return nullptr;
  std::shared_ptr<Stream> replaced;
  {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    replaced = std::exchange(stream_, stream);
  }
  if (replaced) replaced->call->context.TryCancel();

  if (!AwaitStreamOp(stream, *started, "start")) {
    const Error start_error =
        util::FromEtcd(grpc::Status(grpc::StatusCode::UNKNOWN, "AsyncWatch failed."),
                       WatchResponse())
            .error;
    TESK_LOG(coordinator_logger, error) << "AsyncWatch failed, erro=" << start_error;
    stream->call->context.TryCancel();
    return nullptr;
  }
  TESK_LOG(coordinator_logger, info) << "AsyncWatch success.";
  StreamRead(stream);
  return stream;
}

bool EtcdWatcher::RecreateWatches(const std::shared_ptr<Stream>& stream) {
  // Every registered watch again, under its old id, after the last revision
  // its callback saw. The map's locks are released before the first write:
  // deliveries look watches up meanwhile. Only the terms are held: a watch
  // closed meanwhile has its callback released by Close, not here under
  // mutex_.
  std::vector<std::shared_ptr<WatchTerms>> terms;
  watchers_.ForEach([&terms](int64_t, const std::shared_ptr<WatchClient>& client) {
    terms.push_back(client->terms);
  });
  for (const auto& entry : terms) {
    uint64_t id = 0;
    std::shared_ptr<AsyncCall> call = window_->CreateCall(&id, stream->call);
    const int64_t revision = entry->revision.load();
    TESK_LOG(coordinator_logger, info) << "watch write,watch id:" << entry->watch_id
                                       << ", call id:" << id << ", reversion:" << revision;
    std::vector<OpOption> options = entry->options;
    if (revision > 0) options.push_back(OpOption::WithRev(NextRevision(revision)));
    const Error error = WriteAndWait(
        stream, std::move(call), id,
        util::ToWatchCreateRequest(Op::OpWatch(entry->key, options), entry->watch_id),
        "watch write, failed.");
    if (error) {
      TESK_LOG(coordinator_logger, error) << "watch write failed, err=" << error;
      // Ends the outstanding read too: its failure schedules the re-opening.
      stream->call->context.TryCancel();
      return false;
    }
    TESK_LOG(coordinator_logger, info) << "watch write success, watch id:" << entry->watch_id;
  }
  return true;
}

Error EtcdWatcher::WriteAndWait(const std::shared_ptr<Stream>& stream,
                                std::shared_ptr<AsyncCall> call, uint64_t call_id,
                                const WatchRequest& request, const char* on_fail) {
  auto written = std::make_shared<OpOutcome>();
  call->on_ok = [written, stream] { written->Complete(true); };
  call->on_fail = [written, stream] { written->Complete(false); };
  call.reset();
  // A refused start drops the record: the write never runs.
  if (!window_->Start(call_id, [&] { stream->rw->Write(request, Window::Tag(call_id)); })) {
    return Error(-1, on_fail);
  }
  if (!AwaitStreamOp(stream, *written, "write")) {
    return Error(-1, stream->timed_out.load() ? kNotTaken : on_fail);
  }
  return Error();
}

bool EtcdWatcher::AwaitStreamOp(const std::shared_ptr<Stream>& stream, OpOutcome& outcome,
                                const char* what) {
  if (outcome.WaitUntil(std::chrono::steady_clock::now() + write_deadline_)) return outcome.Wait();
  TESK_LOG(coordinator_logger, error)
      << "watch stream " << what << " not taken by etcd within " << write_deadline_.count()
      << " ms: stream given up";
  stream->timed_out.store(true);
  GiveUpStream(stream);
  outcome.Wait();
  return false;
}

void EtcdWatcher::GiveUpStream(const std::shared_ptr<Stream>& stream) {
  stream->broken.store(true);
  {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    if (stream_ == stream) stream_open_ = false;
  }
  // Ends the outstanding write and read at once; the read's failure
  // schedules the re-opening.
  stream->call->context.TryCancel();
}

void EtcdWatcher::StreamRead(const std::shared_ptr<Stream>& stream) {
  if (stop_.load()) {
    TESK_LOG(coordinator_logger, warning) << "stop stream read.";
    return;
  }
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window_->CreateCall(&id, stream->call);
  auto holder = std::make_shared<ReadHolder>();
  call->on_ok = [this, holder, stream] {
    bool current;
    {
      std::lock_guard<std::mutex> state_lock(state_mutex_);
      current = stream_ == stream;
    }
    // A replaced stream is read no further: its watches live on the new one.
    if (!current) return;
    DispatchWatchResponse(holder->response);
    StreamRead(stream);
  };
  call->on_fail = [this, holder, stream] { OnWatchStreamReadFailed(stream, holder->response); };
  TESK_LOG(coordinator_logger, debug) << "read,read_call_id:" << id;
  WatchResponse* response = &holder->response;
  call.reset();
  holder.reset();
  window_->Start(id, [&] { stream->rw->Read(response, Window::Tag(id)); });
}

void EtcdWatcher::DispatchWatchResponse(const WatchResponse& response) {
  const int64_t watch_id = response.watch_id();
  const int64_t header_revision = response.header().revision();
  const bool report =
      response.events_size() > 0 || response.compact_revision() != 0 || response.canceled();
  if (!report) {
    TESK_LOG(coordinator_logger, warning)
        << "watch response not report,event size:" << response.events_size()
        << ", compact_revision:" << response.compact_revision() << ", watch_id:" << watch_id;
    // A watch created without a start revision has seen everything up to the
    // revision at which etcd created it: a re-creation goes on from there.
    if (response.created()) {
      const std::shared_ptr<WatchClient> client = watchers_.Find(watch_id).value_or(nullptr);
      if (client != nullptr && client->terms->start_revision == 0) {
        int64_t expected = 0;
        client->terms->revision.compare_exchange_strong(expected, header_revision);
      }
    }
    return;
  }
  const std::shared_ptr<WatchClient> client = watchers_.Find(watch_id).value_or(nullptr);
  if (client == nullptr) {
    if (response.events_size() > 0 || response.compact_revision() != 0) {
      TESK_LOG(coordinator_logger, warning) << "can not find watch_id:" << watch_id;
    } else {
      TESK_LOG(coordinator_logger, debug) << "watch canceled, watch id:" << watch_id;
    }
    return;
  }
  TESK_LOG(coordinator_logger, debug) << "read response, watch id:" << watch_id
                                      << ", rev:" << header_revision << ", status:" << 1;
  const int64_t last = LastRevision(response);
  if (last > client->terms->revision.load()) client->terms->revision.store(last);
  if (stop_.load()) return;
  try {
    client->callback(util::FromEtcd(grpc::Status::OK, response));
  } catch (const std::exception& e) {
    TESK_LOG(coordinator_logger, error) << "watch callback threw, watch id:" << watch_id
                                        << ", what:" << logger::Outside(e.what());
  } catch (...) {
    TESK_LOG(coordinator_logger, error) << "watch callback threw, watch id:" << watch_id;
  }
}

void EtcdWatcher::OnWatchStreamReadFailed(const std::shared_ptr<Stream>& stream,
                                          const WatchResponse& response) {
  TESK_LOG(coordinator_logger, warning)
      << "watch response failure,event size:" << response.events_size()
      << ", compact_revision:" << response.compact_revision()
      << ", watch_id:" << response.watch_id();
  stream->broken.store(true);
  bool current;
  {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    current = stream_ == stream;
    if (current) stream_open_ = false;
  }
  // Failures of a replaced stream leave the current one alone.
  if (current) ScheduleReopen();
}

void EtcdWatcher::ScheduleReopen() {
  if (stop_.load()) return;
  bool expected = false;
  if (!reopen_pending_.compare_exchange_strong(expected, true)) return;
  // The broken stream was the first failure; each failed re-opening adds one.
  const auto due =
      std::chrono::steady_clock::now() + kWatchReopen.PauseAfter(reopen_failures_.load() + 1);
  if (timer_->DoExecuteAt(__FILE__, __LINE__, due, [this] { ReopenWatchStream(); }) == 0) {
    reopen_pending_.store(false);
  }
}

void EtcdWatcher::ReopenWatchStream() {
  reopen_pending_.store(false);
  if (stop_.load()) return;
  bool open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open = EnsureStreamOpen();
  }
  if (open) {
    reopen_failures_.store(0);
    return;
  }
  // Tries again, later each time, until a stream opens or the watcher stops.
  reopen_failures_.fetch_add(1);
  ScheduleReopen();
}

Error EtcdWatcher::Close(int64_t watch_id) {
  const LaneWait waiting(window_->lane());
  if (!waiting.Refusal().empty()) return CloseRefused(waiting);
  TESK_LOG(coordinator_logger, info) << "close watch_id:" << watch_id;
  // The record taken out (with the user's callback, unless a delivery holds
  // it) is released here, before mutex_ is taken.
  if (!watchers_.Take(watch_id)) {
    TESK_LOG(coordinator_logger, warning) << "can not find close watch_id:" << watch_id;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    stream = stream_;
  }
  if (!stream) return Error(-1, "watch stream not open");
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window_->CreateCall(&id, stream->call);
  TESK_LOG(coordinator_logger, info) << "send write cancel, watch id:" << watch_id
                                     << ",call id:" << id;
  Error error = WriteAndWait(stream, std::move(call), id, util::ToWatchCancelRequest(watch_id),
                             "watch write cancel,ok false.");
  if (error) {
    TESK_LOG(coordinator_logger, error) << "write cancel failed,error code:" << error.Code()
                                        << ",error msg:" << logger::Outside(error.Message());
    return error;
  }
  TESK_LOG(coordinator_logger, info) << "write cancel success, watch id:" << watch_id;
  return Error();
}

Error EtcdWatcher::Close() {
  const LaneWait waiting(window_->lane());
  if (!waiting.Refusal().empty()) return CloseRefused(waiting);
  std::vector<int64_t> ids;
  // The records go with the loop's temporary, before mutex_ is taken.
  for (const auto& [watch_id, client] : watchers_.TakeAll()) ids.push_back(watch_id);
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    stream = stream_;
  }
  if (!stream) return Error();
  for (const int64_t watch_id : ids) {
    uint64_t id = 0;
    std::shared_ptr<AsyncCall> call = window_->CreateCall(&id, stream->call);
    TESK_LOG(coordinator_logger, info) << "send write cancel, watch id:" << watch_id
                                       << ", call id" << id;
    const Error error = WriteAndWait(stream, std::move(call), id,
                                     util::ToWatchCancelRequest(watch_id),
                                     "close, watch write cancel, failed.");
    if (error) {
      TESK_LOG(coordinator_logger, error) << "write cancel failed, err=" << error;
    } else {
      TESK_LOG(coordinator_logger, info) << "write cancel success, watch id:" << watch_id;
    }
  }
  return Error();
}

Error EtcdWatcher::WatchKey(const std::string&, const std::string&, WatchKeyCallback, void*) {
  return Error(-1, "Not Support");
}

Error EtcdWatcher::CancelWatch(const std::string&, const std::string&) {
  return Error(-1, "Not Support");
}

Error EtcdWatcher::ListWatch(const std::string&, std::vector<std::string>*) {
  return Error(-1, "Not Support");
}

Error EtcdWatcher::NotifyKeyWatcher(const std::string&, const void*, int, WatchEvent::EventType,
                                    NotifyCallback, void*) {
  return Error(-1, "Not Support");
}

void EtcdWatcher::AsyncCompletionRPC() {
  // Runs until the queue is shut down and drained: callbacks of operations
  // still pending at destruction run too (they find stop_ set).
  window_->AsyncCompletionRPC();
}

// A watch callback that calls back into its own watcher must not wait for
// itself.
Error EtcdWatcher::CloseRefused(const LaneWait& waiting) {
  return Error(-1, ("Close refused: " + waiting.Refusal()).c_str());
}

}  // namespace plimb::tesk::common::coordinator::etcd
