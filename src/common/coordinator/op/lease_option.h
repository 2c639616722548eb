// LeaseOption: a change to a LeaseOp, the options record of a lease
// operation, in the pattern of OpOption. An empty option changes nothing.
// Options hold copies of their arguments only; any thread may apply them.
#pragma once

#include <functional>
#include <utility>

namespace plimb::tesk::common::coordinator {

struct LeaseOp {
  bool attached_keys = false;  // also list the keys attached to the lease
};

class LeaseOption {
 public:
  using Function = std::function<void(LeaseOp&)>;

  LeaseOption() = default;
  explicit LeaseOption(Function fn) : fn_(std::move(fn)) {}

  void operator()(LeaseOp& op) const {
    if (fn_) fn_(op);
  }

  static LeaseOption WithAttachedKeys() {
    return LeaseOption([](LeaseOp& op) { op.attached_keys = true; });
  }

 private:
  Function fn_;
};

}  // namespace plimb::tesk::common::coordinator
