// The asynchronous call machinery that every etcd object shares: a window of
// outstanding calls on one gRPC completion queue.
//
//   AsyncCall        one outstanding queue operation: its client context and
//                    the callbacks to run when its completion event arrives.
//   AsyncResponse    the response side of one call: status, response message
//                    and the promise through which the result reaches the
//                    caller.
//   AsyncCallWindow  one service stub, one completion queue, the call ids
//                    (from 1; each id is the queue tag of its operation) and
//                    the registry from id to AsyncCall.
//
// No raw pointer travels through the queue: every operation is tagged with a
// registered call id, and the window keeps the operation's context and
// callbacks alive until the completion loop takes its event out.
//
// One unary call, on any thread (owners write their own retries and logs):
//
//   uint64_t id;
//   std::shared_ptr<AsyncCall> call = window->CreateCall(&id);
//   // attach the token to call->context (etcd_auth_token.h); on failure
//   // window->RemoveCall(id, nullptr) and return the failed future.
//   auto response = std::make_shared<AsyncResponse<PutResponse, PutResult>>();
//   auto future = response->promise.GetFuture();
//   call->on_ok = [response] { ...util::FromEtcd(response->status, response->response)... };
//   call->context.set_deadline(...);
//   window->StartUnary(id, call.get(), response.get(), &KV::Stub::AsyncPut, request);
//   return future;  // broken ("Broken promise") when the window refused the start
//
// The owner's completion loop, on the one thread the owner starts for it,
// with the owner's own words (CompletionLoop, given to the constructor):
//
//   window->AsyncCompletionRPC();  // until the queue is shut down and drained
//
// One thread at a time polls the queue and runs the callbacks of the events
// it takes, one at a time, in event order: the owner's completion thread, or,
// for the futures an owner lends the window to (Promise::SetWaitDriver), a
// caller blocked in their Get while nobody else polls, so that a synchronous
// caller reads its own reply (completion_poller.h says who polls when, and
// bounds how long an event waits). The callbacks are the owner's only: a
// continuation of the user's that they meet (a Then on the promise they
// fulfil) goes to the completion thread, which runs it in order, after the
// event, with the turn given up. So no thread runs user code while it polls
// the queue: a continuation that waits for another result of a lent future
// (of this window or another) never waits for the thread it runs on, since
// the waiting thread, the completion thread included, polls for it itself. The completion thread parks while it need not poll: with
// gRPC's default polling engine every thread blocked in a queue's Next takes
// part in reading the process's connections, so an idle object's loop would
// read the replies of the busy ones and hand them over.
//
// Shut-down, in the owner's destructor: window->Shutdown() refuses every later
// start, cancels every outstanding call (TryCancel; a stream through the
// record that started it) and shuts the queue down; the owner then joins its
// completion thread, whose loop delivers the remaining events (cancelled
// calls end at once) until the queue is drained, and only then releases the
// window. An owner whose calls all carry deadlines may Drain() instead: it
// lets every outstanding call end with its own result first. The window's
// destructor shuts down and drains whatever an owner left (events then run
// no callback), so nothing a pending operation writes into is ever released
// before its event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <ostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/status.h>

#include "common/coordinator/etcd/completion_poller.h"
#include "common/coordinator/future/promise.h"
#include "common/executor/wait_rule.h"
#include "common/sharded_map.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {

// One outstanding completion-queue operation. Made only by
// AsyncCallWindow::CreateCall and always held through std::shared_ptr.
//
// Threads: the creating thread sets the context and the callbacks before the
// operation starts; the completion thread reads them only after the
// operation's event. Shutdown may cancel the context from another thread at
// any time (gRPC allows that).
struct AsyncCall {
  AsyncCall() = default;
  explicit AsyncCall(std::shared_ptr<AsyncCall> stream_call) : stream(std::move(stream_call)) {}
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  // The context of the call this operation belongs to: the stream's for a
  // read, write or finish on a stream, else this record's own.
  grpc::ClientContext& CallContext() { return stream != nullptr ? stream->context : context; }

