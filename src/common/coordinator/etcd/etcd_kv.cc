/*
 * Turns key-value operations into asynchronous etcd calls that share one call window and one
 * token. The public overloads only normalise their options and start attempt 1 on the shared Calls
 * object. There an attempt registers a call, puts the token into its context, installs the
 * completion handler and only then sends. The handler converts the reply, offers it to the retry
 * rule, and fulfils the caller's promise if no retry takes over; a successful put first goes
 * through a read-back. The history walk is built on blocking reads, and shutting down drains the
 * window before the completion thread is joined.
 */
#include "common/coordinator/etcd/etcd_kv.h"

#include <chrono>
#include <string>
#include <utility>

#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_retry.h"
#include "common/coordinator/etcd/etcd_txn.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/future/promise.h"
#include "common/coordinator/ready_future.h"
#include "common/executor/thread_name.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using PutHolder = std::shared_ptr<AsyncResponse<etcdserverpb::PutResponse, PutResult>>;

// An initializer_list does not own its elements: the array behind it ends with the caller's
// expression. The handlers keep the options for later attempts, so they need a real copy.
std::vector<OpOption> ToVector(std::initializer_list<OpOption> options) {
  return std::vector<OpOption>(options.begin(), options.end());
}

// Works on its own copy of `op` and applies the options in the order given, so where two of them
// set the same thing, the later one has the last word.
Op WithOptions(Op op, const std::vector<OpOption>& options) {
  for (const OpOption& option : options) option(op);
  return op;
}

// Whether the read-back of a put shows what the put wrote: exactly one key,
// holding the value written (a put that ignores its value wrote none).
bool ReadBackMatches(const RangeResult& read, const Bytes& value, bool ignore_value) {
  // The count and the records are separate fields, so both are checked before kvs[0] is touched. A
  // count of 0 (the key is gone) fails even when the value is ignored; a count of 1 with a
  // different value fails only when the value matters.
  if (read.count != 1 || read.kvs.empty()) return false;
  return ignore_value || read.kvs[0].value == value;
}

// A transaction's result that only reports `error`, as Do delivers it.
OpResult TxnError(Error error) {
  // Do's callers read the outcome through the TxnResult inside the OpResult, so an error found
  // before anything is sent has to be wrapped the same way.
  auto* result = new TxnResult;
  result->error = std::move(error);
  return OpResult(result);
}

// What a call refused during shut-down delivers.
template <typename Result>
Result ClosedResult() {
  // Works for any result type with an `error` member of its own; the other fields keep their
  // defaults.
  Result result;
  result.error = ClosingError();
  return result;
}
// OpResult needs its own version because its error sits in the TxnResult it holds. Without this,
// Send could not serve Do with the same body as the other operations.
template <>
OpResult ClosedResult<OpResult>() {
  return TxnError(ClosingError());
}

// The thread name here is the one the constructor gives the completion thread; the two literals
// are kept equal by hand. Both hooks only write the event's call id and outcome to the log stream
// they are handed.
CompletionLoop KvLoop() {
  CompletionLoop loop;
  loop.thread_name = "etcd-kv-cq";
  loop.received = [](std::ostream& os, const CompletionEvent& event) {
    os << "cq received. call_id:" << event.call_id << ",ok:" << (event.ok ? 1 : 0);
  };
  loop.no_callback = [](std::ostream& os, const CompletionEvent& event) {
    os << ",ok:" << (event.ok ? 1 : 0) << "call_id:" << event.call_id << ",no callback.";
  };
  return loop;
}

}  // namespace

// The state that every call of one EtcdKV shares with its handlers: the
// window and the token. Handlers and retries hold it through a shared_ptr, so
// none of them ever reaches a destroyed object.
class EtcdKV::Calls : public std::enable_shared_from_this<EtcdKV::Calls> {
 public:
  Calls(std::unique_ptr<etcdserverpb::KV::Stub> stub, std::shared_ptr<AuthToken> token)
      : window(std::make_shared<KvWindow>(std::move(stub), KvLoop())),
        auth_token(std::move(token)) {}

