// Txn: one transaction being built, made by KV::BeginTxn and owned by the
// caller. Fill it with compare clauses and the operations to run when every
// clause holds (then) or when one does not (else), then Commit it once.
// Not thread-safe: one thread builds and commits a transaction.
#pragma once

#include <initializer_list>

#include "common/coordinator/future/future.h"
#include "common/coordinator/kv_results.h"
#include "common/coordinator/op/cmp.h"
#include "common/coordinator/op/op.h"

namespace plimb::tesk::common::coordinator {

class Txn {
 public:
  virtual ~Txn() = default;

  // Sends the transaction. The result holds one response per operation run.
  virtual future::Future<TxnResult> Commit() = 0;

  // Adds compare clauses.
  virtual void FillCmps(std::initializer_list<Cmp> cmps) = 0;

  // Adds the operations run when every clause holds.
  virtual void FillThenOps(std::initializer_list<Op> ops) = 0;

  // Adds the operations run otherwise.
  virtual void FillElseOps(std::initializer_list<Op> ops) = 0;
};

}  // namespace plimb::tesk::common::coordinator
