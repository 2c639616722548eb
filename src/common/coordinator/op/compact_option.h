// CompactOption: a change to a CompactOp, the options record of KV::Compact,
// (see BasicOption). No back end offers compaction yet, so nothing reads it.
#pragma once

#include "common/coordinator/op/basic_option.h"

namespace plimb::tesk::common::coordinator {

struct CompactOp {
  bool physical = false;  // wait until the compaction is applied physically
};

class CompactOption : public BasicOption<CompactOp> {
 public:
  using BasicOption<CompactOp>::BasicOption;

  static CompactOption WithCompactPhysical() {
    return CompactOption([](CompactOp& op) { op.physical = true; });
  }
};

}  // namespace plimb::tesk::common::coordinator
