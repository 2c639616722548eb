/*
 * Builds operations by setting the kind and key first and applying options afterwards, because
 * some options read or replace the key. Gets and deletes with options take a stricter path that
 * first tries the options on scratch objects to find a conflict. Puts and watches apply theirs
 * directly, and transactions copy the given clauses and operations.
 */
#include "common/coordinator/op/op.h"

#include <stdexcept>
#include <utility>

namespace plimb::tesk::common::coordinator {

Op Op::OfKind(OpType type, Bytes key) {
  Op op;
  op.type_ = type;
  op.key_ = std::move(key);
  return op;
}

Op Op::OpGet(Bytes key) { return OfKind(GET, std::move(key)); }

Op Op::OpGet(Bytes key, std::initializer_list<OpOption> opts) {
  return OpRangeWithOptions(GET, std::move(key), opts);
}

Op Op::OpPut(Bytes key, Bytes value) {
  Op op = OfKind(PUT, std::move(key));
  op.value_ = std::move(value);
  return op;
}

Op Op::OpPut(Bytes key, Bytes value, std::initializer_list<OpOption> opts) {
  Op op = OpPut(std::move(key), std::move(value));
  op.ApplyOpts(opts);
  return op;
}

Op Op::OpDelete(Bytes key) { return OfKind(DELETE, std::move(key)); }

Op Op::OpDelete(Bytes key, std::initializer_list<OpOption> opts) {
  return OpRangeWithOptions(DELETE, std::move(key), opts);
}

Op Op::OpRangeWithOptions(OpType type, Bytes key, std::initializer_list<OpOption> opts) {
  // Each check applies the whole list to a scratch Op, the second only if the first found a prefix
  // mark. An option may therefore run up to three times for one operation and must give the same
  // effect each time.
  if (IsOptsWithPrefix(opts) && IsOptsWithFromKey(opts)) {
    throw std::invalid_argument(
        "`WithPrefix` and `WithFromKey` cannot be set at the same time, choose one");
  }
  Op op = OfKind(type, std::move(key));
  op.ApplyOpts(opts);  // after the key: range options see the final key
  return op;
}

Op Op::OpWatch(Bytes key, const std::vector<OpOption>& opts) {
  Op op = OfKind(WATCH, std::move(key));
  for (const OpOption& opt : opts) opt(op);
  return op;
}

Op Op::OpTxn(const std::vector<Op>& ops) {
  Op op = OfKind(TXN, Bytes());
  op.txn_.then_ops = ops;
  return op;
}

Op Op::OpTxn(const std::vector<Cmp>& cmps, const std::vector<Op>& then_ops,
             const std::vector<Op>& else_ops) {
  Op op = OfKind(TXN, Bytes());
  op.txn_.cmps = cmps;
  op.txn_.then_ops = then_ops;
  op.txn_.else_ops = else_ops;
  return op;
}

bool Op::IsOptsWithPrefix(std::initializer_list<OpOption> opts) {
  // An option is an opaque function object, so running it is the way to learn what it sets. The
  // scratch key is empty here, whatever key the real operation has.
  Op trial;
  trial.ApplyOpts(opts);
  return trial.with_prefix_;
}

bool Op::IsOptsWithFromKey(std::initializer_list<OpOption> opts) {
  Op trial;
  trial.ApplyOpts(opts);
  return trial.with_from_key_;
}

void Op::ApplyOpts(std::initializer_list<OpOption> opts) {
  for (const OpOption& opt : opts) opt(*this);
}

}  // namespace plimb::tesk::common::coordinator
