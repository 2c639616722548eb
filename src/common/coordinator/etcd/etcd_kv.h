// EtcdKV: the key-value object of the etcd back end (Client::kv), over etcd's
// KV service.
//
// Put, Get, Delete and Do each become one asynchronous call on the object's
// call window and return at once. The completion handlers run one at a time,
// in event order, on the thread that polls the window's queue: the object's
// completion thread (started by the constructor, joined by the destructor),
// or a caller blocked in Get on one of this object's futures while no other
// thread polls, which then reads its own reply instead of being woken by the
// completion thread (async_call.h). A continuation attached with Then before
// the result arrives runs on the completion thread (a polling caller hands
// it over), never on a caller's thread, one at a time and in posting order
// (completion_poller.h): while it blocks, the object's other continuations
// wait. It may wait for another result of this object: the waiting thread
// then polls the window itself.
//
// Every call has a deadline of 15 s. A call that fails with an error worth a
// retry (a connection failure, or an invalid token, after which the token is
// renewed) is issued again as a new call after a short pause, at most
// kCallRetry's attempts in all (etcd_retry_rule.h); its result reaches the caller's future through a
// chain of Then continuations, and after the last attempt its error is the
// caller's. A successful put is verified before its future is fulfilled: the
// key is read back and must hold the value written (with WithIgnoreValue,
// which writes no value, it only has to exist); otherwise the put reports -1
// "Put data check failure.".
//
// Cost: a put is two calls, the put and its read-back. Beyond the gRPC calls,
// this object's own work per call (the registry entry, the token step, the
// conversions, the response holder and its future) is a few per cent of a
// call's instructions and about a dozen small allocations. Most of what a
// call costs above a raw gRPC client that polls its own queue is the
// hand-over between a waiting caller and the completion thread
// (completion_poller.h). With many puts in flight the turn to poll hardly
// moves: in etcd_kv_bench's put at 256 in flight the completion thread made
// all but a handful of the queue's polls (at 64, the caller made 4 and 32
// per cent in two runs). What costs there is where a put's memory lives:
// its gRPC call is created on the caller's thread, from the caller's glibc
// malloc arena, and destroyed on the completion thread, so one thread fills
// that arena and the other empties it, and the emptying thread's frees trim
// it (madvise MADV_DONTNEED, each page faulted in again later). Counted in
// runs of a few thousand puts: 24 to 82 such calls from the completion
// thread; a raw client that creates and ends its calls on one thread makes
// none from it (gRPC's own threads make 8 to 32 on either side). With one
// arena (GLIBC_TUNABLES=glibc.malloc.arena_max=1), or a trim threshold
// above what the puts in flight take (glibc.malloc.trim_threshold=67108864),
// the completion thread made none. A host with many puts in flight can set
// either; the library sets no allocator option of its host's process.
//
// Thread-safe: any thread may call any operation. Destruction waits until
// every outstanding call, transaction commits included, has completed (at
// the latest at its deadline; a put's read-back is still made) and each
// caller has its own result; a retry that is pending then is not issued, and
// its caller gets the last attempt's result. Then it joins the completion
// thread. Transactions from BeginTxn must be committed while the object lives
// (later commits fail at once).
#pragma once

#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "common/coordinator/etcd/async_call_fwd.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/kv.h"
// The constructor takes the service's generated stub: a class nested in the
// service's class, which only the generated header declares.
#include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace plimb::tesk::common::coordinator::etcd {

using KvWindow = AsyncCallWindow<etcdserverpb::KV::Stub>;

class EtcdKV final : public KV {
 public:
  // Takes the stub over, shares the token, and starts the completion thread.
  EtcdKV(std::unique_ptr<etcdserverpb::KV::Stub> stub, std::shared_ptr<AuthToken> auth_token);
  ~EtcdKV() override;
  EtcdKV(const EtcdKV&) = delete;
  EtcdKV& operator=(const EtcdKV&) = delete;

  future::Future<PutResult> Put(const Bytes& key, const Bytes& value,
                                std::initializer_list<OpOption> options) override;
  future::Future<RangeResult> Get(const Bytes& key,
                                  std::initializer_list<OpOption> options) override;
  // Walks the history of `key` newest first, one read per revision, and
  // returns a ready future with up to `limit` records (`options` play no
  // part). Blocks the caller until the walk ends. A read that fails other than
  // with OUT_OF_RANGE (11, history compacted) makes the result that read's.
  // On the completion thread (a handler or continuation of this object) it
  // would wait for ever: there it returns -1 at once instead.
  future::Future<RangeResult> GetKeyRevisions(const Bytes& key, int limit,
                                              std::initializer_list<OpOption> options) override;
  future::Future<DeleteRangeResult> Delete(const Bytes& key,
                                           std::initializer_list<OpOption> options) override;
  // Not offered: a ready result with code 1 "Do not implement"; nothing sent.
  future::Future<CompactResult> Compact(int revision,
                                        std::initializer_list<CompactOption> options) override;
  // Runs a transaction Op (Op::OpTxn); the OpResult holds a TxnResult. Any
  // other kind of Op gets a ready TxnResult with code -1.
  future::Future<OpResult> Do(const Op& op) override;
  // A new EtcdTxn sharing this object's window and token.
  std::unique_ptr<Txn> BeginTxn() override;

  // The same operations with the options as a vector.
  future::Future<PutResult> Put(const Bytes& key, const Bytes& value,
                                const std::vector<OpOption>& options);
  future::Future<RangeResult> Get(const Bytes& key, const std::vector<OpOption>& options);
  future::Future<RangeResult> GetKeyRevisions(const Bytes& key, int limit,
                                              const std::vector<OpOption>& options);
  future::Future<DeleteRangeResult> Delete(const Bytes& key,
                                           const std::vector<OpOption>& options);

  class Calls;  // the state the handlers share (etcd_kv.cc)

 private:
  std::shared_ptr<Calls> calls;  // never null
  std::thread completion_thread;
};

}  // namespace plimb::tesk::common::coordinator::etcd
