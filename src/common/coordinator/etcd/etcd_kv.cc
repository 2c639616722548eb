#include "common/coordinator/etcd/etcd_kv.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_retry.h"
#include "common/coordinator/etcd/etcd_txn.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/future/promise.h"
#include "common/coordinator/ready_future.h"
#include "common/executor/thread_name.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

std::vector<OpOption> ToVector(std::initializer_list<OpOption> options) {
  return std::vector<OpOption>(options.begin(), options.end());
}

Op WithOptions(Op op, const std::vector<OpOption>& options) {
  for (const OpOption& option : options) option(op);
  return op;
}

// Whether the read-back of a put shows what the put wrote: exactly one key,
// holding the value written (a put that ignores its value wrote none).
// `first_value` is the first record's value, null when the read returned none.
bool ReadBackMatches(int32_t count, const std::string* first_value, const Bytes& value,
                     bool ignore_value) {
  if (count != 1 || first_value == nullptr) return false;
  return ignore_value || std::string_view(*first_value) ==
                             std::string_view(reinterpret_cast<const char*>(value.data()),
                                              static_cast<size_t>(value.length()));
}

// A transaction's result that only reports `error`, as Do delivers it.
OpResult TxnError(Error error) {
  auto* result = new TxnResult;
  result->error = std::move(error);
  return OpResult(result);
}

// What a call refused during shut-down delivers.
template <typename Result>
Result ClosedResult() {
  Result result;
  result.error = ClosingError();
  return result;
}
template <>
OpResult ClosedResult<OpResult>() {
  return TxnError(ClosingError());
}

CompletionLoop KvLoop() {
  CompletionLoop loop;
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

  const std::shared_ptr<KvWindow> window;
  const std::shared_ptr<AuthToken> auth_token;

 private:
  template <typename Self, typename Resp, typename Result>
  struct Call;
  struct PutCall;
  struct GetCall;
  struct DeleteCall;

  // Completion handlers, on the thread that polls the window.
  void OnPutDone(PutCall& put);
  void OnGetDone(GetCall& get);
  void OnDeleteDone(DeleteCall& del);
  // The read-back of a put that succeeded, and its completion.
  void ReadBack(PutCall& put);
  void OnReadBackDone(PutCall& put);
  // Ends a put after its read-back found `count` keys, the first holding
  // `first_value` (null when the read returned no record).
  void CheckPutData(PutCall& put, int32_t count, const std::string* first_value);

  // Registers `call` under its call id and attaches the token. On failure
  // the id is dropped and the token's error returned: nothing is to be sent.
  template <typename Record>
  Error Prepare(const std::shared_ptr<Record>& call);

  // Sets the deadline and starts the call; when the window refuses it
  // (shutting down), the caller's future gets ClosingError instead.
  template <typename Request, typename Resp>
  using Method = std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (
      etcdserverpb::KV::Stub::*)(grpc::ClientContext*, const Request&, grpc::CompletionQueue*);
  template <typename Request, typename Resp, typename Result>
  void Send(uint64_t call_id, AsyncCall& call, AsyncResponse<Resp, Result>& holder,
            Method<Request, Resp> method, const Request& request);

  // The retry rule (etcd_retry.h) for `call`, whose attempt ended with
  // `error`: true when `again(call)` (the next attempt's future) will deliver
  // the caller's result.
  template <typename Record, typename Result, typename Line, typename Issue>
  bool Retry(Record& call, const Error& error, Line line, const Result& last, Issue again) {
    if (!util::IsWorthRetry(error)) return false;
    std::shared_ptr<Record> holder = call.shared_from_this();
    return RetryLater(*window, *auth_token, error, call.attempt, line, holder, last,
                      [holder, again] { return again(*holder); });
  }
};

namespace {

// The request of a call about to start on this thread, cleared. gRPC
// serialises a unary request while it starts the call, so one message per
// thread serves every start, and its strings keep their capacity.
template <typename Request>
Request& ScratchRequest() {
  thread_local Request request;
  request.Clear();
  return request;
}

}  // namespace