  // Each takes its 1-based attempt number (retries issue the next one).
  future::Future<PutResult> Put(const Bytes& key, const Bytes& value,
                                const std::vector<OpOption>& options, int attempt);
  future::Future<RangeResult> Get(const Bytes& key, const std::vector<OpOption>& options,
                                  int attempt);
  future::Future<DeleteRangeResult> Delete(const Bytes& key, const std::vector<OpOption>& options,
                                           int attempt);
  future::Future<OpResult> Do(const Op& op, int attempt);

  // A new response holder whose waiters poll the window themselves while
  // nobody else does (the caller reads its own reply; see async_call.h).
  template <typename Resp, typename Result>
  std::shared_ptr<AsyncResponse<Resp, Result>> NewHolder() const {
    auto holder = std::make_shared<AsyncResponse<Resp, Result>>();
    holder->promise.SetWaitDriver(window);
    return holder;
  }

  // The pointers are const, so threads may read them without a lock. The window is also handed to
  // every holder as its wait driver and to each transaction from BeginTxn, so it can outlive this
  // object.
  const std::shared_ptr<KvWindow> window;
  const std::shared_ptr<AuthToken> auth_token;

 private:
  // Verifies a put that succeeded, then fulfils its promise.
  void CheckPutData(const Bytes& key, const Bytes& value, bool ignore_value,
                    const PutResult& result, const PutHolder& holder);

  // Sets the deadline and starts the call; when the window refuses it
  // (shutting down), the caller's future gets ClosingError instead.
  template <typename Request, typename Resp>
  using Method = std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (
      etcdserverpb::KV::Stub::*)(grpc::ClientContext*, const Request&, grpc::CompletionQueue*);
  template <typename Request, typename Resp, typename Result>
  void Send(uint64_t call_id, AsyncCall& call, AsyncResponse<Resp, Result>& holder,
            Method<Request, Resp> method, const Request& request);

  // The retry rule (etcd_retry.h) on this object's window and token.
  template <typename Result, typename Line, typename Holder, typename Issue>
  bool Retry(const Error& error, int attempt, Line line, const Holder& holder,
             const Result& last, Issue again) {
    // True means the retry has taken over the holder's promise, and the handler must return
    // without touching it. False leaves the handler to deliver `last` itself, which covers success
    // as well as errors that are not retried.
    return RetryLater(*window, *auth_token, error, attempt, line, holder, last, again);
  }
};