  // Runs on_ok when `ok`, else on_fail. Returns false, running nothing, when
  // that callback is empty (an internal error: the owner reports it).
  bool Complete(bool ok) {
    std::function<void()>& callback = ok ? on_ok : on_fail;
    if (!callback) return false;
    callback();
    return true;
  }

  // For an operation on a stream: the record that started the stream. It
  // keeps the stream's context alive while the operation is outstanding (gRPC
  // requires that) and lets Shutdown cancel the stream. Null otherwise.
  const std::shared_ptr<AsyncCall> stream;
  // The operation's client context. The owner adds the token and the
  // deadline before the call starts; unused by stream operations.
  grpc::ClientContext context;
  // Run when the event arrives with ok = true (a unary call's finish always
  // does, whatever its status) and with ok = false (a failed stream
  // operation). Owners set the one their operation can end with.
  std::function<void()> on_ok;
  std::function<void()> on_fail;
};

// Readers and streams that the stub's asynchronous methods return live in the
// call's arena, which the call's context frees: keep them as raw pointers
// (release() the unique_ptr), never delete one after its context.
//
// The response side of one call: what the call's finish (or a stream read)
// fills, and the promise of the caller's future. Made with std::make_shared by
// the owner, one per call it starts; lives as long as the callbacks that
// capture it. Destroyed with its promise unset (a call refused, cancelled
// without a result or never completed), it breaks the promise: the caller's
// Get throws "Broken promise" instead of waiting for ever.
//
// Threads: written by the starting thread before the start and by the
// completion (inside the queue's Next, on the completion thread); read by the
// completion callbacks. The promise synchronises itself.
template <typename Resp, typename Result>
struct AsyncResponse {
  // The unary call's response reader. Not owned: gRPC keeps it in the call's
  // arena, which the call's context releases. Unused by stream operations.
  grpc::ClientAsyncResponseReader<Resp>* reader = nullptr;
  grpc::Status status;  // OK until the finish fills it
  Resp response;
  future::Promise<Result> promise;
};

// One completion event: its tag as a call id, the ok flag, and the record
// registered under the id (taken out of the registry), null when none is.
struct CompletionEvent {
  uint64_t call_id = 0;
  bool ok = false;
  std::shared_ptr<AsyncCall> call;
};

// What one owner's completion loop writes and where it runs callbacks: every
// owner has its own words. Hooks run on the thread that polls the queue.
struct CompletionLoop {
  using Words = std::function<void(std::ostream&, const CompletionEvent&)>;
  // The completion thread's name: that of the window's lane
  // (common/executor/wait_rule.h), which the thread holds while it runs the
  // continuations posted to it.
  std::string thread_name = "etcd-cq";
  // Set by an owner whose callbacks run user code (the watcher's): the
  // thread that handles an event then holds the window's lane too. Unset:
  // the callbacks are the owner's own, which never block, and handling an
  // event costs no hold.
  bool callbacks_run_user_code = false;
  // The record of each event, at trace severity (debug when `debug`); none
  // when empty.
  Words received;
  bool debug = false;
  // The error record of an event whose callback for its outcome is empty;
  // the failed internal check "no callback" follows.
  Words no_callback;
  // Runs the callback of an event whose record is registered; when empty,
  // the polling thread runs it (AsyncCall::Complete, with the check above).
  std::function<void(CompletionEvent&&)> dispatch;
};

// The window of one etcd object: its stub, its completion queue and its
// outstanding calls. The owner holds it through std::shared_ptr (made with
// std::make_shared) and runs the completion loop (AsyncCompletionRPC) on one
// thread of its own.
//
// Threads: CreateCall, RemoveCall, Start and StartUnary from any thread (the
// callers', the polling thread for retries and stream operations,
// executors); AsyncCompletionRPC() from the owner's one completion thread
// only; DriveUntil from callers waiting on a future lent to the window;
// Shutdown from any thread, once or more; Drain from any thread that does
// not poll the queue. No lock is held while a callback runs.
//
// `Stub` is a generated etcd service stub (etcdserverpb::KV::Stub, ...). A
// window may hold no stub (null) when its owner only needs the registry.
template <typename Stub>
class AsyncCallWindow : public future::WaitDriver {
 public:
  using Event = CompletionEvent;

