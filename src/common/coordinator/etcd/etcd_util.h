// etcd::util: the conversions between the coordinator's operations and
// result records and the messages of the etcd v3 API, and the classification
// of failed calls.
//
//   requests   OpTo<Request> fills a message the caller owns; To<Request>
//              returns a new one by value and New<Request> one on the heap
//              (no arena), both filled by their OpTo twin. A Get, Put or
//              Watch conversion given an Op of another kind leaves the
//              message untouched.
//   responses  FromEtcd(status, response) gives the result record; a failed
//              status gives a record whose `error` is FromGRPC(status) (the
//              campaign and lock answers differ, see below) and nothing else.
//   errors     FromGRPC turns a status into an Error (code = gRPC status code,
//              text = status message); IsWorthRetry says whether an operation
//              is to be issued again (a lost connection or a refused token).
//
// Byte fields: a Slice becomes exactly its bytes; an etcd bytes field becomes
// a new Slice owning a copy plus one trailing zero byte.
//
// A compare clause is converted only when it is complete: one that never went
// through Cmp::Compare (result -1), or whose result or target is outside the
// etcd enumerations, makes the transaction's conversion fail with
// kInvalidCompareCode and a text naming the fault; it is never sent as EQUAL
// or VERSION.
//
// Threads: every function is re-entrant and keeps no state; any thread.
// Logs: FromGRPC writes one error record on coordinator_logger per failed
// status it converts; a won campaign writes one info record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <grpcpp/support/status.h>

#include "common/coordinator/election_results.h"
#include "common/coordinator/error.h"
#include "common/coordinator/key_value.h"
#include "common/coordinator/kv_results.h"
#include "common/coordinator/lease_results.h"
#include "common/coordinator/lock_results.h"
#include "common/coordinator/op/cmp.h"
#include "common/coordinator/op/op.h"
#include "common/coordinator/op/sort_option.h"
#include "common/coordinator/op_result.h"
#include "common/coordinator/watch_results.h"
#include "kx_etcd/etcdserver/api/v3election/v3electionpb/v3election.pb.h"
#include "kx_etcd/etcdserver/api/v3lock/v3lockpb/v3lock.pb.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.pb.h"
#include "kx_etcd/mvcc/mvccpb/kv.pb.h"

