// Op: one key-value operation: a range read (GET), a write of one key (PUT),
// a range delete (DELETE), a watch (WATCH) or a transaction (TXN). It carries
// the key, the range end, the value and every modifier the key-value
// interface knows; a transaction also carries its compare clauses and its
// then- and else-operations. Back ends read an Op through its accessors and
// turn it into their own requests.
//
// Key ranges follow the etcd v3 convention: an empty range end means the key
// alone; otherwise every key from the key up to, not including, the range
// end; a range end of the single byte 0x00 means every key from the key on.
//
// A plain copyable value. Copies share the key, value and range bytes and the
// SortOption, none of which is ever changed once built (setters and options
// replace them whole), so a copy stays independent of its source. Takes no
// locks: each Op belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "common/coordinator/op/cmp.h"
#include "common/coordinator/op/op_option.h"
#include "common/coordinator/op/sort_option.h"
#include "common/coordinator/slice.h"

namespace plimb::tesk::common::coordinator {

class Op {
 public:
  enum OpType : int32_t { NONE = 0, GET = 1, PUT = 2, DELETE = 3, TXN = 4, WATCH = 5 };

  // The transaction part: the clauses, then the operations run when every
  // clause holds, and those run otherwise.
  struct TxnPart {
    std::vector<Cmp> cmps;
    std::vector<Op> then_ops;
    std::vector<Op> else_ops;
  };

  // Kind NONE, empty key, range end and value, every other field 0 or false.
  Op() = default;

  // Factories. Each takes the key and value slices over. The Get and Delete
  // forms with options throw std::invalid_argument "`WithPrefix` and
  // `WithFromKey` cannot be set at the same time, choose one" when the
  // options set both (nothing is built); the other forms do not check, and
  // the option applied last sets the range end. An exception that an option
  // raises passes to the caller.
  static Op OpGet(Bytes key);
  static Op OpGet(Bytes key, std::initializer_list<OpOption> opts);
  static Op OpPut(Bytes key, Bytes value);
  static Op OpPut(Bytes key, Bytes value, std::initializer_list<OpOption> opts);
  static Op OpDelete(Bytes key);
  static Op OpDelete(Bytes key, std::initializer_list<OpOption> opts);
  static Op OpWatch(Bytes key, const std::vector<OpOption>& opts);
  // A transaction that runs `ops` unconditionally: no clauses, no else.
  static Op OpTxn(const std::vector<Op>& ops);
  static Op OpTxn(const std::vector<Cmp>& cmps, const std::vector<Op>& then_ops,
                  const std::vector<Op>& else_ops);

  // Whether applying `opts`, in order, to a default Op sets the prefix mark
  // (WithPrefix) or the from-key mark (WithFromKey).
  static bool IsOptsWithPrefix(std::initializer_list<OpOption> opts);
  static bool IsOptsWithFromKey(std::initializer_list<OpOption> opts);

  // Applies `opts` in order; when two set the same field, the later wins.
  void ApplyOpts(std::initializer_list<OpOption> opts);

  // Setters: replace the slice, sharing its bytes.
  void WithKey(Bytes key) { key_ = std::move(key); }
  void WithValue(Bytes value) { value_ = std::move(value); }
  void WithRange(Bytes range_end) { range_end_ = std::move(range_end); }

  OpType Type() const { return type_; }
  bool IsGet() const { return type_ == GET; }
  bool IsPut() const { return type_ == PUT; }
  bool IsDelete() const { return type_ == DELETE; }
  bool IsWatch() const { return type_ == WATCH; }
  bool IsTxn() const { return type_ == TXN; }

  const Bytes& Key() const { return key_; }
  const Bytes& Range() const { return range_end_; }
  const Bytes& Value() const { return value_; }
  int32_t Limit() const { return limit_; }
  int64_t Rev() const { return rev_; }
  int64_t Lease() const { return lease_; }
  int64_t MinModRev() const { return min_mod_rev_; }
  int64_t MaxModRev() const { return max_mod_rev_; }
  int64_t MinCreateRev() const { return min_create_rev_; }
  int64_t MaxCreateRev() const { return max_create_rev_; }
  bool IsSerializable() const { return serializable_; }
  bool IsKeysOnly() const { return keys_only_; }
  bool IsCountOnly() const { return count_only_; }
  bool IsPrevKV() const { return prev_kv_; }
  bool IsCheckWatchKV() const { return check_watch_kv_; }
  bool IsIgnoreValue() const { return ignore_value_; }
  bool IsIgnoreLease() const { return ignore_lease_; }
  bool IsWithProgressNotify() const { return progress_notify_; }
  bool IsWithFilterPut() const { return filter_put_; }
  bool IsWithFilterDelete() const { return filter_delete_; }
  bool IsWithFragment() const { return fragment_; }

  // A sort option is present and its order is not NONE.
  bool IsSortOptionValid() const { return sort_ != nullptr && sort_->order != SortOption::NONE; }
  // The sort order when IsSortOptionValid(), else NONE.
  SortOption::Order SortOrder() const { return IsSortOptionValid() ? sort_->order : SortOption::NONE; }
  // The sort target when IsSortOptionValid(), else KEY.
  SortOption::Target SortTarget() const { return IsSortOptionValid() ? sort_->target : SortOption::KEY; }

  const std::vector<Cmp>& Cmps() const { return txn_.cmps; }
  const std::vector<Op>& ThenOps() const { return txn_.then_ops; }
  const std::vector<Op>& ElseOps() const { return txn_.else_ops; }
  const TxnPart& Txn() const { return txn_; }

 private:
  friend class OpOption;  // options write the fields directly

  // A default Op of kind `type` with `key`.
  static Op OfKind(OpType type, Bytes key);
  // GET or DELETE with options, after the conflict check.
  static Op OpRangeWithOptions(OpType type, Bytes key, std::initializer_list<OpOption> opts);

  OpType type_ = NONE;
  Bytes key_;
  Bytes range_end_;
  Bytes value_;
  int32_t limit_ = 0;
  std::shared_ptr<const SortOption> sort_;  // none until WithSort
  bool serializable_ = false;
  bool keys_only_ = false;
  bool count_only_ = false;
  int64_t min_mod_rev_ = 0;
  int64_t max_mod_rev_ = 0;
  int64_t min_create_rev_ = 0;
  int64_t max_create_rev_ = 0;
  int64_t rev_ = 0;
  bool prev_kv_ = false;
  bool check_watch_kv_ = false;
  bool fragment_ = false;
  bool ignore_value_ = false;
  bool ignore_lease_ = false;
  bool progress_notify_ = false;
  bool created_notify_ = false;  // set by WithCreatedNotify; nothing reads it
  bool filter_put_ = false;
  bool filter_delete_ = false;
  int64_t lease_ = 0;
  TxnPart txn_;
  bool with_prefix_ = false;     // WithPrefix was applied
  bool with_from_key_ = false;   // WithFromKey was applied
};

}  // namespace plimb::tesk::common::coordinator