// One attempt of a put. The future returned is either the one the token step filled with its
// error, or the one tied to the holder's promise, which is fulfilled by the read-back, by a retry,
// or by the handler below.
future::Future<PutResult> EtcdKV::Calls::Put(const Bytes& key, const Bytes& value,
                                             const std::vector<OpOption>& options, int attempt) {
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&call_id);
  future::Future<PutResult> future;
  if (!AddTokenToContext<PutResult>(auth_token, &call->context, &future)) {
    // The call was registered before the token step because the token goes into its context. It
    // will never be started, so its entry has to be taken out here, or the window would keep a
    // call that no event ends.
    window->RemoveCall(call_id, nullptr);
    return future;
  }
  TESK_LOG(coordinator_logger, debug)
      << "Put. call_id:" << call_id << " key:" << logger::Outside(key.string()) << " value_size:"
      << value.length();
  auto holder = NewHolder<etcdserverpb::PutResponse, PutResult>();
  future = holder->promise.GetFuture();
  // The request and the ignore-value flag both come from this one op, so the read-back judges the
  // put by the same options that were sent.
  const Op op = WithOptions(Op::OpPut(key, value), options);
  // The handler must be in place before Send, since the reply can be handled on another thread at
  // once. It copies key, value and options because the caller's references may be gone by then,
  // and holds `self` so that the shared state outlives the call.
  call->on_ok = [self = shared_from_this(), holder, key, value, options, call_id, attempt,
                 ignore_value = op.IsIgnoreValue()]() {
    PutResult result = util::FromEtcd(holder->status, holder->response);
    if (result.error.Ok()) {
      TESK_LOG(coordinator_logger, debug)
          << "Put ok. call_id:" << call_id << " revision:" << result.revision;
      // The promise stays open here: etcd's success is only half of the answer, and CheckPutData
      // fulfils it after the read-back.
      self->CheckPutData(key, value, ignore_value, result, holder);
      return;
    }
    // Captures by reference, so it may run only while this handler does. `again` below runs later
    // and therefore copies everything it needs.
    auto line = [&] {
      return "Put retry. call_id:" + std::to_string(call_id) +
             " revision:" + std::to_string(result.revision) +
             " errcode:" + std::to_string(result.error.Code()) +
             " errmsg:" + logger::OutsideString(result.error.Message());
    };
    auto again = [self, key, value, options, attempt] {
      // A retry is a complete new Put with its own call id, deadline and handler; only the attempt
      // number carries over. A failure of attempt 1 issues attempt 2, and the retry rule compares
      // that number with its limit.
      return self->Put(key, value, options, attempt + 1);
    };
    if (self->Retry(result.error, attempt, line, holder, result, again)) return;
    holder->promise.SetResult(result);
    TESK_LOG(coordinator_logger, warning)
        << "Put fail. call_id:" << call_id << " revision:" << result.revision
        << " errcode:" << result.error.Code() << " errmsg:"
        << logger::Outside(result.error.Message());
  };
  TESK_LOG(coordinator_logger, debug) << "Put before send. call_id:" << call_id
                                      << " key:" << logger::Outside(key.string())
                                      << " value_size:" << value.length();
  Send(call_id, *call, *holder, &etcdserverpb::KV::Stub::AsyncPut, util::ToPutRequest(op));
  TESK_LOG(coordinator_logger, debug) << "Put after send. call_id:" << call_id
                                      << " key:" << logger::Outside(key.string())
                                      << " value_size:" << value.length();
  return future;
}

void EtcdKV::Calls::CheckPutData(const Bytes& key, const Bytes& value, bool ignore_value,
                                 const PutResult& result, const PutHolder& holder) {
  // The read-back's continuation is this object's own: a caller that waits
  // for the put may run it (no hand-over), and it fulfils the put's promise.
  auto check = [key, value, ignore_value, result, holder](future::Future<RangeResult> read) {
    // The continuation runs once the read has its result, so this does not block. The read's error
    // is not examined: a read-back that ended in an error and brought no record fails the check
    // like a missing key.
    const RangeResult got = read.Get();
    if (ReadBackMatches(got, value, ignore_value)) {
      TESK_LOG(coordinator_logger, debug)
          << "Put data check success, key:" << logger::Outside(key.string()) << " value_size:"
          << value.length();
      holder->promise.SetResult(result);
      return;
    }
    TESK_LOG(coordinator_logger, warning)
        << "Put data check failure, get count:" << got.count << ",get key:"
        << logger::Outside(key.string())
        << ",get val:"
        << logger::Outside((got.count == 1 && !got.kvs.empty() ? got.kvs[0].value.string() : ""))
        << ",put val:" << logger::Outside(value.string());
    // A fresh result, so the revision etcd reported is not passed on. By now the put's own retry
    // decision is past: a failed check is not retried, although etcd did accept the write.
    PutResult failed;
    failed.error = Error(-1, "Put data check failure.");
    holder->promise.SetResult(failed);
  };
  // Reads with no options and from attempt 1: the put's options do not apply to a read, and the
  // read-back has its own full set of retries, independent of how many the put used.
  future::internal::ThenInLibrary<RangeResult>(Get(key, {}, 1), std::move(check));
}

