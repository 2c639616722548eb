// EtcdTxn: one etcd transaction, made by EtcdKV::BeginTxn and owned by the
// caller. Fill it with compare clauses and then- and else-operations (each
// Fill appends), then Commit it once: one Txn call on the key-value object's
// window, whose completion (on that object's completion thread) fulfils the
// future. A commit that fails with an error worth a retry is issued again as
// a new transaction built from the same request, under the retry rule of
// etcd_retry.h; the caller's future gets the final result.
//
// Not thread-safe: one thread fills and commits it. The object may be
// destroyed right after Commit; the call carries on without it. Commit only
// while the EtcdKV that made it lives: afterwards the window refuses the call
// and the future reports CANCELLED.
#pragma once

#include <initializer_list>
#include <memory>

#include "common/coordinator/etcd/async_call_fwd.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/txn.h"
// The window is the key-value service's (its generated stub is a nested class
// that only the generated header declares); the request is held whole.
#include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace plimb::tesk::common::coordinator::etcd {

class EtcdTxn final : public Txn {
 public:
  using Window = AsyncCallWindow<etcdserverpb::KV::Stub>;

  // An open transaction with an empty request, on the key-value object's
  // window and token.
  EtcdTxn(std::shared_ptr<Window> window, std::shared_ptr<AuthToken> token);

  // Sends the transaction. A second Commit after one was sent returns a
  // future without a state ("Invalid Future."). When the token cannot be
  // attached, or a clause given to FillCmps is incomplete (never compared),
  // the future is ready with that error, nothing is sent and the
  // transaction stays open. The result's revision is always 0; `responses`
  // holds one OpResult per operation of the branch that ran.
  future::Future<TxnResult> Commit() override;

  void FillCmps(std::initializer_list<Cmp> cmps) override;
  void FillThenOps(std::initializer_list<Op> ops) override;
  void FillElseOps(std::initializer_list<Op> ops) override;

 private:
  // A retry's transaction: `request` as it was sent, and its attempt number.
  EtcdTxn(std::shared_ptr<Window> window, std::shared_ptr<AuthToken> token,
          etcdserverpb::TxnRequest request, int attempt);

  std::shared_ptr<Window> window;
  std::shared_ptr<AuthToken> token;
  etcdserverpb::TxnRequest request;
  Error invalid;           // the first incomplete clause's error, else clear
  int attempt = 1;         // of the commit, from 1
  bool committed = false;  // a commit has been sent
};

}  // namespace plimb::tesk::common::coordinator::etcd
