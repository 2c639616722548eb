/*
 * Builds an etcd transaction from compares and two lists of operations, then sends it as one
 * asynchronous call. The Fill methods append to a shared request and keep the first conversion
 * error, which Commit returns instead of sending anything, so they must run before Commit. A
 * failed attempt worth a retry is sent again by a fresh EtcdTxn carrying a copy of the request.
 */
#include "common/coordinator/etcd/etcd_txn.h"

#include <utility>

#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_retry.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/ready_future.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {

EtcdTxn::EtcdTxn(std::shared_ptr<Window> window, std::shared_ptr<AuthToken> token)
    : window(std::move(window)), token(std::move(token)) {}

EtcdTxn::EtcdTxn(std::shared_ptr<Window> window, std::shared_ptr<AuthToken> token,
                 etcdserverpb::TxnRequest request, int attempt)
    : window(std::move(window)),
      token(std::move(token)),
      request(std::move(request)),
      attempt(attempt) {}

void EtcdTxn::FillCmps(std::initializer_list<Cmp> cmps) {
  for (const Cmp& cmp : cmps) {
    // The slot is appended before the conversion, so a failed compare has to be taken off again.
    Error error = util::CmpToCompare(cmp, request.add_compare());
    if (error) {
      request.mutable_compare()->RemoveLast();
      if (!invalid) invalid = std::move(error);
    }
  }
}

void EtcdTxn::FillThenOps(std::initializer_list<Op> ops) {
  for (const Op& op : ops) {
    // A failed operation keeps its slot in the request; that request is never sent, because
    // invalid stops Commit.
    Error error = util::OpToRequestOp(op, request.add_success());
    if (error && !invalid) invalid = std::move(error);
  }
}

void EtcdTxn::FillElseOps(std::initializer_list<Op> ops) {
  for (const Op& op : ops) {
    Error error = util::OpToRequestOp(op, request.add_failure());
    if (error && !invalid) invalid = std::move(error);
  }
}

future::Future<TxnResult> EtcdTxn::Commit() {
  // Once a call has started, a further Commit gets a default-constructed future and sends nothing.
  if (committed) return future::Future<TxnResult>();
  if (invalid) return ReadyError<TxnResult>(invalid);
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&call_id);
  future::Future<TxnResult> future;
  if (!AddTokenToContext<TxnResult>(token, &call->context, &future)) {
    // No call was started, so its record is dropped here; committed stays false.
    window->RemoveCall(call_id, nullptr);
    return future;
  }
  TESK_LOG(coordinator_logger, debug) << "call_id:" << call_id;
  auto response = std::make_shared<AsyncResponse<etcdserverpb::TxnResponse, TxnResult>>();
  response->promise.SetWaitDriver(window);  // a waiting caller may poll (async_call.h)
  future = response->promise.GetFuture();
  // The handler holds what a retry needs, never this object.
  call->on_ok = [response, window = window, token = token, request = request,
                 attempt = attempt]() {
    TxnResult result = util::FromEtcd(response->status, response->response);
    // With attempt 4 of kCallRetry's 4, RetryLater returns false and the last result goes to the
    // caller.
    const bool retrying =
        RetryLater(*window, *token, result.error, attempt, [] { return std::string("Commit retry."); }, response, result,
                   [window, token, request, attempt]() {
                     return EtcdTxn(window, token, request, attempt + 1).Commit();
                   });
    if (!retrying) response->promise.SetResult(std::move(result));
  };
  // Each attempt passes here, so each gets its own 15 s.
  call->context.set_deadline(CallDeadline());
  if (!window->StartUnary(call_id, call.get(), response.get(), &etcdserverpb::KV::Stub::AsyncTxn,
                          request)) {
    return ReadyError<TxnResult>(ClosingError());
  }
  committed = true;
  return future;
}

}  // namespace plimb::tesk::common::coordinator::etcd