// One attempt of a read. It follows the same steps as Put but needs no check afterwards, so
// success and final failure leave the handler through the same SetResult.
future::Future<RangeResult> EtcdKV::Calls::Get(const Bytes& key,
                                               const std::vector<OpOption>& options, int attempt) {
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&call_id);
  future::Future<RangeResult> future;
  if (!AddTokenToContext<RangeResult>(auth_token, &call->context, &future)) {
    window->RemoveCall(call_id, nullptr);
    return future;
  }
  TESK_LOG(coordinator_logger, debug) << "Get. call_id:" << call_id << ",key:"
                                      << logger::Outside(key.string());
  auto holder = NewHolder<etcdserverpb::RangeResponse, RangeResult>();
  future = holder->promise.GetFuture();
  call->on_ok = [self = shared_from_this(), holder, key, options, call_id, attempt]() {
    RangeResult result = util::FromEtcd(holder->status, holder->response);
    auto line = [&] {
      return "Get retry. call_id:" + std::to_string(call_id) +
             " key=" + logger::OutsideString(key.string()) +
             " op size=" + std::to_string(options.size());
    };
    auto again = [self, key, options, attempt] { return self->Get(key, options, attempt + 1); };
    // Asked for every reply, successful ones included; only a true answer means that another
    // attempt now owns the promise.
    if (self->Retry(result.error, attempt, line, holder, result, again)) return;
    TESK_LOG(coordinator_logger, debug) << "Get value. call_id:" << call_id
                                        << " ret:" << result.error.Code()
                                        << " msg:" << logger::Outside(result.error.Message());
    holder->promise.SetResult(std::move(result));
  };
  TESK_LOG(coordinator_logger, debug)
      << "Get before send. call_id:" << call_id << " key:" << logger::Outside(key.string());
  Send(call_id, *call, *holder, &etcdserverpb::KV::Stub::AsyncRange,
       util::ToRangeRequest(WithOptions(Op::OpGet(key), options)));
  TESK_LOG(coordinator_logger, debug)
      << "Get after send. call_id:" << call_id << " key:" << logger::Outside(key.string());
  return future;
}

// One attempt of a delete, on the same path as Get. The caller receives the final attempt's
// result, which describes that attempt alone and not the ones before it.
future::Future<DeleteRangeResult> EtcdKV::Calls::Delete(const Bytes& key,
                                                        const std::vector<OpOption>& options,
                                                        int attempt) {
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&call_id);
  future::Future<DeleteRangeResult> future;
  if (!AddTokenToContext<DeleteRangeResult>(auth_token, &call->context, &future)) {
    window->RemoveCall(call_id, nullptr);
    return future;
  }
  TESK_LOG(coordinator_logger, debug) << "call_id:" << call_id;
  auto holder = NewHolder<etcdserverpb::DeleteRangeResponse, DeleteRangeResult>();
  future = holder->promise.GetFuture();
  call->on_ok = [self = shared_from_this(), holder, key, options, attempt]() {
    DeleteRangeResult result = util::FromEtcd(holder->status, holder->response);
    auto line = [] { return std::string("Delete retry."); };
    auto again = [self, key, options, attempt] { return self->Delete(key, options, attempt + 1); };
    if (self->Retry(result.error, attempt, line, holder, result, again)) return;
    holder->promise.SetResult(std::move(result));
  };
  Send(call_id, *call, *holder, &etcdserverpb::KV::Stub::AsyncDeleteRange,
       util::ToDeleteRangeRequest(WithOptions(Op::OpDelete(key), options)));
  return future;
}

