// TeskKV: the native back end's key-value object (Client::kv of TeskClient).
//
// Put, BatchPut, Get, BatchGet and Delete each build one request of the index
// server's KvService, address it to the router's first slot with the current
// view version, send it asynchronously on the io channel of the slot's index
// server, and return the future at once; they never wait for the network.
// The call's completion never blocks, so it runs where the call ended,
// without a hand-off to a worker: on the transport's I/O thread that read
// the answer (or saw the connection fail), on its timer thread at the call's
// deadline, or on the caller's thread before the operation returns when the
// call failed before it was sent or the slot has no index server (-13602
// "index server shard not found"). A continuation attached with Then never
// runs there: it is handed to a transport worker. Every failed call is
// -12308 "connect fail", except one whose request or answer is too large for
// one frame (64 MiB): that one fails at once, unsent or unanswered, with
// -13328 and the transport's text ("[E90]request of ... bytes is larger than
// the frame limit of 67108864 bytes"), and is no routing error. Every
// operation knows a request too large from the lengths of its keys, values
// and range end, and refuses it so before it copies any of them into a
// request (the range end of WithPrefix is the Op's own copy of the key). An error
// code in the answer's header is passed on as the server sent it; every
// non-zero code goes to the stub's HandleIOError, which refreshes the
// routing view after routing errors. No call is retried.
// An empty key (or an empty batch, or a batch with an empty key) is answered
// at once with code 13000 and nothing is sent.
//
// Not offered: GetKeyRevisions and Do return a future without a state,
// BeginTxn an empty pointer, Compact a ready result with code 1 "Do not
// implement".
//
// Threads: any number of threads may call any operation at once. TeskKV
// takes no lock of its own; the stub's slot table is read in shared mode.
//
// Ownership: the client owns its TeskKV; TeskKV, the client and the watcher
// share the TeskServiceStub. Every call in flight holds the stub too (in its
// KvOpContext, never the TeskKV), so the client may be destroyed while calls
// are in flight: their futures are still fulfilled. A call lets go of the
// stub before it fulfils its future, so once every future of a destroyed
// client is fulfilled, the stub is gone as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/coordinator/future/promise.h"
#include "common/coordinator/kv.h"
#include "common/error.h"
#include "common/perf_clock/perf_clock.h"
#include "common/rpc/controller.h"
#include "common/tesk_proto/service_rpc.pb.h"

namespace plimb::tesk::common::coordinator::teskclient {

class TeskServiceStub;

// The record of one key-value operation in flight: the service stub it
// reports routing errors to, the promise its future belongs to (held here,
// not shared: one allocation less per call), the responses it waits for and
// has counted, and its deadline. Created by the operation, which takes the
// future before it sends (the context may be gone once the call started);
// the completion that counts the last expected response releases the stub,
// fulfils the promise and then deletes the context.
template <typename Result>
struct KvOpContext {
  // Milliseconds from creation to the deadline.
  static constexpr int64_t kDeadlineMs = 3000;

  explicit KvOpContext(std::shared_ptr<TeskServiceStub> stub)
      : stub(std::move(stub)),
        deadline_ms(static_cast<int64_t>(common::PerfClock::FioNow() / 1000000) + kDeadlineMs) {}

  std::shared_ptr<TeskServiceStub> stub;
  future::Promise<Result> promise;
  const int32_t expected_count = 1;
  std::atomic<int32_t> received_count{0};
  // On the FioNow clock, in ms. Carried only: the io channel's call time-out
  // is what bounds a call.
  const int64_t deadline_ms;
};

// What a sending function runs when its call has ended: the call's error
// (0, -12308, -13328 or -13602), the response (null when the call never started; it
// belongs to the handler and is valid only during the run) and the context.
template <typename Response>
using KvCompletion = std::function<void(common::Error, Response*, void*)>;

// Response handlers, run by a call's self-deleting closure where the call
// ended (see above): turn the controller's state into the call's error (a
// failed call is -12308 "connect fail", one too large for a frame -13328
// with the transport's text) and run `done`. The closure, which
// holds the controller and the response, then releases both.
void HandleBatchPutResponse(rpc::Controller* cntl, teskrpcpb::KvBatchPutResponse* response,
                            KvCompletion<teskrpcpb::KvBatchPutResponse> done, void* ctx);
// Also writes the debug record of the call's slot and addresses.
void HandleRangeGetResponse(rpc::Controller* cntl, teskrpcpb::KvRangeGetResponse* response,
                            KvCompletion<teskrpcpb::KvRangeGetResponse> done, void* ctx,
                            int32_t slot);
void HandleBatchGetResponse(rpc::Controller* cntl, teskrpcpb::KvBatchGetResponse* response,
                            KvCompletion<teskrpcpb::KvBatchGetResponse> done, void* ctx);
void HandleRangeDeleteResponse(rpc::Controller* cntl, teskrpcpb::KvRangeDeleteResponse* response,
                               KvCompletion<teskrpcpb::KvRangeDeleteResponse> done, void* ctx);

// Makes `*slice` a new slice holding a copy of `length` bytes at `data` and
// one zero byte behind them (a null `data` or a `length` <= 0: empty).
void AssignSliceBytes(Bytes& slice, const void* data, int32_t length);

// The length of the range end that WithPrefix gives `key`
// (op_util::GetPrefix): the key without its trailing 0xFF bytes, the last
// remaining byte raised by one; one zero byte when none remains.
size_t PrefixEndLength(std::string_view key);

// Copies a read Op into a range request: key, range end, limit, revision,
// the flags and the revision bounds (never the sort option). Does nothing
// when the Op is not a read.
void OpToRangeGetRequest(const Op& op, teskrpcpb::KvRangeGetRequest& request);
// Copies a delete Op into a range delete request: key, range end, prev-kv
// and check-watch flags.
void OpToRangeDeleteRequest(const Op& op, teskrpcpb::KvRangeDeleteRequest& request);

class TeskKV : public KV {
 public:
  explicit TeskKV(std::shared_ptr<TeskServiceStub> stub);
  ~TeskKV() override;
  TeskKV(const TeskKV&) = delete;
  TeskKV& operator=(const TeskKV&) = delete;

