#include "common/coordinator/tesk_client/tesk_kv.h"

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <google/protobuf/io/coded_stream.h>

#include "common/coordinator/ready_future.h"
#include "common/coordinator/tesk_client/tesk_service_stub.h"
#include "common/error_code.h"
#include "common/rpc/closure.h"
#include "common/rpc/rpc_errno.h"
#include "common/rpc/endpoint.h"
#include "common/stack_arena.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::teskclient {
namespace {

// The bytes of a slice, for records.
std::string_view Text(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<size_t>(bytes.length()));
}

// Copies the bytes of `bytes` into a request's field (in place: the field's
// setter from a pointer and a length would build a temporary string first).
void AssignBytes(std::string* field, const Bytes& bytes) {
  field->assign(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.length()));
}

// The slot of `key`. The router takes the key as a std::string; this
// thread's buffer spares a call the allocation of one.
int32_t SlotOf(const TeskServiceStub& stub, std::string_view key) {
  thread_local std::string text;
  text.assign(key);
  return stub.GetSlotByKey(text);
}
int32_t SlotOf(const TeskServiceStub& stub, const Bytes& key) { return SlotOf(stub, Text(key)); }

// The slot a request's size is reckoned with, before its key is known to
// fit: the router answers its first slot whatever the key (shard_router.h),
// so it is asked without one, and a key too large is never copied to ask.
int32_t SlotForSizing(const TeskServiceStub& stub) {
  static const std::string kNoKey;
  return stub.GetSlotByKey(kNoKey);
}

// What a bytes field (numbers 1 to 15) of `n` bytes adds to its message;
// proto3 leaves an empty one out.
uint64_t BytesFieldSize(uint64_t n) {
  return n == 0 ? 0 : 1 + google::protobuf::io::CodedOutputStream::VarintSize64(n) + n;
}
// What an entry of `n` bytes of a repeated message field (1 to 15) adds.
uint64_t EntrySize(uint64_t n) {
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(n) + n;
}

// Request sizes from lengths alone, so that a request too large for a frame
// is known before any key or value is copied into it. Each takes the
// request with every field set but its bytes (keys, values, range ends):
// their lengths are given.

// A put request whose record i holds lengths(i) = {key bytes, value bytes}.
template <typename Lengths>
uint64_t PutRequestSize(const teskrpcpb::KvBatchPutRequest& request, Lengths lengths) {
  uint64_t size = request.ByteSizeLong();
  for (int i = 0; i < request.records_size(); ++i) {
    const uint64_t bare = request.records(i).GetCachedSize();
    const auto [key, value] = lengths(i);
    size += EntrySize(bare + BytesFieldSize(key) + BytesFieldSize(value)) - EntrySize(bare);
  }
  return size;
}
// A range read or range delete request with a key and a range end of these
// lengths (both are bytes fields 1 and 2).
template <typename Request>
uint64_t RangeRequestSize(const Request& request, uint64_t key, uint64_t range_end) {
  return request.ByteSizeLong() + BytesFieldSize(key) + BytesFieldSize(range_end);
}
// A batch read request holding `keys` (a repeated field: empty ones count).
uint64_t BatchGetRequestSize(const teskrpcpb::KvBatchGetRequest& request,
                             const std::vector<Bytes>& keys) {
  uint64_t size = request.ByteSizeLong();
  for (const Bytes& key : keys) size += EntrySize(static_cast<uint64_t>(key.length()));
  return size;
}

// The error of a call whose request of `size` bytes cannot fit one frame:
// -13328 with the text a failed call's controller would give ("[E90]" for
// EMSGSIZE, then the transport's words); Ok when it may fit.
common::Error RequestSizeError(uint64_t size) {
  if (size <= rpc::kFrameLimitBytes) return common::Error();
  const std::string text =
      "[E" + std::to_string(EMSGSIZE) + "]" + rpc::FrameLimitText("request", size);
  return common::Error::WithMessage(error::KC_WRONG_DATA_LENGTH, text.c_str());
}