// One attempt of a transaction. Unlike the other operations it creates the holder first, because
// each early refusal is delivered through its promise as a wrapped TxnError. The op is checked and
// converted before a call is registered, so an invalid one leaves nothing to remove from the
// window.
future::Future<OpResult> EtcdKV::Calls::Do(const Op& op, int attempt) {
  auto holder = NewHolder<etcdserverpb::TxnResponse, OpResult>();
  future::Future<OpResult> future = holder->promise.GetFuture();
  if (!op.IsTxn()) {
    holder->promise.SetResult(TxnError(Error(-1, "Do runs transactions only.")));
    return future;
  }
  Error invalid;
  // The conversion reports a problem through `invalid`, and the request must not be used when that
  // is set.
  etcdserverpb::TxnRequest request = util::ToTxnRequest(op, &invalid);
  if (invalid) {
    holder->promise.SetResult(TxnError(std::move(invalid)));
    return future;
  }
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&call_id);
  // This variant of the token step returns the error itself instead of a ready future, which lets
  // it be wrapped in a TxnResult before it reaches the caller.
  Error token_error = AddTokenToContextRetry<3>(auth_token, &call->context);
  if (token_error) {
    window->RemoveCall(call_id, nullptr);
    holder->promise.SetResult(TxnError(std::move(token_error)));
    return future;
  }
  TESK_LOG(coordinator_logger, debug) << "call_id:" << call_id;
  call->on_ok = [self = shared_from_this(), holder, op, attempt]() {
    // Wrapped before the retry decision, because the retry rule passes on a value of the future's
    // own type, OpResult, while it judges the TxnError or success found inside.
    OpResult last(new TxnResult(util::FromEtcd(holder->status, holder->response)));
    auto line = [] { return std::string("Do(op) retry."); };
    auto again = [self, op, attempt] { return self->Do(op, attempt + 1); };
    if (self->Retry(last.GetTxnResult().error, attempt, line, holder, last, again)) return;
    holder->promise.SetResult(std::move(last));
  };
  Send(call_id, *call, *holder, &etcdserverpb::KV::Stub::AsyncTxn, request);
  return future;
}

template <typename Request, typename Resp, typename Result>
void EtcdKV::Calls::Send(uint64_t call_id, AsyncCall& call, AsyncResponse<Resp, Result>& holder,
                         Method<Request, Resp> method, const Request& request) {
  // Set for each attempt, since retries come through here too: every attempt gets a full deadline
  // of its own and not what an earlier one left over.
  call.context.set_deadline(CallDeadline());
  // When the start is refused no event will follow and the handler will not run, so the promise
  // has to be fulfilled here or the caller would wait for ever.
  if (!window->StartUnary(call_id, &call, &holder, method, request)) {
    holder.promise.SetResult(ClosedResult<Result>());
  }
}

EtcdKV::EtcdKV(std::unique_ptr<etcdserverpb::KV::Stub> stub, std::shared_ptr<AuthToken> auth_token)
    : calls(std::make_shared<Calls>(std::move(stub), std::move(auth_token))) {
  TESK_LOG(coordinator_logger, info) << "this:" << static_cast<const void*>(this);
  // The thread captures its own shared pointer to the state, not `this`, so the polling loop does
  // not depend on the EtcdKV object's members.
  completion_thread = std::thread([calls = calls] {
    SetCurrentThreadName("etcd-kv-cq");
    calls->window->AsyncCompletionRPC();
  });
}

EtcdKV::~EtcdKV() {
  // Every call carries its deadline: waiting for them ends, and tells each
  // caller what etcd did (a cancelled put may still have been applied).
  calls->window->Drain();
  // Must come after the drain: the thread is still needed to deliver the outstanding replies, and
  // its loop has an end only once the window is shutting down.
  completion_thread.join();
}

future::Future<PutResult> EtcdKV::Put(const Bytes& key, const Bytes& value,
                                      std::initializer_list<OpOption> options) {
  return Put(key, value, ToVector(options));
}

future::Future<PutResult> EtcdKV::Put(const Bytes& key, const Bytes& value,
                                      const std::vector<OpOption>& options) {
  return calls->Put(key, value, options, 1);
}

future::Future<RangeResult> EtcdKV::Get(const Bytes& key,
                                        std::initializer_list<OpOption> options) {
  return Get(key, ToVector(options));
}

future::Future<RangeResult> EtcdKV::Get(const Bytes& key, const std::vector<OpOption>& options) {
  return calls->Get(key, options, 1);
}

