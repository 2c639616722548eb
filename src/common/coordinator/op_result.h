// OpResult: a holder of one range, put, delete-range or transaction result,
// the result of KV::Do and one response of a TxnResult.
//
// Copies share the held record through an atomic reference count, so copies
// are cheap and may be made and destroyed on different threads; the last
// holder frees the record. A single OpResult object is not safe for
// concurrent writes. Include "common/coordinator/kv_results.h" to read the
// records.
//
// States: empty (kind 0); holding (a kind and a shared record); handed out
// (a kind, no record, after a Release<Kind>Result). Release() returns any
// state to empty.
#pragma once

#include <atomic>
#include <cstdint>

namespace plimb::tesk::common::coordinator {

struct RangeResult;
struct PutResult;
struct DeleteRangeResult;
struct TxnResult;

class OpResult {
 public:
  // The kinds, numbered as the operation kinds of Op::OpType.
  static constexpr int32_t kNone = 0;
  static constexpr int32_t kRange = 1;
  static constexpr int32_t kPut = 2;
  static constexpr int32_t kDeleteRange = 3;
  static constexpr int32_t kTxn = 4;

  OpResult() noexcept = default;
  // Each takes over `result`, allocated with new. A null `result` gives a
  // holder of that kind in the handed-out state.
  explicit OpResult(RangeResult* result);
  explicit OpResult(PutResult* result);
  explicit OpResult(DeleteRangeResult* result);
  explicit OpResult(TxnResult* result);

  OpResult(const OpResult& other) noexcept { CopyFrom(other); }
  OpResult(OpResult&& other) noexcept;
  // Shares what `other` holds; an empty `other` leaves this holder empty.
  OpResult& operator=(const OpResult& other) noexcept;
  OpResult& operator=(OpResult&& other) noexcept;
  ~OpResult() { Release(); }

  int32_t GetResultCase() const { return result_case_; }

  // Whether the kind is that one and the record is still held.
  bool HasRangeResult() const { return Holds(kRange); }
  bool HasPutResult() const { return Holds(kPut); }
  bool HasDeleteRangeResult() const { return Holds(kDeleteRange); }
  bool HasTxnResult() const { return Holds(kTxn); }

  // The held record when the matching Has is true, otherwise a shared empty
  // record of that kind that lives until the process exits.
  const RangeResult& GetRangeResult() const;
  const PutResult& GetPutResult() const;
  const DeleteRangeResult& GetDeleteRangeResult() const;
  const TxnResult& GetTxnResult() const;

  // When the matching Has is true, hands the record to the caller, who then
  // owns it and deletes it; the holder keeps its kind and drops the record.
  // When other holders still share the record, they keep it and the caller
  // gets a copy. Otherwise returns null.
  RangeResult* ReleaseRangeResult();
  PutResult* ReleasePutResult();
  DeleteRangeResult* ReleaseDeleteRangeResult();
  TxnResult* ReleaseTxnResult();

  // Makes this holder share what `other` holds (kind and record). An empty
  // `other` changes nothing. Whatever this holder held before is released.
  void CopyFrom(const OpResult& other) noexcept;

  // Gives up this holder's share (the last holder frees the record) and
  // leaves the holder empty.
  void Release() noexcept;

 private:
  bool Holds(int32_t kind) const { return result_case_ == kind && result_ != nullptr; }
  // The record for the caller of Release<Kind>Result: this holder's own when
  // it is the sole holder, else a copy. REQUIRES: Holds(result_case_).
  void* HandOut();

  int32_t result_case_ = kNone;
  void* result_ = nullptr;                    // record of kind result_case_
  std::atomic<int32_t>* refcount_ = nullptr;  // holders sharing result_
};

}  // namespace plimb::tesk::common::coordinator
