// SortOption: the sort target and order of a range read. An Op holds it
// through a shared pointer; it is immutable once built.
#pragma once

#include <cstdint>

namespace plimb::tesk::common::coordinator {

struct SortOption {
  // Numbered as the sort enumerations of the etcd v3 range request.
  enum Target : int32_t { KEY = 0, VERSION = 1, CREATE = 2, MOD = 3, VALUE = 4 };
  enum Order : int32_t { NONE = 0, ASCEND = 1, DESCEND = 2 };

  Target target = KEY;
  Order order = NONE;
};

}  // namespace plimb::tesk::common::coordinator
