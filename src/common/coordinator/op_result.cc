/*
 * Shares one heap record among copies of a holder through a separate atomic counter, and frees
 * both when the last holder lets go. The record is kept as an untyped pointer, so the kind stored
 * beside it decides every cast, copy and delete, and the two must change together. Copying adds a
 * share, moving passes one on without touching the counter, and the typed release calls go through
 * HandOut, which gives up the share but leaves the kind.
 */
#include "common/coordinator/op_result.h"

#include <utility>

#include "common/coordinator/kv_results.h"

namespace plimb::tesk::common::coordinator {
namespace {

// Each record type gets its own instance, made on first use. It is not deleted, so references stay
// valid even while other statics are being destroyed.
template <typename R>
const R& EmptyRecord() {
  static const R* const empty = new R();  // lives until the process exits
  return *empty;
}

// A void pointer cannot be deleted as such: the kind picks the real type, whose destructor then
// runs.
void DeleteRecord(int32_t kind, void* record) {
  switch (kind) {
    case OpResult::kRange: delete static_cast<RangeResult*>(record); break;
    case OpResult::kPut: delete static_cast<PutResult*>(record); break;
    case OpResult::kDeleteRange: delete static_cast<DeleteRangeResult*>(record); break;
    case OpResult::kTxn: delete static_cast<TxnResult*>(record); break;
    default: break;
  }
}

void* CopyRecord(int32_t kind, const void* record) {
  switch (kind) {
    case OpResult::kRange: return new RangeResult(*static_cast<const RangeResult*>(record));
    case OpResult::kPut: return new PutResult(*static_cast<const PutResult*>(record));
    case OpResult::kDeleteRange:
      return new DeleteRangeResult(*static_cast<const DeleteRangeResult*>(record));
    case OpResult::kTxn: return new TxnResult(*static_cast<const TxnResult*>(record));
    default: return nullptr;
  }
}

}  // namespace

// No counter is made for a null record; Release takes a null counter to mean that there is nothing
// to free.
OpResult::OpResult(RangeResult* result)
    : result_case_(kRange), result_(result), refcount_(result ? new std::atomic<int32_t>(1) : nullptr) {}
OpResult::OpResult(PutResult* result)
    : result_case_(kPut), result_(result), refcount_(result ? new std::atomic<int32_t>(1) : nullptr) {}
OpResult::OpResult(DeleteRangeResult* result)
    : result_case_(kDeleteRange), result_(result), refcount_(result ? new std::atomic<int32_t>(1) : nullptr) {}
OpResult::OpResult(TxnResult* result)
    : result_case_(kTxn), result_(result), refcount_(result ? new std::atomic<int32_t>(1) : nullptr) {}

OpResult::OpResult(OpResult&& other) noexcept
    : result_case_(std::exchange(other.result_case_, kNone)),
      result_(std::exchange(other.result_, nullptr)),
      refcount_(std::exchange(other.refcount_, nullptr)) {}

OpResult& OpResult::operator=(const OpResult& other) noexcept {
  if (this == &other) return *this;
  // An empty source empties the target; CopyFrom alone would keep it.
  if (other.result_case_ == kNone) {
    Release();
  } else {
    CopyFrom(other);  // takes the new share before it releases the old one
  }
  return *this;
}

OpResult& OpResult::operator=(OpResult&& other) noexcept {
  if (this != &other) {
    // Release leaves this holder empty, so the swaps hand that empty state to the source.
    Release();
    std::swap(result_case_, other.result_case_);
    std::swap(result_, other.result_);
    std::swap(refcount_, other.refcount_);
  }
  return *this;
}

void OpResult::CopyFrom(const OpResult& other) noexcept {
  if (other.result_case_ == kNone || &other == this) return;
  // Take the new share, and read `other`, before dropping the old one: both
  // may be the same record, and `other` may live inside the old record (a
  // response of the transaction this holder held).
  const int32_t kind = other.result_case_;
  void* const record = other.result_;
  std::atomic<int32_t>* const refcount = other.refcount_;
  // Relaxed order is enough for an increment, as the share that `other` still has keeps the record
  // alive meanwhile.
  if (refcount != nullptr) refcount->fetch_add(1, std::memory_order_relaxed);
  Release();
  result_case_ = kind;
  result_ = record;
  refcount_ = refcount;
}

void OpResult::Release() noexcept {
  // fetch_sub returns the old value, so 1 marks the last holder. Acquire-release order makes the
  // other holders' use of the record finish before it is deleted.
  if (refcount_ != nullptr && refcount_->fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete refcount_;
    if (result_ != nullptr) DeleteRecord(result_case_, result_);
  }
  result_case_ = kNone;
  result_ = nullptr;
  refcount_ = nullptr;
}

// With a count of 1 the caller gets the record itself and only the counter is freed; with a count
// of 2 the caller gets a copy and the count falls to 1.
void* OpResult::HandOut() {
  void* record = result_;
  if (refcount_->load(std::memory_order_acquire) != 1) {
    // Shared: the others keep the record; the caller gets its own copy.
    record = CopyRecord(result_case_, result_);
    // The copy is made before this share is given up, since the record could be freed right after.
    // If the other holders left after the load above, the old value here is 1 and the original
    // must be freed too.
    if (refcount_->fetch_sub(1, std::memory_order_acq_rel) == 1) {
      DeleteRecord(result_case_, result_);  // the others let go meanwhile
      delete refcount_;
    }
  } else {
    delete refcount_;
  }
  result_ = nullptr;
  refcount_ = nullptr;  // handed out: only the kind stays
  return record;
}

const RangeResult& OpResult::GetRangeResult() const {
  return HasRangeResult() ? *static_cast<const RangeResult*>(result_) : EmptyRecord<RangeResult>();
}
const PutResult& OpResult::GetPutResult() const {
  return HasPutResult() ? *static_cast<const PutResult*>(result_) : EmptyRecord<PutResult>();
}
const DeleteRangeResult& OpResult::GetDeleteRangeResult() const {
  return HasDeleteRangeResult() ? *static_cast<const DeleteRangeResult*>(result_)
                                : EmptyRecord<DeleteRangeResult>();
}
const TxnResult& OpResult::GetTxnResult() const {
  return HasTxnResult() ? *static_cast<const TxnResult*>(result_) : EmptyRecord<TxnResult>();
}

RangeResult* OpResult::ReleaseRangeResult() {
  return HasRangeResult() ? static_cast<RangeResult*>(HandOut()) : nullptr;
}
PutResult* OpResult::ReleasePutResult() {
  return HasPutResult() ? static_cast<PutResult*>(HandOut()) : nullptr;
}
DeleteRangeResult* OpResult::ReleaseDeleteRangeResult() {
  return HasDeleteRangeResult() ? static_cast<DeleteRangeResult*>(HandOut()) : nullptr;
}
TxnResult* OpResult::ReleaseTxnResult() {
  return HasTxnResult() ? static_cast<TxnResult*>(HandOut()) : nullptr;
}

}  // namespace plimb::tesk::common::coordinator