namespace plimb::tesk::common::coordinator::etcd::util {

// The code of an error made by a lock call that ran into its deadline (the
// lock's TTL), with kLockTimeoutText.
inline constexpr int kLockTimeoutCode = 11906;
inline constexpr char kLockTimeoutText[] =
    "The lock was not obtained within the ttl time, please try again.";
// The code of a transaction refused because a compare clause is incomplete.
inline constexpr int kInvalidCompareCode = 1;

// ---- enumerations (coordinator values coincide with etcd's) ----

// Unknown values give KEY and NONE.
etcdserverpb::RangeRequest::SortTarget ToEtcd(SortOption::Target target);
etcdserverpb::RangeRequest::SortOrder ToEtcd(SortOption::Order order);
// Unknown values (a clause without a comparison, -1, among them) give none.
std::optional<etcdserverpb::Compare::CompareResult> ToEtcd(Cmp::Result result);
std::optional<etcdserverpb::Compare::CompareTarget> ToEtcd(Cmp::Target target);

// ---- requests ----

// Fills `compare` from `cmp`: result, target, key, range end (always written)
// and the compared number or value of the target. Returns an error with
// kInvalidCompareCode, leaving `compare` untouched, for an incomplete clause.
Error CmpToCompare(const Cmp& cmp, etcdserverpb::Compare* compare);

// A Get: key, range end, limit, revision, the serializable / keys-only /
// count-only flags, the four revision bounds, and the sort order and target
// only when the Op carries a sort option whose order is not NONE.
void OpToRangeRequest(const Op& op, etcdserverpb::RangeRequest* request);
etcdserverpb::RangeRequest ToRangeRequest(const Op& op);
std::unique_ptr<etcdserverpb::RangeRequest> NewRangeRequest(const Op& op);

// A Put: key, value, lease, prev_kv, ignore_value, ignore_lease.
void OpToPutRequest(const Op& op, etcdserverpb::PutRequest* request);
etcdserverpb::PutRequest ToPutRequest(const Op& op);
std::unique_ptr<etcdserverpb::PutRequest> NewPutRequest(const Op& op);

// An Op of any kind: key, range end, prev_kv.
void OpToDeleteRangeRequest(const Op& op, etcdserverpb::DeleteRangeRequest* request);
etcdserverpb::DeleteRangeRequest ToDeleteRangeRequest(const Op& op);
std::unique_ptr<etcdserverpb::DeleteRangeRequest> NewDeleteRangeRequest(const Op& op);

// A Watch: replaces the request by a create request for `watch_id` with the
// key, range end, start revision, progress notification, the NOPUT then
// NODELETE filters, prev_kv and fragmentation of the Op.
void OpToWatchCreateRequest(const Op& op, int64_t watch_id, etcdserverpb::WatchRequest* request);
etcdserverpb::WatchRequest ToWatchCreateRequest(const Op& op, int64_t watch_id);
etcdserverpb::WatchRequest ToWatchCancelRequest(int64_t watch_id);

// One operation of a transaction, by kind: Get, Put, Delete, or a nested
// transaction (converted recursively), each made with its New<Request> and
// replacing whatever operation `request` held; a None or Watch Op leaves
// `request` untouched. Fails only on an incomplete compare clause of a nested
// transaction; `request` is then partly filled and must not be sent.
Error OpToRequestOp(const Op& op, etcdserverpb::RequestOp* request);
// As OpToRequestOp into a new message; the conversion's error goes to
// `*error`. REQUIRES: error != nullptr.
etcdserverpb::RequestOp ToRequestOp(const Op& op, Error* error);

// A transaction of an Op of any kind: its clauses, then-operations and
// else-operations appended in order. Fails on an incomplete compare clause
// (at any depth); the request is then partly filled and must not be sent.
Error OpToTxnRequest(const Op& op, etcdserverpb::TxnRequest* request);
// As OpToTxnRequest into a new request; the conversion's error goes to
// `*error`. REQUIRES: error != nullptr.
etcdserverpb::TxnRequest ToTxnRequest(const Op& op, Error* error);
std::unique_ptr<etcdserverpb::TxnRequest> NewTxnRequest(const Op& op, Error* error);

// ---- responses ----

KeyValue FromEtcd(const mvccpb::KeyValue& kv);
// Type 1 for PUT, 2 for DELETE, else 0.
Event FromEtcd(const mvccpb::Event& event);
// A message read from an observe stream (no status): revision and kv.
LeaderResult FromEtcd(const v3electionpb::LeaderResponse& response);

// With a status: see the top of this file. `revision` is the response
// header's where the record has one, except that compaction, transaction,
// lock and unlock records always carry 0.
CompactResult FromEtcd(const grpc::Status& status, const etcdserverpb::CompactionResponse& response);
PutResult FromEtcd(const grpc::Status& status, const etcdserverpb::PutResponse& response);
RangeResult FromEtcd(const grpc::Status& status, const etcdserverpb::RangeResponse& response);
DeleteRangeResult FromEtcd(const grpc::Status& status,
                           const etcdserverpb::DeleteRangeResponse& response);
TxnResult FromEtcd(const grpc::Status& status, const etcdserverpb::TxnResponse& response);
OpResult FromEtcd(const grpc::Status& status, const etcdserverpb::ResponseOp& response);
WatchResult FromEtcd(const grpc::Status& status, const etcdserverpb::WatchResponse& response);
LeaseGrantResult FromEtcd(const grpc::Status& status,
                          const etcdserverpb::LeaseGrantResponse& response);
LeaseRevokeResult FromEtcd(const grpc::Status& status,
                           const etcdserverpb::LeaseRevokeResponse& response);
LeaseTimeToLiveResult FromEtcd(const grpc::Status& status,
                               const etcdserverpb::LeaseTimeToLiveResponse& response);
LeaseLeasesResult FromEtcd(const grpc::Status& status,
                           const etcdserverpb::LeaseLeasesResponse& response);
// A failed status gives its code and message, without FromGRPC's record; a
// success logs "Campaign success,header revision:...".
CampaignResult FromEtcd(const grpc::Status& status, const v3electionpb::CampaignResponse& response);
ProclaimResult FromEtcd(const grpc::Status& status, const v3electionpb::ProclaimResponse& response);
ResignResult FromEtcd(const grpc::Status& status, const v3electionpb::ResignResponse& response);
LeaderResult FromEtcd(const grpc::Status& status, const v3electionpb::LeaderResponse& response);
// DEADLINE_EXCEEDED gives kLockTimeoutCode with kLockTimeoutText and no record;
// so does UNKNOWN "context deadline exceeded", etcd's answer when its copy of
// the same deadline ends the wait before the client's does.
LockResult FromEtcd(const grpc::Status& status, const v3lockpb::LockResponse& response);
UnlockResult FromEtcd(const grpc::Status& status, const v3lockpb::UnlockResponse& response);

// ---- errors ----

// Whether the whole of `text` equals `expected`, ignoring ASCII letter case.
bool EqualsIgnoreCase(std::string_view text, std::string_view expected);

// Logs "grpc status, error code:N, msg:..., details:..." at error severity and
// returns Error(code, message). An OK status gives a clear Error, unlogged.
Error FromGRPC(const grpc::Status& status);

// The whole text is one of "Connection timed out", "Connection reset by
// peer", "etcdserver: request timed out", "keepalive watchdog timeout",
// ignoring ASCII letter case.
bool IsConnectionError(std::string_view text);
// The whole text is "etcdserver: invalid auth token", ignoring letter case.
bool IsAuthTokenError(std::string_view text);
// `error` holds an error whose text is the token text.
bool IsAuthTokenError(const Error& error);
// `error` holds an error whose text is a connection-failure or the token
// text. Callers reset the token (AuthToken::Reset) before retrying on the
// token text.
bool IsWorthRetry(const Error& error);

}  // namespace plimb::tesk::common::coordinator::etcd::util
