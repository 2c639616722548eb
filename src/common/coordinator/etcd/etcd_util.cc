/*
 * Translates the coordinator's operations into etcd request messages, turns etcd's answers into
 * result records, and decides from an error's text whether a call is worth repeating. A
 * transaction goes through OpToTxnRequest, which uses CmpToCompare and OpToRequestOp; the latter
 * calls back into it for a nested transaction, so an incomplete clause at any depth stops the
 * whole conversion. On the way back, fields are copied from an answer that comes with a status
 * only when that status is OK. FromGRPC passes the status message on unaltered because
 * IsWorthRetry later compares the whole text. The table of connection errors is the only state
 * kept between calls, and it does not change once built.
 */
#include "common/coordinator/etcd/etcd_util.h"

#include <memory>
#include <set>
#include <string>

#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd::util {
namespace {

// Works on plain byte values, so the process locale has no influence: 'k' (107) becomes 107 - 97 +
// 65 = 75, 'K'. Bytes outside a to z, UTF-8 ones included, pass through unchanged.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Orders texts by their ASCII upper-case form.
struct LessIgnoreCase {
  using is_transparent = void;
  // A strict weak ordering, as std::set needs: two texts that differ only in ASCII case are
  // neither less nor greater, so the set treats them as the same key.
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const char x = UpperAscii(a[i]);
      const char y = UpperAscii(b[i]);
      // Compared as unsigned because plain char may be signed; bytes from 0x80 up then sort after
      // ASCII on every platform.
      if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    // With no difference in the common part the shorter text comes first, and equal lengths give
    // false, which is what makes the two texts equivalent.
    return a.size() < b.size();
  }
};

// Kept out of the connection texts so that a caller can tell a refused token, which needs a reset
// before the retry, from a lost connection, which does not.
constexpr std::string_view kAuthTokenText = "etcdserver: invalid auth token";

// The local static is built once, on first use, and C++ makes that initialization thread-safe.
// Lookups after that only read. The views may be stored because string literals live as long as
// the program.
const std::set<std::string_view, LessIgnoreCase>& ConnectionErrorTexts() {
  static const std::set<std::string_view, LessIgnoreCase> texts = {
      "Connection timed out", "Connection reset by peer", "etcdserver: request timed out",
      "keepalive watchdog timeout"};
  return texts;
}

// A slice as the (pointer, size) pair that bytes fields are set from.
const void* Data(const Bytes& bytes) { return bytes.data() != nullptr ? static_cast<const void*>(bytes.data()) : ""; }
// Lengths are signed on the slice side and unsigned in protobuf; the cast expects a length that is
// not negative, since -1 would turn into a huge size.
size_t Size(const Bytes& bytes) { return static_cast<size_t>(bytes.length()); }

// The size is passed explicitly, so keys and values with zero bytes inside keep their full length.
Bytes ToBytes(const std::string& field) { return Bytes(field.data(), static_cast<int64_t>(field.size())); }

// An answer without a header gives 0, because protobuf's accessor then returns the default header
// message.
int64_t HeaderRevision(const etcdserverpb::ResponseHeader& header) { return header.revision(); }

// The common rule of the converters: a failed status leaves the record with
// FromGRPC's error and nothing else. True when the status is OK.
template <typename Result>
bool StatusOk(const grpc::Status& status, Result* result) {
  // On success the record is left as the caller made it, so its error stays in the default state;
  // the caller goes on to fill the other fields.
  if (status.ok()) return true;
  result->error = FromGRPC(status);
  return false;
}

}  // namespace

// ---- enumerations ----

etcdserverpb::RangeRequest::SortTarget ToEtcd(SortOption::Target target) {
  // There is no default label, so compilers can warn when an enumerator is added without a
  // mapping. The return after the switch serves numbers that match no enumerator.
  switch (target) {
    case SortOption::KEY: return etcdserverpb::RangeRequest::KEY;
    case SortOption::VERSION: return etcdserverpb::RangeRequest::VERSION;
    case SortOption::CREATE: return etcdserverpb::RangeRequest::CREATE;
    case SortOption::MOD: return etcdserverpb::RangeRequest::MOD;
    case SortOption::VALUE: return etcdserverpb::RangeRequest::VALUE;
  }
  return etcdserverpb::RangeRequest::KEY;
}