// The error of a put of one record with a key and a value of these lengths,
// addressed as `stub` would address it now.
common::Error PutSizeError(const TeskServiceStub& stub, uint64_t key, uint64_t value) {
  common::StackArena<1024> arena;
  teskrpcpb::KvBatchPutRequest& request = *arena.Create<teskrpcpb::KvBatchPutRequest>();
  request.add_records();
  request.set_view_version(static_cast<uint64_t>(stub.GetViewVersion()));
  request.set_shard_sn(SlotForSizing(stub));
  return RequestSizeError(PutRequestSize(request, [&](int) {
    return std::pair<uint64_t, uint64_t>(key, value);
  }));
}

// The fields of a range request that are no bytes, from a read or a
// delete Op.
void SetRangeGetScalars(const Op& op, teskrpcpb::KvRangeGetRequest& request) {
  request.set_limit(op.Limit());
  request.set_revision(op.Rev());
  request.set_serializable(op.IsSerializable());
  request.set_keys_only(op.IsKeysOnly());
  request.set_count_only(op.IsCountOnly());
  request.set_min_mod_revision(op.MinModRev());
  request.set_max_mod_revision(op.MaxModRev());
  request.set_min_create_revision(op.MinCreateRev());
  request.set_max_create_revision(op.MaxCreateRev());
}
void SetRangeDeleteScalars(const Op& op, teskrpcpb::KvRangeDeleteRequest& request) {
  request.set_prev_kv(op.IsPrevKV());
  request.set_check_watch_kv(op.IsCheckWatchKV());
}

// A ready answer to a call with invalid arguments: code 13000, no text.
template <typename Result>
future::Future<Result> InvalidArgument() {
  return ReadyError<Result>(Error(error::KV_RECEIVED_INVALID_PARAMETERS));
}

KeyValue ToKeyValue(const teskrpcpb::KeyValue& record) {
  KeyValue kv;
  AssignSliceBytes(kv.key, record.key().data(), static_cast<int32_t>(record.key().size()));
  AssignSliceBytes(kv.value, record.value().data(), static_cast<int32_t>(record.value().size()));
  kv.create_revision = record.create_revision();
  kv.mod_revision = record.mod_revision();
  kv.version = record.version();
  kv.lease = record.lease();
  return kv;
}

// The first two completion rules: the call's error, else an error in the
// response's header (or, when `records_required`, a response without
// records). Records it, hands the code to HandleIOError and returns the
// result's error; a clear error means the response is to be read.
template <typename Response>
Error CallOrHeaderError(TeskServiceStub& stub, const common::Error& error,
                        const Response* response, bool records_required) {
  if (error.Code() != 0) {
    TESK_LOG(indexclient_logger, error)
        << "rpc failed: code = " << error.Code() << " message=" << logger::Outside(error.Message());
    stub.HandleIOError(error.Code());
    return Error(error.Code(), error.Message());
  }
  const teskrpcpb::Error& header_error = response->header().err();
  if (header_error.code() != 0 || records_required) {
    TESK_LOG(indexclient_logger, error)
        << "response error=" << header_error.code() << " message="
        << logger::Outside(header_error.msg());
    stub.HandleIOError(header_error.code());
    return Error(header_error.code(), header_error.msg().c_str());
  }
  return Error();
}

// The stub of the operation of `ctx`.
template <typename Result>
TeskServiceStub& StubOf(void* ctx) {
  return *static_cast<KvOpContext<Result>*>(ctx)->stub;
}

// Fulfils `promise` with `result`. The completions run where the call
// ended (often an I/O thread of the transport), so a continuation the
// caller attached with Then is handed to a transport worker instead.
template <typename Result>
void Fulfil(future::Promise<Result>& promise, Result&& result) {
  promise.SetResultElsewhere(std::move(result), &rpc::RunInWorker);
}

