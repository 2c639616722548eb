// LeaseOption: a change to a LeaseOp, the options record of a lease
// operation (see BasicOption). Nothing in the library builds or applies one
// yet; it serves programs that link the library.
#pragma once

#include "common/coordinator/op/basic_option.h"

namespace plimb::tesk::common::coordinator {

struct LeaseOp {
  bool attached_keys = false;  // also list the keys attached to the lease
};

class LeaseOption : public BasicOption<LeaseOp> {
 public:
  using BasicOption<LeaseOp>::BasicOption;

  static LeaseOption WithAttachedKeys() {
    return LeaseOption([](LeaseOp& op) { op.attached_keys = true; });
  }
};

}  // namespace plimb::tesk::common::coordinator