etcdserverpb::RangeRequest::SortOrder ToEtcd(SortOption::Order order) {
  switch (order) {
    case SortOption::NONE: return etcdserverpb::RangeRequest::NONE;
    case SortOption::ASCEND: return etcdserverpb::RangeRequest::ASCEND;
    case SortOption::DESCEND: return etcdserverpb::RangeRequest::DESCEND;
  }
  return etcdserverpb::RangeRequest::NONE;
}

// Unlike the sort conversions this one has no fallback value: a substituted comparison would
// change which branch of the transaction runs.
std::optional<etcdserverpb::Compare::CompareResult> ToEtcd(Cmp::Result result) {
  switch (result) {
    case Cmp::EQUAL: return etcdserverpb::Compare::EQUAL;
    case Cmp::GREATER: return etcdserverpb::Compare::GREATER;
    case Cmp::LESS: return etcdserverpb::Compare::LESS;
    case Cmp::NOT_EQUAL: return etcdserverpb::Compare::NOT_EQUAL;
  }
  return std::nullopt;
}

std::optional<etcdserverpb::Compare::CompareTarget> ToEtcd(Cmp::Target target) {
  switch (target) {
    case Cmp::VERSION: return etcdserverpb::Compare::VERSION;
    case Cmp::CREATE: return etcdserverpb::Compare::CREATE;
    case Cmp::MOD: return etcdserverpb::Compare::MOD;
    case Cmp::VALUE: return etcdserverpb::Compare::VALUE;
    case Cmp::LEASE: return etcdserverpb::Compare::LEASE;
  }
  return std::nullopt;
}

// ---- requests ----

Error CmpToCompare(const Cmp& cmp, etcdserverpb::Compare* compare) {
  // Result and target are both checked before the first write, which is what keeps the message
  // untouched on failure. A clause whose result is -1 ends here with the text "compare clause
  // without a comparison (result -1)".
  const auto result = ToEtcd(cmp.get_result());
  if (!result) {
    const std::string text = "compare clause without a comparison (result " +
                             std::to_string(static_cast<int32_t>(cmp.get_result())) + ")";
    return Error(kInvalidCompareCode, text.c_str());
  }
  const auto target = ToEtcd(cmp.get_target());
  if (!target) {
    const std::string text = "compare clause with an unknown target " +
                             std::to_string(static_cast<int32_t>(cmp.get_target()));
    return Error(kInvalidCompareCode, text.c_str());
  }
  compare->set_result(*result);
  compare->set_target(*target);
  compare->set_key(Data(cmp.Key()), Size(cmp.Key()));
  // An empty range end tells etcd to compare the single key; a filled one extends the clause to
  // the range of keys.
  compare->set_range_end(Data(cmp.End()), Size(cmp.End()));
  // The compared operand sits in a protobuf oneof, so the member set here must agree with the
  // target set above. Target MOD with item 42 gives mod_revision 42 and leaves the other operands
  // unset. The switch needs no fallback because unknown targets have already returned.
  switch (cmp.get_target()) {
    case Cmp::VERSION: compare->set_version(cmp.Item()); break;
    case Cmp::CREATE: compare->set_create_revision(cmp.Item()); break;
    case Cmp::MOD: compare->set_mod_revision(cmp.Item()); break;
    case Cmp::VALUE: compare->set_value(Data(cmp.Value()), Size(cmp.Value())); break;
    case Cmp::LEASE: compare->set_lease(cmp.Item()); break;
  }
  return Error();
}

void OpToRangeRequest(const Op& op, etcdserverpb::RangeRequest* request) {
  // The by-value and heap variants start from a new message, so for an Op of another kind they
  // return an empty request rather than an error.
  if (!op.IsGet()) return;
  request->set_key(Data(op.Key()), Size(op.Key()));
  request->set_range_end(Data(op.Range()), Size(op.Range()));
  request->set_limit(op.Limit());
  request->set_revision(op.Rev());
  // A serializable read may be answered by one etcd member from its own data, so it can be stale;
  // without the flag the read is linearizable.
  request->set_serializable(op.IsSerializable());
  request->set_keys_only(op.IsKeysOnly());
  request->set_count_only(op.IsCountOnly());
  request->set_min_mod_revision(op.MinModRev());
  request->set_max_mod_revision(op.MaxModRev());
  request->set_min_create_revision(op.MinCreateRev());
  request->set_max_create_revision(op.MaxCreateRev());
  // Without a usable sort option both fields keep their protobuf defaults, NONE and KEY.
  if (op.IsSortOptionValid()) {
    request->set_sort_order(ToEtcd(op.SortOrder()));
    request->set_sort_target(ToEtcd(op.SortTarget()));
  }
}

