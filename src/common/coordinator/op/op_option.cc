/*
 * Turns each modifier into a closure that holds its arguments by value and writes Op's private
 * fields when applied; no Op changes before that. Most closures set one independent field, so
 * their order does not matter. The prefix, from-key and range options all write the range end, so
 * the last one applied decides it, and the first two also read the key at that moment. The WithTop
 * family bundles prefix, sort and limit.
 */
#include "common/coordinator/op/op_option.h"

#include <memory>
#include <utility>

#include "common/coordinator/op/op.h"
#include "common/coordinator/op/op_util.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator {
namespace {

// The single byte `b` in a vector of its own (offset 0, length 1).
Bytes SingleByte(unsigned char b) {
  return Bytes(std::make_shared<const Bytes::Vector>(1, b), 0, 1);
}

}  // namespace

OpOption OpOption::WithLease(int64_t lease_id) {
  return OpOption([lease_id](Op& op) {
    op.lease_ = lease_id;
    // Written once per application, not per operation: a get with options logs it at least twice,
    // first from the prefix check on a scratch Op and then from the real one.
    TESK_LOG(coordinator_logger, debug) << "WithLease, lease id:" << lease_id;
  });
}

OpOption OpOption::WithLimit(int32_t limit) {
  return OpOption([limit](Op& op) { op.limit_ = limit; });
}

OpOption OpOption::WithRev(int64_t rev) {
  return OpOption([rev](Op& op) { op.rev_ = rev; });
}

OpOption OpOption::WithSort(SortOption::Target target, SortOption::Order order) {
  // Ascending key order is stored as NONE, so Op::IsSortOptionValid answers false and the
  // accessors report no sort.
  if (target == SortOption::KEY && order == SortOption::ASCEND) order = SortOption::NONE;
  // Built once and const, so every copy of the option and every Op it is applied to can share this
  // one object; applying it copies only the pointer.
  auto sort = std::make_shared<const SortOption>(SortOption{target, order});
  return OpOption([sort = std::move(sort)](Op& op) { op.sort_ = sort; });
}

OpOption OpOption::WithPrefix() {
  return OpOption([](Op& op) {
    TESK_LOG(coordinator_logger, debug) << "WithPrefix";
    if (op.key_.empty()) {
      op.key_ = SingleByte(0x01);
      TESK_LOG(coordinator_logger, debug) << "WithPrefix1";
    }
    // Derived from the key present when the option runs, so a WithKey on the Op afterwards does
    // not move the range end.
    op.range_end_ = op_util::GetPrefix(op.key_);
    // The mark is what Op::IsOptsWithPrefix looks for; the range end alone would not show which
    // option wrote it.
    op.with_prefix_ = true;
  });
}

OpOption OpOption::WithFromKey() {
  return OpOption([](Op& op) {
    TESK_LOG(coordinator_logger, debug) << "WithFromKey";
    // With the range end 0x00 set below, an empty key becomes a range that starts at the single
    // byte 0x01 and has no upper bound.
    if (op.key_.empty()) {
      TESK_LOG(coordinator_logger, debug) << "WithFromKey1";
      op.key_ = SingleByte(0x01);
    }
    op.range_end_ = SingleByte(0x00);
    op.with_from_key_ = true;
  });
}

OpOption OpOption::WithRange(Bytes range_end) {
  // Copied rather than moved out, since the same option can be applied again. It sets no mark, so
  // combining it with WithPrefix passes the conflict check and the later of the two sets the range
  // end.
  return OpOption([range_end = std::move(range_end)](Op& op) { op.range_end_ = range_end; });
}

OpOption OpOption::WithCheckWatch() {
  return OpOption([](Op& op) {
    TESK_LOG(coordinator_logger, debug) << "WithCheckWatch";
    op.check_watch_kv_ = true;
  });
}

OpOption OpOption::WithSerializable() {
  return OpOption([](Op& op) { op.serializable_ = true; });
}
OpOption OpOption::WithKeysOnly() {
  return OpOption([](Op& op) { op.keys_only_ = true; });
}
OpOption OpOption::WithCountOnly() {
  return OpOption([](Op& op) { op.count_only_ = true; });
}

OpOption OpOption::WithMinModRev(int64_t rev) {
  return OpOption([rev](Op& op) { op.min_mod_rev_ = rev; });
}
OpOption OpOption::WithMaxModRev(int64_t rev) {
  return OpOption([rev](Op& op) { op.max_mod_rev_ = rev; });
}
OpOption OpOption::WithMinCreateRev(int64_t rev) {
  return OpOption([rev](Op& op) { op.min_create_rev_ = rev; });
}
OpOption OpOption::WithMaxCreateRev(int64_t rev) {
  return OpOption([rev](Op& op) { op.max_create_rev_ = rev; });
}

OpOption OpOption::WithProgressNotify() {
  return OpOption([](Op& op) { op.progress_notify_ = true; });
}
OpOption OpOption::WithCreatedNotify() {
  return OpOption([](Op& op) { op.created_notify_ = true; });
}
OpOption OpOption::WithFilterPut() {
  return OpOption([](Op& op) { op.filter_put_ = true; });
}
OpOption OpOption::WithFilterDelete() {
  return OpOption([](Op& op) { op.filter_delete_ = true; });
}

OpOption OpOption::WithPrevKV() {
  return OpOption([](Op& op) { op.prev_kv_ = true; });
}
OpOption OpOption::WithFragment() {
  return OpOption([](Op& op) { op.fragment_ = true; });
}
OpOption OpOption::WithIgnoreValue() {
  return OpOption([](Op& op) { op.ignore_value_ = true; });
}
OpOption OpOption::WithIgnoreLease() {
  return OpOption([](Op& op) { op.ignore_lease_ = true; });
}

std::vector<OpOption> OpOption::WithTop(SortOption::Target target, SortOption::Order order) {
  // Returned as a vector, which Op::OpWatch takes directly, while the get, put and delete
  // factories take an initializer list.
  return {WithPrefix(), WithSort(target, order), WithLimit(1)};
}
std::vector<OpOption> OpOption::WithFirstCreate() {
  return WithTop(SortOption::CREATE, SortOption::ASCEND);
}
std::vector<OpOption> OpOption::WithLastCreate() {
  return WithTop(SortOption::CREATE, SortOption::DESCEND);
}
std::vector<OpOption> OpOption::WithFirstKey() {
  // The sort becomes NONE inside WithSort, so this amounts to a prefix and a limit of 1, relying
  // on the store's own key order.
  return WithTop(SortOption::KEY, SortOption::ASCEND);
}
std::vector<OpOption> OpOption::WithLastKey() {
  return WithTop(SortOption::KEY, SortOption::DESCEND);
}
std::vector<OpOption> OpOption::WithFirstRev() {
  return WithTop(SortOption::MOD, SortOption::ASCEND);
}
std::vector<OpOption> OpOption::WithLastRev() {
  // Orders the prefix's keys by modification revision, highest first, and keeps one: of revisions
  // 5, 9 and 7, the record at 9.
  return WithTop(SortOption::MOD, SortOption::DESCEND);
}

}  // namespace plimb::tesk::common::coordinator
