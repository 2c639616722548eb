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
//                `revision` is not read (the store keeps no history).
//   DeleteRange  removes the range [key_start, key_end); `deleted` counts
//                the removed keys, `prev_kvs` holds them when `prev_kv` is set.
// Every header carries the store's revision. `Range` is not offered.
//
// Checks, off until set: with owned slots, a request whose `shard_sn` is not
// one of them is answered 13103 ("slot server is not responsible for this
// subqueue"); with a view version, a request whose `view_version` is older is
// answered -13331 ("kvclient slot view not match"). Nothing is changed then.
//
// Faults come from the hosting FakePeer's script, by method name ("Put",
// "Get", "GetRange", "DeleteRange"): a header error, an empty answer, a
// failed call, a delayed or silent answer, dropped connections. A call with
// a header error, an empty answer or a failed call does not touch the store;
// a delayed or silent one does (only its answer waits).
//
// Threads: handlers run on the transport's threads; every other member may be
// called from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/tesk_proto/service_rpc.pb.h"
#include "fakes/fake_kv_store.h"
#include "fakes/fake_peer.h"

namespace plimb::tesk::fakes {

class FakeKvService : public teskrpcpb::KvService {
 public:
  // Method names for faults and call counts.
  static constexpr char kPut[] = "Put";
  static constexpr char kGet[] = "Get";
  static constexpr char kGetRange[] = "GetRange";
  static constexpr char kDeleteRange[] = "DeleteRange";

  // REQUIRES: `peer` hosts this service and outlives it.
  explicit FakeKvService(FakePeer* peer,
                         std::shared_ptr<FakeKvStore> store = std::make_shared<FakeKvStore>());
  FakeKvService(const FakeKvService&) = delete;
  FakeKvService& operator=(const FakeKvService&) = delete;

  FakeKvStore& store() { return *store_; }

  // Slot check: only these slots are served (an empty set: the check is off).
  void SetOwnedSlots(std::set<int32_t> slots);
  // View check: requests older than `version` are refused (0: the check is off).
  void SetViewVersion(uint64_t version);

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

 private:
  // How one call is answered.
  struct Plan {
    Fault fault;             // the peer's fault for this call (a default one: none)
    teskrpcpb::Error error;  // the fault's header error, or a failed check's
  };
  // Counts the call, keeps its request, takes its fault and runs the checks.
  template <typename Request>
  Plan Admit(const char* method, const Request& request, int32_t shard_sn, uint64_t view_version);
  // Runs `operation` (which fills `response` from the store) unless the plan
  // refuses the call, fills the header, and answers as the fault says.
  template <typename Response, typename Operation>
  void Answer(const Plan& plan, Response* response, Operation&& operation,
              google::protobuf::RpcController* controller, google::protobuf::Closure* done);

  FakePeer* const peer_;
  const std::shared_ptr<FakeKvStore> store_;
  mutable std::mutex mutex_;  // guards the fields below
  std::set<int32_t> owned_slots_;
  uint64_t view_version_ = 0;
  std::map<std::string, std::unique_ptr<google::protobuf::Message>> last_requests_;
};

}  // namespace plimb::tesk::fakes