etcdserverpb::RangeRequest ToRangeRequest(const Op& op) {
  etcdserverpb::RangeRequest request;
  OpToRangeRequest(op, &request);
  return request;
}

// The heap form exists for OpToRequestOp, which releases the pointer into a parent message; that
// hand-over needs a message allocated with plain new.
std::unique_ptr<etcdserverpb::RangeRequest> NewRangeRequest(const Op& op) {
  auto request = std::make_unique<etcdserverpb::RangeRequest>();
  OpToRangeRequest(op, request.get());
  return request;
}

void OpToPutRequest(const Op& op, etcdserverpb::PutRequest* request) {
  if (!op.IsPut()) return;
  request->set_key(Data(op.Key()), Size(op.Key()));
  request->set_value(Data(op.Value()), Size(op.Value()));
  request->set_lease(op.Lease());
  request->set_prev_kv(op.IsPrevKV());
  // Value and ignore_value are sent as the Op holds them, with no check that they agree; etcd
  // refuses a put that asks to keep the old value and also brings a new one. The same goes for the
  // lease.
  request->set_ignore_value(op.IsIgnoreValue());
  request->set_ignore_lease(op.IsIgnoreLease());
}

etcdserverpb::PutRequest ToPutRequest(const Op& op) {
  etcdserverpb::PutRequest request;
  OpToPutRequest(op, &request);
  return request;
}

std::unique_ptr<etcdserverpb::PutRequest> NewPutRequest(const Op& op) {
  auto request = std::make_unique<etcdserverpb::PutRequest>();
  OpToPutRequest(op, request.get());
  return request;
}

// There is no kind test as in the Get and Put fillers: whatever Op comes in, its key and range
// become a delete. Callers must have picked the kind first, as the switch in OpToRequestOp does.
void OpToDeleteRangeRequest(const Op& op, etcdserverpb::DeleteRangeRequest* request) {
  request->set_key(Data(op.Key()), Size(op.Key()));
  request->set_range_end(Data(op.Range()), Size(op.Range()));
  request->set_prev_kv(op.IsPrevKV());
}

etcdserverpb::DeleteRangeRequest ToDeleteRangeRequest(const Op& op) {
  etcdserverpb::DeleteRangeRequest request;
  OpToDeleteRangeRequest(op, &request);
  return request;
}

std::unique_ptr<etcdserverpb::DeleteRangeRequest> NewDeleteRangeRequest(const Op& op) {
  auto request = std::make_unique<etcdserverpb::DeleteRangeRequest>();
  OpToDeleteRangeRequest(op, request.get());
  return request;
}

void OpToWatchCreateRequest(const Op& op, int64_t watch_id, etcdserverpb::WatchRequest* request) {
  if (!op.IsWatch()) return;
  // Create, cancel and the other watch requests share a oneof, so asking for the create member
  // drops a different one held before.
  etcdserverpb::WatchCreateRequest* create = request->mutable_create_request();
  // Needed when the message is reused: the filters are a repeated field that add_filters appends
  // to, so a second conversion would otherwise carry the first one's filters as well.
  create->Clear();
  create->set_key(Data(op.Key()), Size(op.Key()));
  create->set_range_end(Data(op.Range()), Size(op.Range()));
  create->set_start_revision(op.Rev());
  create->set_progress_notify(op.IsWithProgressNotify());
  // The filters name what the server leaves out: NOPUT suppresses put events and NODELETE
  // suppresses delete events. With both set no key events are delivered.
  if (op.IsWithFilterPut()) create->add_filters(etcdserverpb::WatchCreateRequest::NOPUT);
  if (op.IsWithFilterDelete()) create->add_filters(etcdserverpb::WatchCreateRequest::NODELETE);
  create->set_prev_kv(op.IsPrevKV());
  create->set_watch_id(watch_id);
  create->set_fragment(op.IsWithFragment());
}