// One call of an EtcdKV in one allocation: the record the window registers
// (context and callbacks), the response holder with the caller's promise, and
// what the handler and a retry need. Made by the thread that issues the call
// (a caller's, or the polling thread for a retry); after the start only the
// thread that polls the window touches it, in the handler. The window holds it
// while the call is outstanding; the handler's continuations (a retry, a
// put's read-back) hold it after that. The handler captures only a plain
// pointer to it: the window's hold keeps it alive while the handler runs.
template <typename Self, typename Resp, typename Result>
struct EtcdKV::Calls::Call : AsyncCall, AsyncResponse<Resp, Result>, std::enable_shared_from_this<Self> {
  Call(std::shared_ptr<Calls> owner_calls, const Bytes& call_key,
       const std::vector<OpOption>& call_options, int call_attempt)
      : owner(std::move(owner_calls)), key(call_key), options(call_options),
        attempt(call_attempt) {
    this->promise.SetWaitDriver(owner->window);
  }

  const std::shared_ptr<Calls> owner;
  const Bytes key;
  const std::vector<OpOption> options;
  const int attempt;
  uint64_t call_id = 0;
};

struct EtcdKV::Calls::PutCall
    : Call<PutCall, etcdserverpb::PutResponse, PutResult> {
  PutCall(std::shared_ptr<Calls> owner_calls, const Bytes& call_key, const Bytes& call_value,
          const std::vector<OpOption>& call_options, int call_attempt, bool call_ignore_value)
      : Call(std::move(owner_calls), call_key, call_options, call_attempt),
        value(call_value), ignore_value(call_ignore_value) {}

  const Bytes value;
  const bool ignore_value;  // WithIgnoreValue: the put wrote no value
  // The put's own result, delivered once the read-back matched.
  PutResult result;
  // The read-back, a call of its own (id, context, response) in the put's
  // record: registered through an aliasing pointer to it.
  AsyncCall read;
  uint64_t read_id = 0;
  grpc::Status read_status;
  etcdserverpb::RangeResponse read_response;
};

struct EtcdKV::Calls::GetCall : Call<GetCall, etcdserverpb::RangeResponse, RangeResult> {
  using Call::Call;
};

struct EtcdKV::Calls::DeleteCall
    : Call<DeleteCall, etcdserverpb::DeleteRangeResponse, DeleteRangeResult> {
  using Call::Call;
};

template <typename Record>
Error EtcdKV::Calls::Prepare(const std::shared_ptr<Record>& call) {
  window->RegisterCall(&call->call_id, call);
  Error error = AddTokenToContextRetry<3>(auth_token, &call->context);
  if (error) window->RemoveCall(call->call_id, nullptr);
  return error;
}

future::Future<PutResult> EtcdKV::Calls::Put(const Bytes& key, const Bytes& value,
                                             const std::vector<OpOption>& options, int attempt) {
  const Op op = WithOptions(Op::OpPut(key, value), options);
  auto put = std::make_shared<PutCall>(shared_from_this(), key, value, options, attempt,
                                       op.IsIgnoreValue());
  if (Error token_error = Prepare(put)) return ReadyError<PutResult>(std::move(token_error));
  const uint64_t call_id = put->call_id;
  TESK_LOG(coordinator_logger, debug)
      << "Put. call_id:" << call_id << " key:" << key.string() << " value_size:" << value.length();
  future::Future<PutResult> future = put->promise.GetFuture();
  put->on_ok = [put = put.get()] { put->owner->OnPutDone(*put); };
  TESK_LOG(coordinator_logger, debug) << "Put before send. call_id:" << call_id
                                      << " key:" << key.string() << " value_size:" << value.length();
  etcdserverpb::PutRequest& request = ScratchRequest<etcdserverpb::PutRequest>();
  util::OpToPutRequest(op, &request);
  Send(call_id, *put, *put, &etcdserverpb::KV::Stub::AsyncPut, request);
  TESK_LOG(coordinator_logger, debug) << "Put after send. call_id:" << call_id
                                      << " key:" << key.string() << " value_size:" << value.length();
  return future;
}

void EtcdKV::Calls::OnPutDone(PutCall& put) {
  PutResult result = util::FromEtcd(put.status, put.response);
  if (result.error.Ok()) {
    TESK_LOG(coordinator_logger, debug)
        << "Put ok. call_id:" << put.call_id << " revision:" << result.revision;
    put.result = std::move(result);
    ReadBack(put);
    return;
  }
  auto line = [&] {
    return "Put retry. call_id:" + std::to_string(put.call_id) +
           " revision:" + std::to_string(result.revision) +
           " errcode:" + std::to_string(result.error.Code()) +
           " errmsg:" + result.error.Message();
  };
  auto again = [](PutCall& failed) {
    return failed.owner->Put(failed.key, failed.value, failed.options, failed.attempt + 1);
  };
  if (Retry(put, result.error, line, result, again)) return;
  put.promise.SetResult(result);
  TESK_LOG(coordinator_logger, warning)
      << "Put fail. call_id:" << put.call_id << " revision:" << result.revision
      << " errcode:" << result.error.Code() << " errmsg:" << result.error.Message();
}