// Counts one response of the operation of `ctx`. Once every expected
// response is in, releases the operation's hold on the stub, then fulfils
// the promise with `result` and deletes the context, so that nothing of the
// operation that logs or reaches the stub runs after the caller wakes. Past
// the deadline with responses still expected, fulfils the promise and keeps
// the context for them.
template <typename Result>
void CountResponse(void* ctx, Result result) {
  auto* context = static_cast<KvOpContext<Result>*>(ctx);
  const int32_t received = context->received_count.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (received >= context->expected_count) {
    std::shared_ptr<TeskServiceStub> stub = std::move(context->stub);
    if (stub.use_count() == 1) {
      // The last hold on the stub (its client is gone): its destructor joins
      // the stub's timer thread, whose refresh may wait for an answer that
      // this (I/O) thread is to read. A worker ends the operation instead.
      rpc::RunInWorker(
          [stub = std::move(stub), context, result = std::move(result)]() mutable {
            stub.reset();
            Fulfil(context->promise, std::move(result));
            delete context;
          });
      return;
    }
    stub.reset();
    Fulfil(context->promise, std::move(result));
    delete context;
    return;
  }
  if (static_cast<int64_t>(common::PerfClock::FioNow() / 1000000) > context->deadline_ms) {
    Fulfil(context->promise, std::move(result));
  }
}

// One call's controller, response and closure in a single allocation. The
// response lives on an arena inside it, so that a small answer is parsed
// without further allocations. Run (once, where the call ended) runs the
// handler and deletes the call: the response goes first, then the
// controller.
template <typename Response, typename... Extra>
class KvCall final : public google::protobuf::Closure {
 public:
  using Handler = void (*)(rpc::Controller*, Response*, KvCompletion<Response>, void*, Extra...);

  KvCall(Handler handler, KvCompletion<Response> done, void* ctx, Extra... extra)
      : handler_(handler), done_(std::move(done)), ctx_(ctx), extra_(extra...) {
    // Never blocks and runs no caller code (a Then continuation goes to a
    // worker, see Fulfil): it may run on the transport's I/O thread.
    cntl_.set_done_runs_inline(true);
  }

  rpc::Controller* cntl() { return &cntl_; }
  Response* response() { return response_; }

  void Run() override {
    std::apply(
        [this](Extra... extra) { handler_(&cntl_, response_, std::move(done_), ctx_, extra...); },
        extra_);
    delete this;
  }

 private:
  const Handler handler_;
  KvCompletion<Response> done_;
  void* const ctx_;
  const std::tuple<Extra...> extra_;
  rpc::Controller cntl_;
  common::StackArena<1024> arena_;  // after cntl_: destroyed, with the response, before it
  Response* const response_ = arena_.template Create<Response>();
};

// Starts `method` for `request` on `channel`: the handler runs `done` with
// `ctx` (and `extra`) when the call has ended.
template <typename Request, typename Response, typename... Extra>
common::Error StartCall(rpc::Channel& channel,
                        void (teskrpcpb::KvService_Stub::*method)(
                            google::protobuf::RpcController*, const Request*, Response*,
                            google::protobuf::Closure*),
                        const Request& request,
                        void (*handler)(rpc::Controller*, Response*, KvCompletion<Response>,
                                        void*, Extra...),
                        KvCompletion<Response> done, void* ctx, Extra... extra) {
  teskrpcpb::KvService_Stub service(&channel);
  auto* call = new KvCall<Response, Extra...>(handler, std::move(done), ctx, extra...);
  (service.*method)(call->cntl(), &request, call->response(), call);
  return common::Error();
}

// The outcome of a call that found no io channel for its slot: runs `done`
// at once with -13602 and no response.
template <typename Response>
common::Error NoChannel(const KvCompletion<Response>& done, void* ctx) {
  common::Error error(error::IS_SHARD_NOT_FOUND);
  done(error, nullptr, ctx);
  return error;
}

// Runs `done` for a call that failed with transport code `code` and
// `text`, or (code EMSGSIZE) for one refused before it was sent because its
// request cannot fit one frame.
template <typename Response>
void RunFailed(const KvCompletion<Response>& done, Response* response, void* ctx, int code,
               const std::string& text) {
  TESK_LOG(indexclient_logger, error) << "brpc failed: " << logger::Outside(text);
  if (code == EMSGSIZE) {
    // A request or an answer too large for one frame: no network failure
    // (no routing refresh follows), and the transport's text says so.
    done(common::Error::WithMessage(error::KC_WRONG_DATA_LENGTH, text.c_str()), response, ctx);
    return;
  }
  done(common::Error(error::CC_CONNECT_FAIL), response, ctx);
}

