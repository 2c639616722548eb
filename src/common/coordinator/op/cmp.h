// Cmp: one compare clause of a transaction. It compares one attribute of a
// key, or of every key of a range, with a number or a byte value: the
// version, the create revision, the modification revision, the value or the
// lease. When every clause of a transaction holds, its then-operations run,
// otherwise its else-operations.
//
// Built by a factory that names the attribute, completed by Compare with an
// operator text ("=", ">", "<", "!=" or "!") and the number or value:
//   Cmp::Compare(Cmp::Version(key), "=", 0)   // holds when key does not exist
//
// A plain copyable value; copies share the byte vectors of their slices.
// Takes no locks: each clause belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <utility>

#include "common/coordinator/slice.h"

namespace plimb::tesk::common::coordinator {

class Cmp {
 public:
  // Numbered as the compare enumerations of the etcd v3 API.
  enum Result : int32_t { EQUAL = 0, GREATER = 1, LESS = 2, NOT_EQUAL = 3 };
  enum Target : int32_t { VERSION = 0, CREATE = 1, MOD = 2, VALUE = 3, LEASE = 4 };

  // Factories: a clause on `key` for the named target, no comparison yet
  // (result -1), item 0, empty value and range end.
  static Cmp Version(Bytes key) { return Cmp(VERSION, std::move(key)); }
  static Cmp CreateRevision(Bytes key) { return Cmp(CREATE, std::move(key)); }
  static Cmp ModRevision(Bytes key) { return Cmp(MOD, std::move(key)); }
  static Cmp Value(Bytes key) { return Cmp(VALUE, std::move(key)); }
  static Cmp Lease(Bytes key) { return Cmp(LEASE, std::move(key)); }

  // Sets the comparison from the operator text (op_util::CmpResult), then
  // stores the compared number (set_item) or value (set_value). Throws as
  // those do; a failed Compare keeps its new result and its old item or
  // value. The lvalue forms return `cmp`, the rvalue forms a copy of the
  // completed clause.
  static Cmp& Compare(Cmp& cmp, const char* op, int64_t item);
  static Cmp Compare(Cmp&& cmp, const char* op, int64_t item);
  static Cmp& Compare(Cmp& cmp, const char* op, Bytes value);
  static Cmp Compare(Cmp&& cmp, const char* op, Bytes value);

  // How the attribute is compared; -1 until Compare ran.
  Result get_result() const { return result_; }
  Target get_target() const { return target_; }
  const Bytes& Key() const { return key_; }
  // The compared bytes, for target VALUE.
  const Bytes& Value() const { return value_; }
  // The range end: empty for the key alone, else the Op range convention.
  const Bytes& End() const { return range_end_; }
  // The compared number, for every target but VALUE.
  int64_t Item() const { return item_; }

  void WithKey(Bytes key) { key_ = std::move(key); }
  // Stores `value` whatever the target; set_value checks it.
  void WithValue(Bytes value) { value_ = std::move(value); }
  Cmp& WithRange(Bytes range_end) {
    range_end_ = std::move(range_end);
    return *this;
  }
  // Range end = op_util::GetPrefix(key): every key that begins with the key.
  // An empty key stays empty, so its range end 0x00 covers every key.
  Cmp& WithPrefix();

  // Store the compared number or value. Throw std::runtime_error
  // "Invalid compare type: " + target number when the target takes the other
  // kind (set_item: every target but VALUE; set_value: VALUE only).
  void set_item(int64_t item);
  void set_value(Bytes value);

 private:
  Cmp(Target target, Bytes key) : target_(target), key_(std::move(key)) {}

  Result result_ = static_cast<Result>(-1);
  Target target_;
  Bytes key_;
  int64_t item_ = 0;
  Bytes value_;
  Bytes range_end_;
};

}  // namespace plimb::tesk::common::coordinator
