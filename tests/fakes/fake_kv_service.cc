/*
 * Serves batch put, batch get, range get and range delete from a store, with the same frame around
 * each handler. Admit records the request and decides whether it is refused; Answer then runs the
 * handler's operation if it was not, fills the response header and completes the call. The
 * operations are lambdas that capture by reference, which works because Answer runs them before it
 * passes the closure to Finish. Owned slots, view version and recorded requests are guarded by
 * mutex_, while the records live in the store.
 */
#include "fakes/fake_kv_service.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/error_code.h"
#include "common/rpc/controller.h"
#include "common/rpc/rpc_errno.h"

namespace plimb::tesk::fakes {

namespace {

constexpr uint64_t kClusterId = 0x6b7866616b65;  // "kxfake"
constexpr uint64_t kMemberId = 1;

}  // namespace

FakeKvService::FakeKvService(FakePeer* peer, std::shared_ptr<FakeKvStore> store)
    : peer_(peer), store_(std::move(store)) {}

// An empty set switches the ownership check off, so every shard is accepted again.
void FakeKvService::SetOwnedSlots(std::set<int32_t> slots) {
  std::lock_guard<std::mutex> lock(mutex_);
  owned_slots_ = std::move(slots);
}

void FakeKvService::SetViewVersion(uint64_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  view_version_ = version;
}

// The first matching reason wins: scripted fault, then shard ownership, then view version. With
// owned slots 0 and 1, a request for shard 2 is refused as not responsible even if its view is
// also too old.
template <typename Request>
FakeKvService::Plan FakeKvService::Admit(const char* method, const Request& request,
                                         int32_t shard_sn, uint64_t view_version) {
  // Copied as its own type: a copy through the Message base class sets up
  // reflection for the type on first use, which under TSan on a busy machine
  // took a few hundred milliseconds of the process's first call's deadline.
  auto copy = std::make_unique<Request>(request);
  Plan plan;
  plan.fault = peer_->BeginCall(method);
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps the newest request for each method name, replacing the previous one. Refused requests
  // are recorded too, since this comes before the checks.
  last_requests_[method] = std::move(copy);
  if (plan.fault.code != 0) {
    plan.error.set_code(plan.fault.code);
    plan.error.set_msg(plan.fault.message);
  } else if (!owned_slots_.empty() && owned_slots_.count(shard_sn) == 0) {
    plan.error.set_code(error::SS_NOT_RESPONSIBLE_SUBQUEUE);
    plan.error.set_msg(error::GetErrorMessage(error::SS_NOT_RESPONSIBLE_SUBQUEUE));
  } else if (view_version < view_version_) {
    // Reached when the request's view is older: with view_version_ at 5, version 4 is refused
    // while 5 and 6 pass. The code is sent negated, but the message is looked up by the positive
    // constant.
    plan.error.set_code(-error::KC_SLOT_VIEW_NOT_MATCH);
    plan.error.set_msg(error::GetErrorMessage(error::KC_SLOT_VIEW_NOT_MATCH));
  }
  return plan;
}

// An empty answer or a failed call skips both the operation and the header, so the store and the
// response stay as they were. A refused request skips the operation but still gets a full header
// along with its error.
template <typename Response, typename Operation>
void FakeKvService::Answer(const Plan& plan, Response* response, Operation&& operation,
                           google::protobuf::RpcController* controller,
                           google::protobuf::Closure* done) {
  if (!plan.fault.empty_answer && !plan.fault.fail_call) {
    if (plan.error.code() == 0) operation();
    teskrpcpb::ResponseHeader* header = response->mutable_header();
    header->set_cluster_id(kClusterId);
    header->set_member_id(kMemberId);
    // Read after the operation, so the header of a put or delete reflects the store after that
    // change.
    header->set_revision(store_->Revision());
    if (plan.error.code() != 0) *header->mutable_err() = plan.error;
  }
  if (plan.fault.fail_call) {
    static_cast<rpc::Controller*>(controller)->SetFailed(rpc::EINTERNAL, "injected failure");
  }
  // Must stay last: request, response and controller may be gone once done has run.
  peer_->Finish(plan.fault, done);
}

void FakeKvService::Put(google::protobuf::RpcController* controller,
                        const teskrpcpb::KvBatchPutRequest* request,
                        teskrpcpb::KvBatchPutResponse* response, google::protobuf::Closure* done) {
  const Plan plan = Admit(kPut, *request, request->shard_sn(), request->view_version());
  Answer(plan, response, [&] {
    std::vector<std::pair<std::string, std::string>> records;
    records.reserve(request->records_size());
    for (const teskrpcpb::KeyValue& record : request->records()) {
      records.emplace_back(record.key(), record.value());
    }
    // The whole batch goes to the store in one call, and each outcome yields one response record.
    // That record is the previous one if prev_value is set, otherwise the new one with its value
    // cleared.
    for (FakeKvStore::PutOutcome& outcome : store_->Put(records)) {
      if (request->prev_value()) {
        *response->add_records() = std::move(outcome.previous);
      } else {
        outcome.current.clear_value();
        *response->add_records() = std::move(outcome.current);
      }
    }
  }, controller, done);
}

void FakeKvService::Get(google::protobuf::RpcController* controller,
                        const teskrpcpb::KvBatchGetRequest* request,
                        teskrpcpb::KvBatchGetResponse* response, google::protobuf::Closure* done) {
  const Plan plan = Admit(kGet, *request, request->shard_sn(), request->view_version());
  Answer(plan, response, [&] {
    for (const std::string& key : request->keys()) {
      std::optional<teskrpcpb::KeyValue> record = store_->Find(key);
      // A missing key adds nothing, so three keys with one absent give two records; callers match
      // them by key, not by position.
      if (record.has_value()) *response->add_records() = std::move(*record);
    }
  }, controller, done);
}

void FakeKvService::GetRange(google::protobuf::RpcController* controller,
                             const teskrpcpb::KvRangeGetRequest* request,
                             teskrpcpb::KvRangeGetResponse* response,
                             google::protobuf::Closure* done) {
  const Plan plan = Admit(kGetRange, *request, request->shard_sn(), request->view_version());
  Answer(plan, response, [&] {
    // A bound of 0 means no bound: min 3 with max 0 accepts revision 3 and everything above.
    auto within = [](int64_t value, int64_t min, int64_t max) {
      return (min == 0 || value >= min) && (max == 0 || value <= max);
    };
    int64_t count = 0;
    for (teskrpcpb::KeyValue& record : store_->Range(request->key(), request->range_end())) {
      if (!within(record.mod_revision(), request->min_mod_revision(),
                  request->max_mod_revision()) ||
          !within(record.create_revision(), request->min_create_revision(),
                  request->max_create_revision())) {
        continue;
      }
      ++count;
      // Counting goes on past the limit, so count is the full number of matches. With limit 2 and
      // five matches the response holds two records, count 5 and more set; with count_only it
      // holds none and more stays false.
      if (request->count_only() || (request->limit() > 0 && count > request->limit())) continue;
      if (request->keys_only()) record.clear_value();
      *response->add_kvs() = std::move(record);
    }
    response->set_count(count);
    response->set_more(!request->count_only() && request->limit() > 0 &&
                       count > request->limit());
  }, controller, done);
}

void FakeKvService::DeleteRange(google::protobuf::RpcController* controller,
                                const teskrpcpb::KvRangeDeleteRequest* request,
                                teskrpcpb::KvRangeDeleteResponse* response,
                                google::protobuf::Closure* done) {
  const Plan plan = Admit(kDeleteRange, *request, request->shard_sn(), request->view_version());
  Answer(plan, response, [&] {
    std::vector<teskrpcpb::KeyValue> deleted =
        store_->DeleteRange(request->key_start(), request->key_end());
    // The number is reported whether or not the caller asked for the deleted records themselves.
    response->set_deleted(static_cast<int64_t>(deleted.size()));
    if (!request->prev_kv()) return;
    for (teskrpcpb::KeyValue& record : deleted) *response->add_prev_kvs() = std::move(record);
  }, controller, done);
}

}  // namespace plimb::tesk::fakes