  // Creates the queue, the id counter at 1 and the empty registry; `loop` is
  // what the completion loop writes and where it runs callbacks. Starts no
  // thread.
  explicit AsyncCallWindow(std::unique_ptr<Stub> service_stub, CompletionLoop loop = {})
      : stub(std::move(service_stub)),
        loop_(std::move(loop)),
        poller_(std::make_shared<CompletionPoller>(loop_.thread_name)),
        sink_(std::make_shared<ToLoop>(*this, poller_)) {}
  AsyncCallWindow(const AsyncCallWindow&) = delete;
  AsyncCallWindow& operator=(const AsyncCallWindow&) = delete;

  // Shuts down (when no one did) and drains the queue, releasing the records
  // of the remaining events without running their callbacks; then releases
  // the registry, the queue and the stub.
  // Continuations that waiting callers handed to a loop that never ran are
  // run here, so that their waiters wake.
  // REQUIRES: no thread polls the queue (the owner joined its loop).
  ~AsyncCallWindow() override {
    Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
      Event event;
      if (Take(tag, ok, &event)) Release();
    }
    poller_->RunPosted();
  }

  // The queue tag of a call id.
  static void* Tag(uint64_t call_id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(call_id)); }

  // Makes a new record, registers it under the next call id (from 1, one
  // atomic add) and stores the id in `*call_id`. The form with `stream` makes
  // a record for a read, write or finish on the stream that `stream` started.
  // An id already registered (only after the counter wrapped) is logged and
  // the record is returned unregistered.
  // REQUIRES: call_id != nullptr.
  std::shared_ptr<AsyncCall> CreateCall(uint64_t* call_id) { return Register(call_id, nullptr); }
  std::shared_ptr<AsyncCall> CreateCall(uint64_t* call_id, std::shared_ptr<AsyncCall> stream) {
    return Register(call_id, std::move(stream));
  }

  // Takes the record registered under `call_id` out of the registry and
  // stores it in `*call` (when `call` is not null). Returns whether one was
  // registered. Owners use it to drop a call they never started.
  bool RemoveCall(uint64_t call_id, std::shared_ptr<AsyncCall>* call) {
    if (!Unregister(call_id, call)) return false;
    Release();
    return true;
  }

  // Runs `start`, which puts one operation tagged Tag(call_id) on `cq` (a
  // call's start and finish, a stream's read, write or finish), unless
  // Shutdown has begun: then `call_id` is taken out of the registry, nothing
  // starts and the result is false. The owner then drops the call: its
  // response holder breaks the caller's promise, or the owner fulfils it.
  // Every operation on `cq` must be started through here: an operation
  // started on a shut-down queue ends the process inside gRPC.
  // `start` must not block (gRPC's asynchronous starts do not).
  template <typename StartFn>
  bool Start(uint64_t call_id, StartFn&& start) {
    if (gate_.fetch_add(1, std::memory_order_acq_rel) & kClosed) {
      gate_.fetch_sub(1, std::memory_order_release);
      RemoveCall(call_id, nullptr);
      return false;
    }
    struct Leave {
      std::atomic<uint64_t>& gate;
      ~Leave() { gate.fetch_sub(1, std::memory_order_release); }
    } leave{gate_};
    // Counted before the operation exists, so that its event, which may come
    // at once, never finds the count at zero; wakes the loop when no thread
    // would poll for it.
    poller_->OnStart();
    start();
    return true;
  }

  // Starts a unary call through Start: `method` is the stub's public
  // asynchronous method (&etcdserverpb::KV::Stub::AsyncPut, ...), started
  // with `call`'s context, and its finish fills `response`'s status and
  // message, tagged Tag(call_id).
  // REQUIRES: `call` was made by CreateCall(&call_id) and holds its token and
  // deadline; `call` and `response` stay alive until the event (the record's
  // callbacks capture the response).
  template <typename Request, typename Resp, typename Result>
  bool StartUnary(uint64_t call_id, AsyncCall* call, AsyncResponse<Resp, Result>* response,
                  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (Stub::*method)(
                      grpc::ClientContext*, const Request&, grpc::CompletionQueue*),
                  const Request& request) {
    return Start(call_id, [&] {
      response->reader = ((*stub).*method)(&call->context, request, &cq).release();
      response->reader->Finish(&response->response, &response->status, Tag(call_id));
    });
  }

  // The completion loop, the body of the owner's completion thread: takes
  // each event while it is the thread that polls (parked otherwise) and
  // handles it with the owner's CompletionLoop: the record of the event, then
  // on_ok (ok) or on_fail, or the owner's dispatch; an empty callback is the
  // error record and the failed check "no callback". An event whose id is
  // not registered is only recorded. Runs the continuations that waiting
  // callers handed over (while parked, and the last ones at its end).
  // Returns once the queue is shut down and drained.
  void AsyncCompletionRPC() {
    Event event;
    while (LoopNext(&event)) {
      // User continuations that the handlers meet run after the event, with
      // the turn given up (CompletionPoller::LoopTurn): while one runs, a
      // caller waiting for a result of this window polls for it itself.
      future::internal::ScopedContinuationSink to_loop(sink_);
      AsyncCompletionRPC(event);
    }
    poller_->RunPosted();
  }

  // future::WaitDriver, for the futures an owner lends this window to: while
  // nobody else polls, polls the queue on the waiting thread and handles the
  // events as the loop does, until `complete()` holds (looked at after every
  // event) or nothing is outstanding.
  // The continuations of the user's that the handlers meet go to the
  // completion thread. An exception out of a handler counts its event as
  // handled and gives the turn up (a drain still ends), then reaches the
  // waiting caller.
  // REQUIRES: not called while this thread polls the queue.
  void DriveUntil(const std::function<bool()>& complete) override {
    if (complete() || !poller_->CallerTurn()) return;
    struct Leave {
      CompletionPoller& poller;
      ~Leave() { poller.CallerLeave(); }
    } leave{*poller_};
    future::internal::ScopedContinuationSink to_loop(sink_);
    while (!complete() && poller_->CallerMayPoll()) {
      void* tag = nullptr;
      bool ok = false;
      if (!cq.Next(&tag, &ok)) return;
      Event event;
      Take(tag, ok, &event);
      AsyncCompletionRPC(event);
    }
  }

  // Refuses every later Start, waits for the starts under way (they do not
  // block), cancels every registered call's context (for a stream operation,
  // the stream's), then shuts the queue down. Returns without waiting for
  // the events: the completion loop delivers them (cancelled calls end with
  // status CANCELLED or ok = false) until the queue is drained. Later calls
  // do nothing.
  void Shutdown() {
    if (gate_.fetch_or(kClosed, std::memory_order_acq_rel) & kClosed) return;
    while ((gate_.load(std::memory_order_acquire) & ~kClosed) != 0) std::this_thread::yield();
    std::vector<std::shared_ptr<AsyncCall>> outstanding;
    calls_.ForEach([&outstanding](uint64_t, const std::shared_ptr<AsyncCall>& call) {
      outstanding.push_back(call);
    });
    for (const auto& call : outstanding) call->CallContext().TryCancel();
    cq.Shutdown();
    poller_->Shutdown();
  }

  // Lets every outstanding call end with its own result, then shuts down:
  // from now on IsClosing() holds (so no retry is issued any more), while
  // starts still run, for the calls that completions start (a put's
  // read-back, a continuation's call); the completion loop polls for all of
  // them; blocks until no call is registered and no event is being handled,
  // then runs Shutdown, which then finds nothing to cancel. Returns after at
  // most the deadlines of the calls outstanding and of those they start.
  // REQUIRES: every call carries a deadline; the owner's completion loop
  // runs; the calling thread does not poll the queue.
  void Drain() {
    draining_.store(true);
    poller_->RequestLoop();
    {
      std::unique_lock<std::mutex> lock(drain_mu_);
      drained_.wait(lock, [this] { return busy_.load() == 0; });
    }
    Shutdown();
  }

  // Whether the calling thread polls the queue now, or is the completion
  // thread: it runs the window's callbacks or continuations, so waiting there
  // for another result of the window never ends.
  bool OnCompletionThread() const { return poller_->IsPollingThread() || poller_->IsLoopThread(); }

  // future::WaitDriver: the completion thread's queue of continuations.
  std::shared_ptr<future::ContinuationQueue> Continuations() const override { return sink_; }

  // The completion thread's work of running continuations, and of handling
  // this window's events when the owner's callbacks run user code
  // (CompletionLoop::callbacks_run_user_code). A call that waits for an
  // event that only the completion thread handles waits for it (LaneWait).
  const Lane& lane() const { return poller_->lane(); }

  // Whether the completion loop is parked: it takes no part in gRPC's
  // polling until it has work (see completion_poller.h).
  bool IsParked() const { return poller_->LoopParked(); }

  // Whether Shutdown has begun.
  bool IsShutdown() const { return (gate_.load(std::memory_order_acquire) & kClosed) != 0; }
  // Whether Drain or Shutdown has begun: an operation is not issued again.
  bool IsClosing() const { return draining_.load() || IsShutdown(); }

  // Number of registered calls (approximate while calls come and go).
  size_t OutstandingCalls() const { return calls_.Size(); }

  // The service stub; owners make their calls through StartUnary or Start.
  const std::unique_ptr<Stub> stub;
  // The queue; owners pass it to the stub's asynchronous methods inside Start.
  grpc::CompletionQueue cq;

 private:
  // Set in gate_ once Shutdown has begun; the lower bits count starts under way.
  static constexpr uint64_t kClosed = uint64_t{1} << 63;

  // Writes one of the owner's CompletionLoop words into a record.
  struct Said {
    const CompletionLoop::Words& words;
    const Event& event;
    friend std::ostream& operator<<(std::ostream& os, const Said& said) {
      said.words(os, said.event);
      return os;
    }
  };

  // The completion loop's step: blocks until the loop thread polls and takes
  // the next event into `*event`. Returns false once the queue is shut down
  // and drained.
  bool LoopNext(Event* event) {
    bool lingered_in_vain = false;
    for (;;) {
      void* tag = nullptr;
      bool ok = false;
      if (poller_->LoopTurn(lingered_in_vain) == CompletionPoller::Turn::kNext) {
        if (!cq.Next(&tag, &ok)) return false;
      } else {
        const auto status = cq.AsyncNext(
            &tag, &ok, std::chrono::system_clock::now() + CompletionPoller::kLinger);
        if (status == grpc::CompletionQueue::SHUTDOWN) return false;
        if (status == grpc::CompletionQueue::TIMEOUT) {
          lingered_in_vain = true;
          continue;
        }
      }
      Take(tag, ok, event);
      return true;
    }
  }

  // Fills `*event` from a tag taken out of the queue, taking its record out
  // of the registry; returns whether one was registered (its share of busy_
  // passes to the event until it is handled: what its callbacks start keeps
  // a drain going).
  bool Take(void* tag, bool ok, Event* event) {
    poller_->OnEvent();
    // Orders everything the starting thread wrote before its Start (the
    // record's callbacks, the response holder) before the callbacks run,
    // visibly also to ThreadSanitizer, which cannot see inside gRPC.
    gate_.load(std::memory_order_acquire);
    event->call_id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tag));
    event->ok = ok;
    event->call.reset();
    return Unregister(event->call_id, &event->call);
  }

  // Handles one event taken by the polling thread (the loop's body).
  void AsyncCompletionRPC(Event& event) {
    if (loop_.received) {
      if (loop_.debug) {
        TESK_LOG(coordinator_logger, debug) << Said{loop_.received, event};
      } else {
        TESK_LOG(coordinator_logger, trace) << Said{loop_.received, event};
      }
    }
    if (event.call == nullptr) return;
    std::optional<LaneHold> handling;
    if (loop_.callbacks_run_user_code) handling.emplace(poller_->lane());
    // The event's share of busy_ ends however its callback does, also by an
    // exception (else a drain would wait for ever).
    struct Handled {
      AsyncCallWindow& window;
      Event& event;
      ~Handled() {
        event.call.reset();
        window.Release();
      }
    } handled{*this, event};
    if (loop_.dispatch) {
      loop_.dispatch(std::move(event));
    } else if (!event.call->Complete(event.ok)) {
      if (loop_.no_callback) {
        TESK_LOG(coordinator_logger, error) << Said{loop_.no_callback, event};
      }
      TESK_CHECK(!"no callback");
    }
  }

  std::shared_ptr<AsyncCall> Register(uint64_t* call_id, std::shared_ptr<AsyncCall> stream) {
    const uint64_t id = next_call_id_.fetch_add(1, std::memory_order_relaxed);
    *call_id = id;
    auto call = std::make_shared<AsyncCall>(std::move(stream));
    busy_.fetch_add(1);  // before the record can be seen, and so be taken out
    if (!calls_.Insert(id, call)) {
      TESK_LOG(coordinator_logger, error) << "call is:" << id << ",already exist.";
      Release();
    }
    return call;
  }

  // Takes the record of `call_id` out of the registry, leaving busy_ as is.
  bool Unregister(uint64_t call_id, std::shared_ptr<AsyncCall>* call) {
    std::optional<std::shared_ptr<AsyncCall>> registered = calls_.Take(call_id);
    if (!registered) return false;
    if (call != nullptr) *call = std::move(*registered);
    return true;
  }

  // Counts one registered call or handled event out; wakes a Drain waiting
  // for the last. Sequentially consistent with Drain's flag: either Drain
  // sees busy_ at 0 or this sees draining_ set.
  void Release() {
    if (busy_.fetch_sub(1) == 1 && draining_.load()) {
      std::lock_guard<std::mutex> lock(drain_mu_);
      drained_.notify_all();
    }
  }

  // The completion thread's queue of continuations: where the polling
  // threads (the loop's, a waiting caller) hand the continuations they meet;
  // each counts in busy_ until it has run, so a drain waits for what it
  // starts. Futures of the window hold it while a continuation waits in it
  // (it may outlive the window: then only the poller's part is used).
  class ToLoop final : public future::ContinuationQueue {
   public:
    ToLoop(AsyncCallWindow& window, std::shared_ptr<CompletionPoller> poller)
        : window_(window), poller_(std::move(poller)) {}
    // REQUIRES: the calling thread polls the window's queue (the window lives).
    void Post(std::function<void()> task) override {
      window_.busy_.fetch_add(1);
      poller_->Post([&window = window_, task = std::move(task)]() mutable {
        struct Done {
          AsyncCallWindow& window;
          ~Done() { window.Release(); }
        } done{window};
        // The continuation and its captures are destroyed before `done`
        // counts the task out: calls that their destructors start keep a
        // drain going.
        std::function<void()> run = std::move(task);
        run();
      });
    }
    const Lane& lane() const override { return poller_->lane(); }
    bool OnQueueThread() const override { return poller_->MayRunPosted(); }
    bool RunQueuedUntil(const std::function<bool()>& done) override {
      return poller_->RunPostedUntil(done);
    }

   private:
    AsyncCallWindow& window_;
    const std::shared_ptr<CompletionPoller> poller_;
  };

  const CompletionLoop loop_;
  std::atomic<uint64_t> next_call_id_{1};
  // Call id -> the record of its outstanding operation. Grows with the calls
  // in flight from a few hundred bytes; each sub-map grows under its own
  // exclusive lock, so no lookup ever sees a table being replaced.
  ShardedMap<uint64_t, std::shared_ptr<AsyncCall>> calls_;
  // kClosed | the number of Starts under way.
  std::atomic<uint64_t> gate_{0};
  // Registered calls plus the events being handled.
  std::atomic<int64_t> busy_{0};
  // Set by Drain; drain_mu_ and drained_ let Release wake it.
  std::atomic<bool> draining_{false};
  std::mutex drain_mu_;
  std::condition_variable drained_;
  // Who polls the queue, and the count of operations outstanding.
  // Shared with sink_, which futures may hold past the window's life.
  const std::shared_ptr<CompletionPoller> poller_;
  const std::shared_ptr<future::ContinuationQueue> sink_;  // a ToLoop
};

}  // namespace plimb::tesk::common::coordinator::etcd