// The read-back is a Get of the key without options, as Get issues it (its
// own call id, token, deadline and log lines), made on the put's record: its
// answer is checked as it arrives, without a result record or a future of
// its own. Only a retry of it goes through Get and a future.
void EtcdKV::Calls::ReadBack(PutCall& put) {
  window->RegisterCall(&put.read_id, std::shared_ptr<AsyncCall>(put.shared_from_this(), &put.read));
  const uint64_t call_id = put.read_id;
  if (Error token_error = AddTokenToContextRetry<3>(auth_token, &put.read.context)) {
    window->RemoveCall(call_id, nullptr);
    CheckPutData(put, 0, nullptr);
    return;
  }
  TESK_LOG(coordinator_logger, debug) << "Get. call_id:" << call_id << ",key:" << put.key.string();
  put.read.on_ok = [put = &put] { put->owner->OnReadBackDone(*put); };
  TESK_LOG(coordinator_logger, debug)
      << "Get before send. call_id:" << call_id << " key:" << put.key.string();
  etcdserverpb::RangeRequest& request = ScratchRequest<etcdserverpb::RangeRequest>();
  util::OpToRangeRequest(Op::OpGet(put.key), &request);
  put.read.context.set_deadline(CallDeadline());
  const bool started = window->StartUnary(call_id, &put.read, &etcdserverpb::KV::Stub::AsyncRange,
                                          request, &put.read_response, &put.read_status);
  TESK_LOG(coordinator_logger, debug)
      << "Get after send. call_id:" << call_id << " key:" << put.key.string();
  // Refused (the object is shutting down): a read that found nothing.
  if (!started) CheckPutData(put, 0, nullptr);
}

void EtcdKV::Calls::OnReadBackDone(PutCall& put) {
  const Error error = util::FromGRPC(put.read_status);
  if (util::IsWorthRetry(error)) {
    auto line = [&] {
      return "Get retry. call_id:" + std::to_string(put.read_id) + " key=" + put.key.string() +
             " op size=0";
    };
    RangeResult last;
    last.error = error;
    auto read = std::make_shared<AsyncResponse<etcdserverpb::RangeResponse, RangeResult>>();
    auto again = [self = shared_from_this(), key = put.key] { return self->Get(key, {}, 2); };
    if (RetryLater(*window, *auth_token, error, 1, line, read, last, again)) {
      // The retried read's result (possibly at once, when the retry was given
      // up) reaches the check through `read`'s promise.
      read->promise.GetFuture().Then(
          [put = put.shared_from_this()](future::Future<RangeResult> got) {
            const RangeResult result = got.Get();
            const bool has_record = !result.kvs.empty();
            const std::string first = has_record ? result.kvs[0].value.string() : std::string();
            put->owner->CheckPutData(*put, result.count, has_record ? &first : nullptr);
          });
      return;
    }
  }
  TESK_LOG(coordinator_logger, debug) << "Get value. call_id:" << put.read_id
                                      << " ret:" << error.Code() << " msg:" << error.Message();
  if (error) {
    CheckPutData(put, 0, nullptr);
    return;
  }
  const etcdserverpb::RangeResponse& response = put.read_response;
  CheckPutData(put, static_cast<int32_t>(static_cast<uint32_t>(response.count())),
               response.kvs_size() > 0 ? &response.kvs(0).value() : nullptr);
}

void EtcdKV::Calls::CheckPutData(PutCall& put, int32_t count, const std::string* first_value) {
  if (ReadBackMatches(count, first_value, put.value, put.ignore_value)) {
    TESK_LOG(coordinator_logger, debug) << "Put data check success, key:" << put.key.string()
                                        << " value_size:" << put.value.length();
    put.promise.SetResult(std::move(put.result));
    return;
  }
  TESK_LOG(coordinator_logger, warning)
      << "Put data check failure, get count:" << count << ",get key:" << put.key.string()
      << ",get val:" << (count == 1 && first_value != nullptr ? *first_value : std::string())
      << ",put val:" << put.value.string();
  PutResult failed;
  failed.error = Error(-1, "Put data check failure.");
  put.promise.SetResult(failed);
}

