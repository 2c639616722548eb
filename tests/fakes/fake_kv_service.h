// FakeKvService: the key-value service (teskrpcpb::KvService) of a fake index
// server, answering over a FakeKvStore as a real index server would.
//
//   Put          writes the request's records as one change. Each answered
//                record is the key's previous record (only the key when it
//                was new) when `prev_value` is set, else the key's new record
//                without its value.
//   Get          answers the stored record of each requested key, in request
//                order; keys that are not stored are left out.
//   GetRange     reads the etcd-style range [key, range_end) with `limit`,
//                `keys_only`, `count_only` and the revision bounds; `count`
//                is the number of matches, `more` whether `limit` cut them.
//   DeleteRange  removes the range [key_start, key_end); `deleted` counts
//                the removed keys, `prev_kvs` holds them when `prev_kv` is set.
// Every header carries the store's revision. `Range` is not offered.
//
// Checks, off until set: with owned slots, a request whose `shard_sn` is not
// one of them is answered 13103 ("slot server is not responsible for this
// subqueue"); with a view version, a request whose `view_version` is older is
// answered -13331 ("kvclient slot view not match"). Nothing is changed then.
//
// Faults, queued per method ("Put", "Get", "GetRange", "DeleteRange", or ""
// for any) and used by the next calls in order: a header error, an empty
// answer (no header, no records), a failed call (the transport reports
// EINTERNAL to the caller), a delayed answer, or a held answer that waits for
// ReleaseHeld.
//
// Threads: handlers run on the transport's workers; every other member may be
// called from any thread. Delayed answers are sent from the transport's
// workers. REQUIRES: AnswerDeferred() (or the destructor) runs before the
// hosting server's Join, so that no call stays unanswered.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/tesk_proto/service_rpc.pb.h"
#include "fakes/fake_kv_store.h"

namespace plimb::tesk::fakes {

class FakeKvService : public teskrpcpb::KvService {
 public:
  struct Fault {
    int32_t code = 0;          // header error code, with this sign; 0: none
    std::string message;       // header error text
    bool empty_answer = false; // answer a default response
    bool fail_call = false;    // fail the call itself
    std::chrono::milliseconds delay{0};  // answer this much later
    bool hold = false;         // answer when ReleaseHeld runs
  };

  explicit FakeKvService(std::shared_ptr<FakeKvStore> store = std::make_shared<FakeKvStore>());
  // Answers the calls still delayed or held.
  ~FakeKvService() override;
  FakeKvService(const FakeKvService&) = delete;
  FakeKvService& operator=(const FakeKvService&) = delete;

  FakeKvStore& store() { return *store_; }
  const std::shared_ptr<FakeKvStore>& shared_store() const { return store_; }

  // Slot check: only these slots are served (an empty set: the check is off).
  void SetOwnedSlots(std::set<int32_t> slots);
  // View check: requests older than `version` are refused (0: the check is off).
  void SetViewVersion(uint64_t version);

  // Queues `fault` for the next `count` calls of `method` ("" for any).
  void AddFault(const std::string& method, Fault fault, int count = 1);
  void ClearFaults();

  // Blocks until `count` answers are held or delayed; false after `timeout`.
  bool WaitForDeferred(size_t count, std::chrono::milliseconds timeout);
  // Sends the held answers now.
  void ReleaseHeld();
  // Sends every delayed and held answer now.
  void AnswerDeferred();

  // Calls received of `method` ("" for every method).
  int Calls(const std::string& method) const;
  // A copy of the last request of `method`, if one came.
  template <typename Request>
  std::optional<Request> LastRequest(const std::string& method) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = last_requests_.find(method);
    if (it == last_requests_.end()) return std::nullopt;
    Request request;
    request.CopyFrom(*it->second);
    return request;
  }

  // teskrpcpb::KvService.
  void Put(google::protobuf::RpcController* controller, const teskrpcpb::KvBatchPutRequest* request,
           teskrpcpb::KvBatchPutResponse* response, google::protobuf::Closure* done) override;
  void Get(google::protobuf::RpcController* controller, const teskrpcpb::KvBatchGetRequest* request,
           teskrpcpb::KvBatchGetResponse* response, google::protobuf::Closure* done) override;
  void GetRange(google::protobuf::RpcController* controller,
                const teskrpcpb::KvRangeGetRequest* request,
                teskrpcpb::KvRangeGetResponse* response, google::protobuf::Closure* done) override;
  void DeleteRange(google::protobuf::RpcController* controller,
                   const teskrpcpb::KvRangeDeleteRequest* request,
                   teskrpcpb::KvRangeDeleteResponse* response,
                   google::protobuf::Closure* done) override;

  struct Deferred;  // answers waiting for their time or their release

 private:
  // How one call is answered.
  struct Plan {
    Fault fault;             // the fault taken for this call (a default one: none)
    teskrpcpb::Error error;  // the fault's header error, or a failed check's
  };
  // Counts the call, keeps its request, takes its fault and runs the checks.
  Plan Admit(const std::string& method, const google::protobuf::Message& request,
             int32_t shard_sn, uint64_t view_version);
  // Runs `operation` (which fills `response` from the store) unless the plan
  // refuses the call, fills the header, and sends, delays or holds the answer.
  template <typename Response, typename Operation>
  void Answer(const Plan& plan, Response* response, Operation&& operation,
              google::protobuf::RpcController* controller, google::protobuf::Closure* done);

  const std::shared_ptr<FakeKvStore> store_;
  const std::shared_ptr<Deferred> deferred_;
  mutable std::mutex mutex_;  // guards the fields below
  std::set<int32_t> owned_slots_;
  uint64_t view_version_ = 0;
  std::map<std::string, std::deque<Fault>> faults_;  // by method, "" for any
  std::map<std::string, int> calls_;
  std::map<std::string, std::unique_ptr<google::protobuf::Message>> last_requests_;
};

}  // namespace plimb::tesk::fakes