// The outcome of a call whose request cannot fit one frame (`error`, from
// RequestSizeError): a new operation of `stub` whose completion `done` runs
// at once, as for a call the transport refused, so its records and its
// result are those of a refused call. Returns its future, fulfilled.
template <typename Result, typename Response>
future::Future<Result> RefuseTooLarge(const std::shared_ptr<TeskServiceStub>& stub,
                                      const KvCompletion<Response>& done,
                                      const common::Error& error) {
  auto* ctx = new KvOpContext<Result>(stub);
  future::Future<Result> future = ctx->promise.GetFuture();
  RunFailed<Response>(done, nullptr, ctx, EMSGSIZE, error.Message());
  return future;
}

// Converts a transport error into the coordinator's.
Error ToCoordinatorError(const common::Error& error) {
  return error.Code() == 0 ? Error() : Error(error.Code(), error.Message());
}

// The handlers' shared body.
template <typename Response>
void HandleResponse(rpc::Controller* cntl, Response* response, KvCompletion<Response>& done,
                    void* ctx) {
  if (cntl->Failed()) {
    RunFailed(done, response, ctx, cntl->ErrorCode(), cntl->ErrorText());
  } else {
    done(common::Error(), response, ctx);
  }
}

}  // namespace

void HandleBatchPutResponse(rpc::Controller* cntl, teskrpcpb::KvBatchPutResponse* response,
                            KvCompletion<teskrpcpb::KvBatchPutResponse> done, void* ctx) {
  HandleResponse(cntl, response, done, ctx);
}

void HandleRangeGetResponse(rpc::Controller* cntl, teskrpcpb::KvRangeGetResponse* response,
                            KvCompletion<teskrpcpb::KvRangeGetResponse> done, void* ctx,
                            int32_t slot) {
  // Here, not where the call starts: the controller is ours until the end.
  TESK_LOG(indexclient_logger, debug)
      << "KV range get: shard_sn=" << slot << " remote=" << rpc::endpoint2str(cntl->remote_side())
      << " local=" << rpc::endpoint2str(cntl->local_side());
  HandleResponse(cntl, response, done, ctx);
}

void HandleBatchGetResponse(rpc::Controller* cntl, teskrpcpb::KvBatchGetResponse* response,
                            KvCompletion<teskrpcpb::KvBatchGetResponse> done, void* ctx) {
  HandleResponse(cntl, response, done, ctx);
}

void HandleRangeDeleteResponse(rpc::Controller* cntl, teskrpcpb::KvRangeDeleteResponse* response,
                               KvCompletion<teskrpcpb::KvRangeDeleteResponse> done, void* ctx) {
  HandleResponse(cntl, response, done, ctx);
}

size_t PrefixEndLength(std::string_view key) {
  const size_t last = key.find_last_not_of('\xFF');
  return last == std::string_view::npos ? 1 : last + 1;
}

void AssignSliceBytes(Bytes& slice, const void* data, int32_t length) {
  slice = Bytes(data, length);
}

void OpToRangeGetRequest(const Op& op, teskrpcpb::KvRangeGetRequest& request) {
  if (!op.IsGet()) return;
  AssignBytes(request.mutable_key(), op.Key());
  AssignBytes(request.mutable_range_end(), op.Range());
  SetRangeGetScalars(op, request);
}

void OpToRangeDeleteRequest(const Op& op, teskrpcpb::KvRangeDeleteRequest& request) {
  AssignBytes(request.mutable_key_start(), op.Key());
  AssignBytes(request.mutable_key_end(), op.Range());
  SetRangeDeleteScalars(op, request);
}

TeskKV::TeskKV(std::shared_ptr<TeskServiceStub> stub) : stub_(std::move(stub)) {}

TeskKV::~TeskKV() = default;

// --- Operations --------------------------------------------------------------