etcdserverpb::WatchRequest ToWatchCreateRequest(const Op& op, int64_t watch_id) {
  etcdserverpb::WatchRequest request;
  OpToWatchCreateRequest(op, watch_id, &request);
  return request;
}

etcdserverpb::WatchRequest ToWatchCancelRequest(int64_t watch_id) {
  etcdserverpb::WatchRequest request;
  // Selecting the cancel member is what makes this a cancel request. The id must be the one the
  // watch has on the same stream.
  request.mutable_cancel_request()->set_watch_id(watch_id);
  return request;
}

Error OpToRequestOp(const Op& op, etcdserverpb::RequestOp* request) {
  switch (op.Type()) {
    // release() gives up the unique_ptr's ownership and set_allocated takes it over, so the
    // message is freed once, by `request`. The other kinds work the same way.
    case Op::GET: request->set_allocated_request_range(NewRangeRequest(op).release()); break;
    case Op::PUT: request->set_allocated_request_put(NewPutRequest(op).release()); break;
    case Op::DELETE:
      request->set_allocated_request_delete_range(NewDeleteRangeRequest(op).release());
      break;
    case Op::TXN: {
      // NewTxnRequest writes the error and still returns a message, which is attached before the
      // error is passed up. The recursion goes as deep as the transactions are nested.
      Error error;
      request->set_allocated_request_txn(NewTxnRequest(op, &error).release());
      return error;
    }
    // Nothing is written for these kinds, yet the returned Error is clear: it says that no compare
    // clause was bad, not that an operation was stored.
    case Op::NONE:
    case Op::WATCH: break;
  }
  return Error();
}

// `*error` is overwritten on success too, so an earlier error kept in the same variable is lost;
// check it after each call.
etcdserverpb::RequestOp ToRequestOp(const Op& op, Error* error) {
  etcdserverpb::RequestOp request;
  *error = OpToRequestOp(op, &request);
  return request;
}

Error OpToTxnRequest(const Op& op, etcdserverpb::TxnRequest* request) {
  // The new element is added before it is filled, and the first error ends the conversion. With
  // clauses good, incomplete, good, the request ends up with two compares, the second one empty,
  // and no operations.
  for (const Cmp& cmp : op.Cmps()) {
    if (Error error = CmpToCompare(cmp, request->add_compare())) return error;
  }
  // Then-operations go to etcd's success list and else-operations to its failure list. Order
  // matters, because etcd returns the answers of the branch that ran in the order of its
  // operations.
  for (const Op& then_op : op.ThenOps()) {
    if (Error error = OpToRequestOp(then_op, request->add_success())) return error;
  }
  for (const Op& else_op : op.ElseOps()) {
    if (Error error = OpToRequestOp(else_op, request->add_failure())) return error;
  }
  return Error();
}

etcdserverpb::TxnRequest ToTxnRequest(const Op& op, Error* error) {
  etcdserverpb::TxnRequest request;
  *error = OpToTxnRequest(op, &request);
  return request;
}

// The pointer is not null even when the conversion fails, so it says nothing about success; only
// `*error` does.
std::unique_ptr<etcdserverpb::TxnRequest> NewTxnRequest(const Op& op, Error* error) {
  auto request = std::make_unique<etcdserverpb::TxnRequest>();
  *error = OpToTxnRequest(op, request.get());
  return request;
}

// ---- responses ----