future::Future<DeleteRangeResult> EtcdKV::Delete(const Bytes& key,
                                                 std::initializer_list<OpOption> options) {
  return Delete(key, ToVector(options));
}

future::Future<DeleteRangeResult> EtcdKV::Delete(const Bytes& key,
                                                 const std::vector<OpOption>& options) {
  return calls->Delete(key, options, 1);
}

future::Future<OpResult> EtcdKV::Do(const Op& op) { return calls->Do(op, 1); }

future::Future<RangeResult> EtcdKV::GetKeyRevisions(const Bytes& key, int limit,
                                                    std::initializer_list<OpOption> options) {
  return GetKeyRevisions(key, limit, ToVector(options));
}

// Steps back through the key's history by its modification revisions. For a key changed at
// revisions 5, 9 and 12 the reads go out at 0 (the newest), 11, 8 and 4. They find 12, 9 and 5,
// then nothing, which ends the walk with 3 records; with a limit of 2 it stops after 9. A limit of
// 0 or less reads nothing and gives an empty result.
future::Future<RangeResult> EtcdKV::GetKeyRevisions(const Bytes& key, int limit,
                                                    const std::vector<OpOption>& options) {
  TESK_LOG(coordinator_logger, info)
      << "GetKeyRevisions. " << " key:" << logger::Outside(key.string()) << " limit:" << limit;
  RangeResult walk;
  int64_t revision = 0;
  for (int reads = 0; reads < limit;) {
    RangeResult read = Get(key, std::vector<OpOption>{OpOption::WithRev(revision)}).Get();
    // OUT_OF_RANGE is let through because compacted history is a normal end of the walk: such a
    // read brings no record, so the check below stops the loop and the records found so far are
    // returned without an error.
    if (read.error && read.error.Code() != grpc::StatusCode::OUT_OF_RANGE) {
      return ReadyFuture(std::move(read));
    }
    // Also ends the walk at a deletion: at a revision where the key did not exist the count is 0,
    // so records from before the key was deleted and created again are not reached.
    if (read.count != 1 || read.kvs.empty()) break;
    walk.count += 1;
    walk.kvs.push_back(read.kvs[0]);
    // Error and revision are taken from the latest read that added a record; the read that ends
    // the walk leaves them unchanged.
    walk.error = read.error;
    walk.revision = read.revision;
    ++reads;
    const int64_t mod_revision = walk.kvs.back().mod_revision;
    // A revision below 0 is none (a broken answer): nothing older to read.
    if (mod_revision < 0) break;
    revision = mod_revision == 0 ? 0 : mod_revision - 1;
  }
  TESK_LOG(coordinator_logger, debug) << "GetKeyRevisions finish. " << " key:"
                                      << logger::Outside(key.string())
                                      << " limit:" << limit << " count:" << walk.count;
  return ReadyFuture(std::move(walk));
}

future::Future<CompactResult> EtcdKV::Compact(int revision,
                                              std::initializer_list<CompactOption> options) {
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = calls->window->CreateCall(&call_id);
  future::Future<CompactResult> future;
  const bool token_ok = AddTokenToContext<CompactResult>(calls->auth_token, &call->context, &future);
  // The call exists only to lend its context to the token step, so it is removed on both paths
  // before the outcome is looked at. A token error is reported in preference to the "Do not
  // implement" answer.
  calls->window->RemoveCall(call_id, &call);
  if (!token_ok) return future;
  TESK_LOG(coordinator_logger, debug) << "call_id:" << call_id;
  return ReadyError<CompactResult>(Error(1, "Do not implement"));
}

std::unique_ptr<Txn> EtcdKV::BeginTxn() {
  // The transaction's commits run on this same window, which is why the destructor's drain covers
  // them too.
  return std::make_unique<EtcdTxn>(calls->window, calls->auth_token);
}

}  // namespace plimb::tesk::common::coordinator::etcd