future::Future<PutResult> TeskKV::Put(const Bytes& key, const Bytes& value,
                                      std::initializer_list<OpOption>) {
  if (key.empty()) {
    TESK_LOG(indexclient_logger, error) << "Put key invalid, length=0";
    return InvalidArgument<PutResult>();
  }
  TESK_LOG(indexclient_logger, debug) << "KV PUT: key=" << logger::Outside(Text(key));
  // Sized from the lengths: a key or value too large is never copied.
  const common::Error too_large = PutSizeError(*stub_, key.length(), value.length());
  if (too_large.Code() != 0) {
    return RefuseTooLarge<PutResult, teskrpcpb::KvBatchPutResponse>(stub_, &TeskKV::OnPutDone,
                                                                    too_large);
  }
  const int32_t slot = SlotOf(*stub_, key);
  auto* ctx = new KvOpContext<PutResult>(stub_);
  // Taken now: once the call started, its completion may delete `ctx`.
  future::Future<PutResult> future = ctx->promise.GetFuture();
  common::StackArena<1024> arena;  // the request costs no allocation when small
  teskrpcpb::KvBatchPutRequest& request = *arena.Create<teskrpcpb::KvBatchPutRequest>();
  teskrpcpb::KeyValue* record = request.add_records();
  request.set_view_version(static_cast<uint64_t>(stub_->GetViewVersion()));
  request.set_shard_sn(slot);
  AssignBytes(record->mutable_key(), key);
  AssignBytes(record->mutable_value(), value);
  batch_put_impl_rpc(std::move(request), slot, &TeskKV::OnPutDone, ctx);
  return future;
}

Error TeskKV::CheckPutSize(size_t key_length, size_t value_length) const {
  return ToCoordinatorError(PutSizeError(*stub_, key_length, value_length));
}

Error TeskKV::CheckKeySize(size_t key_length, size_t range_end_length) const {
  // What Get or Delete of the key sends beside its bytes: the slot and the
  // view version (every field of either request takes a one-byte tag, so
  // the read's size is the delete's too).
  common::StackArena<1024> arena;
  teskrpcpb::KvRangeGetRequest& request = *arena.Create<teskrpcpb::KvRangeGetRequest>();
  request.set_shard_sn(SlotForSizing(*stub_));
  request.set_view_version(static_cast<uint64_t>(stub_->GetViewVersion()));
  return ToCoordinatorError(RequestSizeError(
      RangeRequestSize(request, key_length, range_end_length)));
}

future::Future<BatchPutResult> TeskKV::BatchPut(const std::vector<KeyValue>& kvs,
                                                std::initializer_list<OpOption> options) {
  if (kvs.empty()) {
    TESK_LOG(indexclient_logger, error) << "BatchPut kvs.size() = 0";
    return InvalidArgument<BatchPutResult>();
  }
  const bool prev_value = Op::OpGet(kvs.front().key, options).IsPrevKV();
  common::StackArena<1024> arena;  // the request costs no allocation when small
  teskrpcpb::KvBatchPutRequest& request = *arena.Create<teskrpcpb::KvBatchPutRequest>();
  for (const KeyValue& kv : kvs) {
    if (kv.key.empty()) {
      TESK_LOG(indexclient_logger, error) << "Put key invalid, length=0";
      return InvalidArgument<BatchPutResult>();
    }
    TESK_LOG(indexclient_logger, debug) << "KV BatchPUT: key=" << logger::Outside(Text(kv.key))
                                        << " ready";
    request.add_records();  // its bytes once the request is known to fit
  }
  request.set_prev_value(prev_value);
  request.set_view_version(static_cast<uint64_t>(stub_->GetViewVersion()));
  request.set_shard_sn(SlotForSizing(*stub_));
  const common::Error too_large = RequestSizeError(PutRequestSize(request, [&](int i) {
    return std::pair<uint64_t, uint64_t>(kvs[i].key.length(), kvs[i].value.length());
  }));
  if (too_large.Code() != 0) {
    return RefuseTooLarge<BatchPutResult, teskrpcpb::KvBatchPutResponse>(
        stub_, &TeskKV::OnBatchPutDone, too_large);
  }
  const int32_t slot = SlotOf(*stub_, kvs.front().key);
  request.set_shard_sn(slot);
  auto* ctx = new KvOpContext<BatchPutResult>(stub_);
  // Taken now: once the call started, its completion may delete `ctx`.
  future::Future<BatchPutResult> future = ctx->promise.GetFuture();
  for (size_t i = 0; i < kvs.size(); ++i) {
    teskrpcpb::KeyValue* record = request.mutable_records(static_cast<int>(i));
    AssignBytes(record->mutable_key(), kvs[i].key);
    AssignBytes(record->mutable_value(), kvs[i].value);
  }
  batch_put_impl_rpc(std::move(request), slot, &TeskKV::OnBatchPutDone, ctx);
  return future;
}

