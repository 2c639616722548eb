/*
 * Completes a compare clause in two steps: the operator text becomes a result code, then the
 * operand passes through a setter that checks it against the clause's target. A number given to a
 * VALUE clause, or bytes given to any other, throws.
 */
#include "common/coordinator/op/cmp.h"

#include <stdexcept>
#include <string>

#include "common/coordinator/op/op_util.h"

namespace plimb::tesk::common::coordinator {
namespace {

[[noreturn]] void ThrowInvalidType(Cmp::Target target) {
  throw std::runtime_error("Invalid compare type: " + std::to_string(static_cast<int32_t>(target)));
}

}  // namespace

Cmp& Cmp::Compare(Cmp& cmp, const char* op, int64_t item) {
  cmp.result_ = op_util::CmpResult(op);
  cmp.set_item(item);
  return cmp;
}

Cmp Cmp::Compare(Cmp&& cmp, const char* op, int64_t item) {
  // The named `cmp` is an lvalue here, so this picks the reference overload instead of calling
  // itself.
  return Compare(cmp, op, item);
}

Cmp& Cmp::Compare(Cmp& cmp, const char* op, Bytes value) {
  cmp.result_ = op_util::CmpResult(op);
  cmp.set_value(std::move(value));
  return cmp;
}

Cmp Cmp::Compare(Cmp&& cmp, const char* op, Bytes value) {
  return Compare(cmp, op, std::move(value));
}

Cmp& Cmp::WithPrefix() {
  // Computed from the key as it is now; a later WithKey leaves this range end unchanged.
  range_end_ = op_util::GetPrefix(key_);
  return *this;
}

void Cmp::set_item(int64_t item) {
  if (target_ != VERSION && target_ != CREATE && target_ != MOD && target_ != LEASE) {
    ThrowInvalidType(target_);
  }
  item_ = item;
}

void Cmp::set_value(Bytes value) {
  if (target_ != VALUE) ThrowInvalidType(target_);
  value_ = std::move(value);
}

}  // namespace plimb::tesk::common::coordinator