future::Future<RangeResult> EtcdKV::Calls::Get(const Bytes& key,
                                               const std::vector<OpOption>& options, int attempt) {
  const Op op = WithOptions(Op::OpGet(key), options);
  auto get = std::make_shared<GetCall>(shared_from_this(), key, options, attempt);
  if (Error token_error = Prepare(get)) return ReadyError<RangeResult>(std::move(token_error));
  const uint64_t call_id = get->call_id;
  TESK_LOG(coordinator_logger, debug) << "Get. call_id:" << call_id << ",key:" << key.string();
  future::Future<RangeResult> future = get->promise.GetFuture();
  get->on_ok = [get = get.get()] { get->owner->OnGetDone(*get); };
  TESK_LOG(coordinator_logger, debug)
      << "Get before send. call_id:" << call_id << " key:" << key.string();
  etcdserverpb::RangeRequest& request = ScratchRequest<etcdserverpb::RangeRequest>();
  util::OpToRangeRequest(op, &request);
  Send(call_id, *get, *get, &etcdserverpb::KV::Stub::AsyncRange, request);
  TESK_LOG(coordinator_logger, debug)
      << "Get after send. call_id:" << call_id << " key:" << key.string();
  return future;
}

void EtcdKV::Calls::OnGetDone(GetCall& get) {
  RangeResult result = util::FromEtcd(get.status, get.response);
  auto line = [&] {
    return "Get retry. call_id:" + std::to_string(get.call_id) + " key=" + get.key.string() +
           " op size=" + std::to_string(get.options.size());
  };
  auto again = [](GetCall& failed) {
    return failed.owner->Get(failed.key, failed.options, failed.attempt + 1);
  };
  if (Retry(get, result.error, line, result, again)) return;
  TESK_LOG(coordinator_logger, debug) << "Get value. call_id:" << get.call_id
                                      << " ret:" << result.error.Code()
                                      << " msg:" << result.error.Message();
  get.promise.SetResult(std::move(result));
}

future::Future<DeleteRangeResult> EtcdKV::Calls::Delete(const Bytes& key,
                                                        const std::vector<OpOption>& options,
                                                        int attempt) {
  const Op op = WithOptions(Op::OpDelete(key), options);
  auto del = std::make_shared<DeleteCall>(shared_from_this(), key, options, attempt);
  if (Error token_error = Prepare(del)) {
    return ReadyError<DeleteRangeResult>(std::move(token_error));
  }
  TESK_LOG(coordinator_logger, debug) << "call_id:" << del->call_id;
  future::Future<DeleteRangeResult> future = del->promise.GetFuture();
  del->on_ok = [del = del.get()] { del->owner->OnDeleteDone(*del); };
  etcdserverpb::DeleteRangeRequest& request = ScratchRequest<etcdserverpb::DeleteRangeRequest>();
  util::OpToDeleteRangeRequest(op, &request);
  Send(del->call_id, *del, *del, &etcdserverpb::KV::Stub::AsyncDeleteRange, request);
  return future;
}

void EtcdKV::Calls::OnDeleteDone(DeleteCall& del) {
  DeleteRangeResult result = util::FromEtcd(del.status, del.response);
  auto line = [] { return std::string("Delete retry."); };
  auto again = [](DeleteCall& failed) {
    return failed.owner->Delete(failed.key, failed.options, failed.attempt + 1);
  };
  if (Retry(del, result.error, line, result, again)) return;
  del.promise.SetResult(std::move(result));
}