  // Options are not read. A put whose request cannot fit one frame is
  // known from the lengths, before the bytes are copied into the request:
  // it fails at once with -13328 (see CheckPutSize). So does every other
  // operation below whose request cannot fit.
  future::Future<PutResult> Put(const Bytes& key, const Bytes& value,
                                std::initializer_list<OpOption> options) override;
  // The error that Put of a key of `key_length` bytes and a value of
  // `value_length` bytes (and BatchPut of that one record) would fail with
  // at once because the request cannot fit one frame: -13328 "[E90]request
  // of <size> bytes is larger than the frame limit of 67108864 bytes", the
  // size as Put would send it now; Ok when it fits. Reads lengths only and
  // writes no record: a caller that holds a key and a value outside slices
  // (the gateway) asks before it copies them into some. Thread-safe.
  Error CheckPutSize(size_t key_length, size_t value_length) const;
  // The same for Get and Delete of a key of `key_length` bytes whose only
  // option gives it a range end of `range_end_length` bytes (0: no option;
  // WithPrefix: PrefixEndLength of the key): the error they would fail with
  // at once because the request cannot fit one frame, Ok when it fits.
  // Writes no record: the gateway asks before it copies a key into a slice.
  // Thread-safe.
  Error CheckKeySize(size_t key_length, size_t range_end_length) const;
  // All records in one request, addressed by the first key. Of the options
  // only WithPrevKV counts (the answer then holds the previous records).
  future::Future<BatchPutResult> BatchPut(const std::vector<KeyValue>& kvs,
                                          std::initializer_list<OpOption> options) override;
  // The options shape the read (WithPrefix, WithRange, WithLimit, ...); a
  // sort option is not sent.
  future::Future<RangeResult> Get(const Bytes& key,
                                  std::initializer_list<OpOption> options) override;
  future::Future<RangeResult> GetKeyRevisions(const Bytes& key, int count,
                                              std::initializer_list<OpOption> options) override;
  // All keys in one request, addressed by the first key; options are not read.
  future::Future<BatchGetResult> BatchGet(const std::vector<Bytes>& keys,
                                          std::initializer_list<OpOption> options) override;
  // The options shape the range (WithPrefix, WithRange) and ask for the
  // deleted records (WithPrevKV).
  future::Future<DeleteRangeResult> Delete(const Bytes& key,
                                           std::initializer_list<OpOption> options) override;
  future::Future<CompactResult> Compact(int revision,
                                        std::initializer_list<CompactOption> options) override;
  future::Future<OpResult> Do(const Op& op) override;
  std::unique_ptr<Txn> BeginTxn() override;

 private:
  // Sending functions: start `request` on the io channel of `slot`'s index
  // server with a handler that runs `done` with `ctx`; without a channel run
  // `done` at once with -13602 and a null response. Return that error (0
  // when the call started).
  common::Error batch_put_impl_rpc(teskrpcpb::KvBatchPutRequest&& request, int32_t slot,
                                   KvCompletion<teskrpcpb::KvBatchPutResponse> done, void* ctx);
  common::Error range_get_impl_rpc(teskrpcpb::KvRangeGetRequest&& request, int32_t slot,
                                   KvCompletion<teskrpcpb::KvRangeGetResponse> done, void* ctx);
  common::Error batch_get_impl_rpc(teskrpcpb::KvBatchGetRequest&& request, int32_t slot,
                                   KvCompletion<teskrpcpb::KvBatchGetResponse> done, void* ctx);
  common::Error range_delete_impl_rpc(teskrpcpb::KvRangeDeleteRequest&& request, int32_t slot,
                                      KvCompletion<teskrpcpb::KvRangeDeleteResponse> done,
                                      void* ctx);

  // Completions: fill the operation's result from the call's error, else
  // from the header's error, else from the response; hand every non-zero
  // code to the stub's HandleIOError; count the response in `ctx` (a
  // KvOpContext of the operation's result) and fulfil its promise.
  static void OnPutDone(common::Error error, teskrpcpb::KvBatchPutResponse* response, void* ctx);
  static void OnBatchPutDone(common::Error error, teskrpcpb::KvBatchPutResponse* response,
                             void* ctx);
  static void OnGetDone(common::Error error, teskrpcpb::KvRangeGetResponse* response, void* ctx);
  static void OnBatchGetDone(common::Error error, teskrpcpb::KvBatchGetResponse* response,
                             void* ctx);
  static void OnDeleteDone(common::Error error, teskrpcpb::KvRangeDeleteResponse* response,
                           void* ctx);

  const std::shared_ptr<TeskServiceStub> stub_;
};

}  // namespace plimb::tesk::common::coordinator::teskclient