future::Future<RangeResult> TeskKV::Get(const Bytes& key,
                                        std::initializer_list<OpOption> options) {
  if (key.empty()) {
    TESK_LOG(indexclient_logger, error) << "Get key invalid, length=0";
    return InvalidArgument<RangeResult>();
  }
  // Built first: options that contradict each other throw before anything
  // is under way.
  const Op op = Op::OpGet(key, options);
  common::StackArena<1024> arena;  // the request costs no allocation when small
  teskrpcpb::KvRangeGetRequest& request = *arena.Create<teskrpcpb::KvRangeGetRequest>();
  request.set_shard_sn(SlotForSizing(*stub_));
  request.set_view_version(static_cast<uint64_t>(stub_->GetViewVersion()));
  // Sized from the lengths: a key too large is never copied.
  SetRangeGetScalars(op, request);
  const common::Error too_large =
      RequestSizeError(RangeRequestSize(request, op.Key().length(), op.Range().length()));
  if (too_large.Code() != 0) {
    return RefuseTooLarge<RangeResult, teskrpcpb::KvRangeGetResponse>(stub_, &TeskKV::OnGetDone,
                                                                      too_large);
  }
  const int32_t slot = SlotOf(*stub_, key);
  request.set_shard_sn(slot);
  auto* ctx = new KvOpContext<RangeResult>(stub_);
  // Taken now: once the call started, its completion may delete `ctx`.
  future::Future<RangeResult> future = ctx->promise.GetFuture();
  OpToRangeGetRequest(op, request);
  TESK_LOG(indexclient_logger, debug) << "KV GET: key=" << logger::Outside(Text(key));
  range_get_impl_rpc(std::move(request), slot, &TeskKV::OnGetDone, ctx);
  return future;
}

future::Future<RangeResult> TeskKV::GetKeyRevisions(const Bytes&, int,
                                                    std::initializer_list<OpOption>) {
  return future::Future<RangeResult>();
}

future::Future<BatchGetResult> TeskKV::BatchGet(const std::vector<Bytes>& keys,
                                                std::initializer_list<OpOption>) {
  if (keys.empty()) {
    TESK_LOG(indexclient_logger, error) << "BatchGet keys.size() = 0";
    return InvalidArgument<BatchGetResult>();
  }
  for (const Bytes& key : keys) {
    if (key.empty()) {
      TESK_LOG(indexclient_logger, error) << "Get key invalid, length=0";
      return InvalidArgument<BatchGetResult>();
    }
    TESK_LOG(indexclient_logger, debug) << "KV BatchGET: key=" << logger::Outside(Text(key))
                                        << " ready";
  }
  common::StackArena<1024> arena;  // the request costs no allocation when small
  teskrpcpb::KvBatchGetRequest& request = *arena.Create<teskrpcpb::KvBatchGetRequest>();
  request.set_view_version(static_cast<uint64_t>(stub_->GetViewVersion()));
  request.set_shard_sn(SlotForSizing(*stub_));
  // Sized from the lengths: keys too large are never copied.
  const common::Error too_large = RequestSizeError(BatchGetRequestSize(request, keys));
  if (too_large.Code() != 0) {
    return RefuseTooLarge<BatchGetResult, teskrpcpb::KvBatchGetResponse>(
        stub_, &TeskKV::OnBatchGetDone, too_large);
  }
  for (const Bytes& key : keys) AssignBytes(request.add_keys(), key);  // zero bytes included
  const int32_t slot = SlotOf(*stub_, keys.front());
  request.set_shard_sn(slot);
  auto* ctx = new KvOpContext<BatchGetResult>(stub_);
  // Taken now: once the call started, its completion may delete `ctx`.
  future::Future<BatchGetResult> future = ctx->promise.GetFuture();
  batch_get_impl_rpc(std::move(request), slot, &TeskKV::OnBatchGetDone, ctx);
  return future;
}