future::Future<OpResult> EtcdKV::Calls::Do(const Op& op, int attempt) {
  auto holder = NewHolder<etcdserverpb::TxnResponse, OpResult>();
  future::Future<OpResult> future = holder->promise.GetFuture();
  if (!op.IsTxn()) {
    holder->promise.SetResult(TxnError(Error(-1, "Do runs transactions only.")));
    return future;
  }
  Error invalid;
  etcdserverpb::TxnRequest request = util::ToTxnRequest(op, &invalid);
  if (invalid) {
    holder->promise.SetResult(TxnError(std::move(invalid)));
    return future;
  }
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&call_id);
  Error token_error = AddTokenToContextRetry<3>(auth_token, &call->context);
  if (token_error) {
    window->RemoveCall(call_id, nullptr);
    holder->promise.SetResult(TxnError(std::move(token_error)));
    return future;
  }
  TESK_LOG(coordinator_logger, debug) << "call_id:" << call_id;
  call->on_ok = [self = shared_from_this(), holder, op, attempt]() {
    OpResult last(new TxnResult(util::FromEtcd(holder->status, holder->response)));
    auto line = [] { return std::string("Do(op) retry."); };
    auto again = [self, op, attempt] { return self->Do(op, attempt + 1); };
    if (RetryLater(*self->window, *self->auth_token, last.GetTxnResult().error, attempt, line,
                   holder, last, again)) {
      return;
    }
    holder->promise.SetResult(std::move(last));
  };
  Send(call_id, *call, *holder, &etcdserverpb::KV::Stub::AsyncTxn, request);
  return future;
}

template <typename Request, typename Resp, typename Result>
void EtcdKV::Calls::Send(uint64_t call_id, AsyncCall& call, AsyncResponse<Resp, Result>& holder,
                         Method<Request, Resp> method, const Request& request) {
  call.context.set_deadline(CallDeadline());
  if (!window->StartUnary(call_id, &call, &holder, method, request)) {
    holder.promise.SetResult(ClosedResult<Result>());
  }
}

EtcdKV::EtcdKV(std::unique_ptr<etcdserverpb::KV::Stub> stub, std::shared_ptr<AuthToken> auth_token)
    : calls(std::make_shared<Calls>(std::move(stub), std::move(auth_token))) {
  TESK_LOG(coordinator_logger, info) << "this:" << static_cast<const void*>(this);
  completion_thread = std::thread([calls = calls] {
    SetCurrentThreadName("etcd-kv-cq");
    calls->window->AsyncCompletionRPC();
  });
}

EtcdKV::~EtcdKV() {
  // Every call carries its deadline: waiting for them ends, and tells each
  // caller what etcd did (a cancelled put may still have been applied).
  calls->window->Drain();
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

future::Future<RangeResult> EtcdKV::GetKeyRevisions(const Bytes& key, int limit,
                                                    const std::vector<OpOption>& options) {
  TESK_LOG(coordinator_logger, info)
      << "GetKeyRevisions. " << " key:" << key.string() << " limit:" << limit;
  if (calls->window->OnCompletionThread()) {
    TESK_LOG(coordinator_logger, error)
        << "GetKeyRevisions called on the completion thread; it would never finish. key:"
        << key.string();
    return ReadyError<RangeResult>(
        Error(-1, "GetKeyRevisions cannot wait on the etcd completion thread."));
  }
  RangeResult walk;
  int64_t revision = 0;
  for (int reads = 0; reads < limit;) {
    RangeResult read = Get(key, std::vector<OpOption>{OpOption::WithRev(revision)}).Get();
    if (read.error && read.error.Code() != grpc::StatusCode::OUT_OF_RANGE) {
      return ReadyFuture(std::move(read));
    }
    if (read.count != 1 || read.kvs.empty()) break;
    walk.count += 1;
    walk.kvs.push_back(read.kvs[0]);
    walk.error = read.error;
    walk.revision = read.revision;
    ++reads;
    const int64_t mod_revision = walk.kvs.back().mod_revision;
    revision = mod_revision == 0 ? 0 : mod_revision - 1;
  }
  TESK_LOG(coordinator_logger, debug) << "GetKeyRevisions finish. " << " key:" << key.string()
                                      << " limit:" << limit << " count:" << walk.count;
  return ReadyFuture(std::move(walk));
}

future::Future<CompactResult> EtcdKV::Compact(int revision,
                                              std::initializer_list<CompactOption> options) {
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = calls->window->CreateCall(&call_id);
  future::Future<CompactResult> future;
  const bool token_ok = AddTokenToContext<CompactResult>(calls->auth_token, &call->context, &future);
  calls->window->RemoveCall(call_id, &call);
  if (!token_ok) return future;
  TESK_LOG(coordinator_logger, debug) << "call_id:" << call_id;
  return ReadyError<CompactResult>(Error(1, "Do not implement"));
}

std::unique_ptr<Txn> EtcdKV::BeginTxn() {
  return std::make_unique<EtcdTxn>(calls->window, calls->auth_token);
}

}  // namespace plimb::tesk::common::coordinator::etcd
