// CompactOption: a change to a CompactOp, the options record of KV::Compact,
// in the pattern of OpOption. No back end offers compaction yet, so nothing
// reads it. An empty option changes nothing.
#pragma once

#include <functional>
#include <utility>

namespace plimb::tesk::common::coordinator {

struct CompactOp {
  bool physical = false;  // wait until the compaction is applied physically
};

class CompactOption {
 public:
  using Function = std::function<void(CompactOp&)>;

  CompactOption() = default;
  explicit CompactOption(Function fn) : fn_(std::move(fn)) {}

  void operator()(CompactOp& op) const {
    if (fn_) fn_(op);
  }

  static CompactOption WithCompactPhysical() {
    return CompactOption([](CompactOp& op) { op.physical = true; });
  }

 private:
  Function fn_;
};

}  // namespace plimb::tesk::common::coordinator