future::Future<DeleteRangeResult> TeskKV::Delete(const Bytes& key,
                                                 std::initializer_list<OpOption> options) {
  if (key.empty()) {
    TESK_LOG(indexclient_logger, error) << "Delete key invalid, length=0";
    return InvalidArgument<DeleteRangeResult>();
  }
  const Op op = Op::OpDelete(key, options);
  common::StackArena<1024> arena;  // the request costs no allocation when small
  teskrpcpb::KvRangeDeleteRequest& request = *arena.Create<teskrpcpb::KvRangeDeleteRequest>();
  request.set_shard_sn(SlotForSizing(*stub_));
  request.set_view_version(static_cast<uint64_t>(stub_->GetViewVersion()));
  // Sized from the lengths: a key too large is never copied.
  SetRangeDeleteScalars(op, request);
  const common::Error too_large =
      RequestSizeError(RangeRequestSize(request, op.Key().length(), op.Range().length()));
  if (too_large.Code() != 0) {
    return RefuseTooLarge<DeleteRangeResult, teskrpcpb::KvRangeDeleteResponse>(
        stub_, &TeskKV::OnDeleteDone, too_large);
  }
  const int32_t slot = SlotOf(*stub_, key);
  request.set_shard_sn(slot);
  auto* ctx = new KvOpContext<DeleteRangeResult>(stub_);
  // Taken now: once the call started, its completion may delete `ctx`.
  future::Future<DeleteRangeResult> future = ctx->promise.GetFuture();
  OpToRangeDeleteRequest(op, request);
  range_delete_impl_rpc(std::move(request), slot, &TeskKV::OnDeleteDone, ctx);
  return future;
}

future::Future<CompactResult> TeskKV::Compact(int, std::initializer_list<CompactOption>) {
  return ReadyError<CompactResult>(Error(1, "Do not implement"));
}

future::Future<OpResult> TeskKV::Do(const Op&) { return future::Future<OpResult>(); }

std::unique_ptr<Txn> TeskKV::BeginTxn() { return nullptr; }

// --- Sending -----------------------------------------------------------------

common::Error TeskKV::batch_put_impl_rpc(teskrpcpb::KvBatchPutRequest&& request, int32_t slot,
                                         KvCompletion<teskrpcpb::KvBatchPutResponse> done,
                                         void* ctx) {
  std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
  if (channel == nullptr) {
    TESK_LOG(indexclient_logger, error) << " can't find io_channel for slot " << slot;
    return NoChannel(done, ctx);
  }
  return StartCall(*channel, &teskrpcpb::KvService_Stub::Put, request, &HandleBatchPutResponse,
                   std::move(done), ctx);
}

common::Error TeskKV::range_get_impl_rpc(teskrpcpb::KvRangeGetRequest&& request, int32_t slot,
                                         KvCompletion<teskrpcpb::KvRangeGetResponse> done,
                                         void* ctx) {
  std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
  if (channel == nullptr) return NoChannel(done, ctx);
  return StartCall(*channel, &teskrpcpb::KvService_Stub::GetRange, request,
                   &HandleRangeGetResponse, std::move(done), ctx, slot);
}

common::Error TeskKV::batch_get_impl_rpc(teskrpcpb::KvBatchGetRequest&& request, int32_t slot,
                                         KvCompletion<teskrpcpb::KvBatchGetResponse> done,
                                         void* ctx) {
  std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
  if (channel == nullptr) return NoChannel(done, ctx);
  return StartCall(*channel, &teskrpcpb::KvService_Stub::Get, request, &HandleBatchGetResponse,
                   std::move(done), ctx);
}

common::Error TeskKV::range_delete_impl_rpc(teskrpcpb::KvRangeDeleteRequest&& request,
                                            int32_t slot,
                                            KvCompletion<teskrpcpb::KvRangeDeleteResponse> done,
                                            void* ctx) {
  std::shared_ptr<rpc::Channel> channel = stub_->GetRpcChannelBySlot(slot);
  if (channel == nullptr) return NoChannel(done, ctx);
  return StartCall(*channel, &teskrpcpb::KvService_Stub::DeleteRange, request,
                   &HandleRangeDeleteResponse, std::move(done), ctx);
}

