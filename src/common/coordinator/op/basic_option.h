// BasicOption<Target>: a change to a `Target` record, held as a function
// object; the common form of OpOption, LeaseOption and CompactOption.
//
// An option holds copies of its arguments only, so it can be kept, copied and
// applied any number of times, on any thread, to any record. An empty option
// (default-built or moved-from) changes nothing.
#pragma once

#include <functional>
#include <utility>

namespace plimb::tesk::common::coordinator {

template <typename Target>
class BasicOption {
 public:
  using Function = std::function<void(Target&)>;

  BasicOption() = default;
  explicit BasicOption(Function fn) : fn_(std::move(fn)) {}

  // Applies the option to `target`; an empty option does nothing. An
  // exception the option raises passes to the caller.
  void operator()(Target& target) const {
    if (fn_) fn_(target);
  }

 private:
  Function fn_;
};

}  // namespace plimb::tesk::common::coordinator
