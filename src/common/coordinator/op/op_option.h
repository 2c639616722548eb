// OpOption: a change to an Op, made by a named factory (WithPrefix, WithRev,
// WithLimit, ...) and applied by the Op factories, Op::ApplyOpts or a back
// end. The key-value and watch interfaces take lists of them.
//
// Like every BasicOption it holds copies of its arguments only, applies any
// number of times on any thread, and changes nothing when empty. WithLease,
// WithCheckWatch, WithPrefix and WithFromKey write debug records on
// coordinator_logger each time they are applied.
#pragma once

#include <cstdint>
#include <vector>

#include "common/coordinator/op/basic_option.h"
#include "common/coordinator/op/sort_option.h"
#include "common/coordinator/slice.h"

namespace plimb::tesk::common::coordinator {

class Op;

class OpOption : public BasicOption<Op> {
 public:
  using BasicOption<Op>::BasicOption;

  // Lease to attach to the written key (PUT).
  static OpOption WithLease(int64_t lease_id);
  // Most keys a range read returns.
  static OpOption WithLimit(int32_t limit);
  // Revision to read at (GET); start revision of a watch (WATCH).
  static OpOption WithRev(int64_t rev);
  // Sort of a range read. KEY with ASCEND is the store's natural order and
  // is stored as order NONE.
  static OpOption WithSort(SortOption::Target target, SortOption::Order order);
  // Range end covering every key that begins with the Op's key (apply it
  // after the key is set). An empty key becomes the byte 0x01 first, so the
  // range is [0x01, 0x02).
  static OpOption WithPrefix();
  // Range end 0x00: every key from the Op's key on. An empty key becomes the
  // byte 0x01 first.
  static OpOption WithFromKey();
  // Range end `range_end`; the option keeps its own copy of the slice.
  static OpOption WithRange(Bytes range_end);
  // Native range delete: ask the server to check the key's watchers.
  static OpOption WithCheckWatch();
  static OpOption WithSerializable();
  static OpOption WithKeysOnly();
  static OpOption WithCountOnly();
  static OpOption WithMinModRev(int64_t rev);
  static OpOption WithMaxModRev(int64_t rev);
  static OpOption WithMinCreateRev(int64_t rev);
  static OpOption WithMaxCreateRev(int64_t rev);
  static OpOption WithProgressNotify();
  static OpOption WithCreatedNotify();
  static OpOption WithFilterPut();
  static OpOption WithFilterDelete();
  static OpOption WithPrevKV();
  static OpOption WithFragment();
  static OpOption WithIgnoreValue();
  static OpOption WithIgnoreLease();

  // WithPrefix, WithSort(target, order), WithLimit(1): the first key under a
  // prefix by the given sort.
  static std::vector<OpOption> WithTop(SortOption::Target target, SortOption::Order order);
  static std::vector<OpOption> WithFirstCreate();  // CREATE, ASCEND
  static std::vector<OpOption> WithLastCreate();   // CREATE, DESCEND
  static std::vector<OpOption> WithFirstKey();     // KEY, ASCEND
  static std::vector<OpOption> WithLastKey();      // KEY, DESCEND
  static std::vector<OpOption> WithFirstRev();     // MOD, ASCEND
  static std::vector<OpOption> WithLastRev();      // MOD, DESCEND
};

}  // namespace plimb::tesk::common::coordinator