// --- Completions -------------------------------------------------------------

void TeskKV::OnPutDone(common::Error error, teskrpcpb::KvBatchPutResponse* response, void* ctx) {
  PutResult result;
  result.error = CallOrHeaderError(StubOf<PutResult>(ctx), error, response,
                                   error.Code() == 0 && response->records_size() == 0);
  if (result.error.Ok() && response->records_size() > 0) {
    result.prev_kv = ToKeyValue(response->records(0));
    TESK_LOG(indexclient_logger, debug)
        << "KV PUT with brpc: key=" << logger::Outside(response->records(0).key()) << " success";
  }
  CountResponse(ctx, std::move(result));
}

void TeskKV::OnBatchPutDone(common::Error error, teskrpcpb::KvBatchPutResponse* response, void* ctx) {
  BatchPutResult result;
  result.error = CallOrHeaderError(StubOf<BatchPutResult>(ctx), error, response,
                                   error.Code() == 0 && response->records_size() == 0);
  if (result.error.Ok()) {
    result.kvs.reserve(response->records_size());
    for (const teskrpcpb::KeyValue& record : response->records()) {
      result.kvs.push_back(ToKeyValue(record));
      TESK_LOG(indexclient_logger, debug) << "KV BatchPUT: key=" << logger::Outside(record.key())
                                          << " success";
    }
  }
  TESK_LOG(indexclient_logger, debug) << "KV BATCHPUT with brpc finish";
  CountResponse(ctx, std::move(result));
}

void TeskKV::OnGetDone(common::Error error, teskrpcpb::KvRangeGetResponse* response, void* ctx) {
  RangeResult result;
  result.error = CallOrHeaderError(StubOf<RangeResult>(ctx), error, response, false);
  if (result.error.Ok()) {
    TESK_LOG(indexclient_logger, debug) << "KV GET: num=" << response->kvs_size();
    result.kvs.reserve(response->kvs_size());
    for (const teskrpcpb::KeyValue& record : response->kvs()) {
      result.kvs.push_back(ToKeyValue(record));
      TESK_LOG(indexclient_logger, debug) << "KV GET: key=" << logger::Outside(record.key())
                                          << " success";
    }
    result.count = static_cast<int32_t>(response->count());
    result.more = response->more();
  }
  CountResponse(ctx, std::move(result));
}

void TeskKV::OnBatchGetDone(common::Error error, teskrpcpb::KvBatchGetResponse* response, void* ctx) {
  BatchGetResult result;
  result.error = CallOrHeaderError(StubOf<BatchGetResult>(ctx), error, response, false);
  if (result.error.Ok()) {
    result.kvs.reserve(response->records_size());
    for (const teskrpcpb::KeyValue& record : response->records()) {
      result.kvs.push_back(ToKeyValue(record));
      TESK_LOG(indexclient_logger, debug) << "KV BatchGET: key=" << logger::Outside(record.key())
                                          << " success";
    }
  }
  TESK_LOG(indexclient_logger, debug) << "KV BATCHGET with brpc finish";
  CountResponse(ctx, std::move(result));
}

void TeskKV::OnDeleteDone(common::Error error, teskrpcpb::KvRangeDeleteResponse* response, void* ctx) {
  DeleteRangeResult result;
  result.error = CallOrHeaderError(StubOf<DeleteRangeResult>(ctx), error, response, false);
  if (result.error.Ok()) {
    TESK_LOG(indexclient_logger, debug) << "KV DELETE: num=" << response->prev_kvs_size();
    result.prev_kvs.reserve(response->prev_kvs_size());
    for (const teskrpcpb::KeyValue& record : response->prev_kvs()) {
      result.prev_kvs.push_back(ToKeyValue(record));
      TESK_LOG(indexclient_logger, debug) << "KV DELETE: key=" << logger::Outside(record.key())
                                          << " success";
    }
  }
  CountResponse(ctx, std::move(result));
}

}  // namespace plimb::tesk::common::coordinator::teskclient