KeyValue FromEtcd(const mvccpb::KeyValue& kv) {
  KeyValue out;
  // Key and value are copied, so the record stays valid after the response message is gone.
  out.key = ToBytes(kv.key());
  out.value = ToBytes(kv.value());
  out.create_revision = kv.create_revision();
  out.mod_revision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

Event FromEtcd(const mvccpb::Event& event) {
  Event out;
  // etcd numbers PUT as 0 and DELETE as 1, so the values are mapped rather than cast. The record's
  // 0 is left for types not known here, which proto3 hands on as plain numbers.
  switch (event.type()) {
    case mvccpb::Event::PUT: out.type = 1; break;
    case mvccpb::Event::DELETE: out.type = 2; break;
    default: out.type = 0; break;
  }
  // A missing kv or prev_kv leaves the record's default member, so the presence itself is not
  // reported. etcd sends the previous pair only when the watch asked for it.
  if (event.has_kv()) out.kv = FromEtcd(event.kv());
  if (event.has_prev_kv()) out.prev_kv = FromEtcd(event.prev_kv());
  return out;
}

LeaderResult FromEtcd(const v3electionpb::LeaderResponse& response) {
  LeaderResult result;
  result.revision = HeaderRevision(response.header());
  if (response.has_kv()) result.kv = FromEtcd(response.kv());
  return result;
}

CompactResult FromEtcd(const grpc::Status& status, const etcdserverpb::CompactionResponse&) {
  CompactResult result;
  // No test of the status is needed, since FromGRPC gives a clear, unlogged Error for OK and
  // nothing is read from the response.
  result.error = FromGRPC(status);
  return result;
}

PutResult FromEtcd(const grpc::Status& status, const etcdserverpb::PutResponse& response) {
  PutResult result;
  if (!StatusOk(status, &result)) return result;
  result.revision = HeaderRevision(response.header());
  // etcd fills this only if the put asked for the previous pair and the key existed; otherwise the
  // record keeps its default.
  if (response.has_prev_kv()) result.prev_kv = FromEtcd(response.prev_kv());
  return result;
}

RangeResult FromEtcd(const grpc::Status& status, const etcdserverpb::RangeResponse& response) {
  RangeResult result;
  if (!StatusOk(status, &result)) return result;
  result.revision = HeaderRevision(response.header());
  result.kvs.reserve(static_cast<size_t>(response.kvs_size()));
  for (const mvccpb::KeyValue& kv : response.kvs()) result.kvs.push_back(FromEtcd(kv));
  result.more = response.more();
  // The count covers all keys in the range, not just those returned: a limit of 10 over 25 keys
  // gives 10 kvs, `more` true and count 25. etcd sends 64 bits and the record keeps the low 32, so
  // values up to 2147483647 arrive unchanged.
  result.count = static_cast<int32_t>(static_cast<uint32_t>(response.count()));
  return result;
}

DeleteRangeResult FromEtcd(const grpc::Status& status,
                           const etcdserverpb::DeleteRangeResponse& response) {
  DeleteRangeResult result;
  if (!StatusOk(status, &result)) return result;
  result.revision = HeaderRevision(response.header());
  // Narrowed like the range count. The number is filled even when the previous pairs were not
  // asked for and prev_kvs is empty.
  result.deleted = static_cast<int32_t>(static_cast<uint32_t>(response.deleted()));
  result.prev_kvs.reserve(static_cast<size_t>(response.prev_kvs_size()));
  for (const mvccpb::KeyValue& kv : response.prev_kvs()) result.prev_kvs.push_back(FromEtcd(kv));
  return result;
}

TxnResult FromEtcd(const grpc::Status& status, const etcdserverpb::TxnResponse& response) {
  TxnResult result;
  if (!StatusOk(status, &result)) return result;
  // False means that the compare clauses did not hold and the else-branch ran. That is a normal
  // outcome, with `error` clear.
  result.succeeded = response.succeeded();
  result.responses.reserve(static_cast<size_t>(response.responses_size()));
  for (const etcdserverpb::ResponseOp& op : response.responses()) {
    // The status is known to be OK here, so the converters of the single answers take their
    // success path. A nested transaction comes back into this function through the ResponseOp
    // overload.
    result.responses.push_back(FromEtcd(status, op));
  }
  return result;
}

OpResult FromEtcd(const grpc::Status& status, const etcdserverpb::ResponseOp& response) {
  // The record type follows the member set in the answer, not the operation that was sent. A
  // failed status is recorded inside the chosen record, so when no member is set the default
  // OpResult is returned whatever the status.
  switch (response.response_case()) {
    case etcdserverpb::ResponseOp::kResponseRange:
      return OpResult(new RangeResult(FromEtcd(status, response.response_range())));
    case etcdserverpb::ResponseOp::kResponsePut:
      return OpResult(new PutResult(FromEtcd(status, response.response_put())));
    case etcdserverpb::ResponseOp::kResponseDeleteRange:
      return OpResult(new DeleteRangeResult(FromEtcd(status, response.response_delete_range())));
    case etcdserverpb::ResponseOp::kResponseTxn:
      return OpResult(new TxnResult(FromEtcd(status, response.response_txn())));
    case etcdserverpb::ResponseOp::RESPONSE_NOT_SET:
      break;
  }
  return OpResult();
}

WatchResult FromEtcd(const grpc::Status& status, const etcdserverpb::WatchResponse& response) {
  WatchResult result;
  if (!StatusOk(status, &result)) return result;
  result.revision = HeaderRevision(response.header());
  result.compact_revision = response.compact_revision();
  // A watch ended by the server still arrives with an OK status, so `error` stays clear; readers
  // have to test `canceled` as well. A compact_revision other than 0 means the wanted start
  // revision had already been compacted away.
  result.canceled = response.canceled();
  result.created = response.created();
  result.cancel_reason = response.cancel_reason();
  result.events.reserve(static_cast<size_t>(response.events_size()));
  for (const mvccpb::Event& event : response.events()) result.events.push_back(FromEtcd(event));
  return result;
}

LeaseGrantResult FromEtcd(const grpc::Status& status,
                          const etcdserverpb::LeaseGrantResponse& response) {
  LeaseGrantResult result;
  if (!StatusOk(status, &result)) return result;
  result.revision = HeaderRevision(response.header());
  result.id = response.id();
  // This is the time to live the server granted, in seconds, which may differ from the one
  // requested.
  result.ttl = response.ttl();
  return result;
}

LeaseRevokeResult FromEtcd(const grpc::Status& status,
                           const etcdserverpb::LeaseRevokeResponse& response) {
  LeaseRevokeResult result;
  if (!StatusOk(status, &result)) return result;
  result.revision = HeaderRevision(response.header());
  return result;
}

LeaseTimeToLiveResult FromEtcd(const grpc::Status& status,
                               const etcdserverpb::LeaseTimeToLiveResponse& response) {
  LeaseTimeToLiveResult result;
  if (!StatusOk(status, &result)) return result;
  result.revision = HeaderRevision(response.header());
  result.id = response.id();
  // Remaining seconds, while granted_ttl is the original grant. For a lease that has expired or
  // does not exist, etcd answers with an OK status and -1 here, so `error` alone does not show
  // that the lease is gone.
  result.ttl = response.ttl();
  result.granted_ttl = response.grantedttl();
  result.keys.reserve(static_cast<size_t>(response.keys_size()));
  // etcd lists the attached keys only if the request asked for them; otherwise the list stays
  // empty.
  for (const std::string& key : response.keys()) result.keys.push_back(ToBytes(key));
  return result;
}

LeaseLeasesResult FromEtcd(const grpc::Status& status,
                           const etcdserverpb::LeaseLeasesResponse& response) {
  LeaseLeasesResult result;
  if (!StatusOk(status, &result)) return result;
  result.revision = HeaderRevision(response.header());
  result.leases.reserve(static_cast<size_t>(response.leases_size()));
  for (const etcdserverpb::LeaseStatus& lease : response.leases()) {
    LeaseStatus entry;
    entry.id = lease.id();
    result.leases.push_back(entry);
  }
  return result;
}

CampaignResult FromEtcd(const grpc::Status& status, const v3electionpb::CampaignResponse& response) {
  CampaignResult result;
  // The Error is built by hand instead of through StatusOk because that path logs each failure.
  // Code and text are the same as FromGRPC's, so IsWorthRetry judges both alike.
  if (!status.ok()) {
    result.error = Error(static_cast<int>(status.error_code()), status.error_message().c_str());
    return result;
  }
  result.revision = HeaderRevision(response.header());
  // Name, key, revision and lease together identify this leadership; etcd's proclaim and resign
  // calls ask for them, so all four are kept.
  const v3electionpb::LeaderKey& leader = response.leader();
  result.leader.name = leader.name();
  result.leader.key = leader.key();
  result.leader.rev = leader.rev();
  result.leader.lease = leader.lease();
  TESK_LOG(coordinator_logger, info)
      << "Campaign success,header revision:" << result.revision << ",leader name:"
      << logger::Outside(result.leader.name) << ",leader key:"
      << logger::Outside(result.leader.key) << ",leader rev"
      << result.leader.rev << ",leader lease:" << result.leader.lease;
  return result;
}

ProclaimResult FromEtcd(const grpc::Status& status, const v3electionpb::ProclaimResponse& response) {
  ProclaimResult result;
  if (!StatusOk(status, &result)) return result;
  result.revision = HeaderRevision(response.header());
  return result;
}

ResignResult FromEtcd(const grpc::Status& status, const v3electionpb::ResignResponse& response) {
  ResignResult result;
  if (!StatusOk(status, &result)) return result;
  result.revision = HeaderRevision(response.header());
  return result;
}

LeaderResult FromEtcd(const grpc::Status& status, const v3electionpb::LeaderResponse& response) {
  // Only the failure is handled here. The success path shares the overload for observe streams, so
  // both sources give the same record.
  if (!status.ok()) {
    LeaderResult result;
    result.error = FromGRPC(status);
    return result;
  }
  return FromEtcd(response);
}

LockResult FromEtcd(const grpc::Status& status, const v3lockpb::LockResponse& response) {
  LockResult result;
  // The lock call's deadline travels with it: whichever side's copy ends
  // first reports the timeout (the server's as its context's error text).
  const bool timed_out =
      status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
      (status.error_code() == grpc::StatusCode::UNKNOWN &&
       status.error_message() == "context deadline exceeded");
  // Tested before StatusOk, so a timeout is neither logged by FromGRPC nor reported with its gRPC
  // code: DEADLINE_EXCEEDED gives 11906, not 4. An UNKNOWN status with any other message goes on
  // to the ordinary error path.
  if (timed_out) {
    result.error = Error(kLockTimeoutCode, kLockTimeoutText);
    return result;
  }
  if (!StatusOk(status, &result)) return result;
  // This is the key etcd created for the holder of the lock, not the lock's name; unlocking needs
  // exactly this key.
  result.key = ToBytes(response.key());
  return result;
}

UnlockResult FromEtcd(const grpc::Status& status, const v3lockpb::UnlockResponse&) {
  UnlockResult result;
  result.error = FromGRPC(status);
  return result;
}

// ---- errors ----

Error FromGRPC(const grpc::Status& status) {
  // Returning first keeps successful calls out of the error log; callers such as the compaction
  // and unlock converters rely on it.
  if (status.ok()) return Error();
  TESK_LOG(coordinator_logger, error)
      << "grpc status, error code:" << static_cast<int>(status.error_code())
      << ", msg:" << logger::Outside(status.error_message()) << ", details:"
      << logger::Outside(status.error_details());
  // The message must stay without prefix or rewording, since the retry tests compare the whole
  // text. The status details go to the log only.
  return Error(static_cast<int>(status.error_code()), status.error_message().c_str());
}

bool EqualsIgnoreCase(std::string_view text, std::string_view expected) {
  // Besides being a quick exit, this keeps expected[i] within bounds in the loop. Two empty texts
  // count as equal.
  if (text.size() != expected.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (UpperAscii(text[i]) != UpperAscii(expected[i])) return false;
  }
  return true;
}

bool IsConnectionError(std::string_view text) {
  const auto& texts = ConnectionErrorTexts();
  // The set's ordering ignores case, so "CONNECTION TIMED OUT" is found, while "Connection timed
  // out: peer" is not, because the whole text has to match.
  return texts.find(text) != texts.end();
}

bool IsAuthTokenError(std::string_view text) { return EqualsIgnoreCase(text, kAuthTokenText); }

bool IsAuthTokenError(const Error& error) {
  // HasError comes first so that the message of a clear Error is not read.
  return error.HasError() && IsAuthTokenError(std::string_view(error.Message()));
}

bool IsWorthRetry(const Error& error) {
  if (!error.HasError()) return false;
  // Only the text decides, not the code: UNAVAILABLE with "Connection reset by peer" is repeated,
  // and with another message it is not. The incomplete-clause and lock-timeout errors made above
  // match neither test, so they are final.
  const std::string_view text(error.Message());
  return IsConnectionError(text) || IsAuthTokenError(text);
}

}  // namespace plimb::tesk::common::coordinator::etcd::util
