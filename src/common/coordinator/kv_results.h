// Result records of the key-value operations (KV::Put, Get, Delete, BatchPut,
// BatchGet, Compact) and of transactions (Txn::Commit, KV::Do).
//
// Plain copyable values. Each begins with its `error` (clear exactly when the
// operation succeeded) and `revision` (the store revision the answer reports,
// 0 where the back end reports none). A default-built record is clear, zero
// and empty. A record is handed from the back end's thread to the caller's
// through a future; it is not safe for concurrent writes.
#pragma once

#include <cstdint>
#include <vector>

#include "common/coordinator/error.h"
#include "common/coordinator/key_value.h"
#include "common/coordinator/op_result.h"

namespace plimb::tesk::common::coordinator {

struct PutResult {
  Error error;
  int64_t revision = 0;
  KeyValue prev_kv;  // the key's previous record, where the back end reports one
};

struct RangeResult {
  Error error;
  int64_t revision = 0;
  std::vector<KeyValue> kvs;  // the records read, in the order of the answer
  bool more = false;          // more records matched than were returned
  int32_t count = 0;          // number of keys that matched, cut to 32 bits
};

struct DeleteRangeResult {
  Error error;
  int64_t revision = 0;
  int32_t deleted = 0;             // number of keys deleted
  std::vector<KeyValue> prev_kvs;  // the deleted records, when asked for
};

struct BatchPutResult {
  Error error;
  int64_t revision = 0;
  bool reserved = false;      // always false
  std::vector<KeyValue> kvs;  // the records the store returned for the batch
};

struct BatchGetResult {
  Error error;
  int64_t revision = 0;
  int64_t reserved = 0;       // always 0
  std::vector<KeyValue> kvs;  // the records read
};

struct CompactResult {
  Error error;
  int64_t revision = 0;
};

struct TxnResult {
  Error error;
  int64_t revision = 0;
  bool succeeded = false;           // every clause held; the then-operations ran
  std::vector<OpResult> responses;  // one per operation run, in order
};

}  // namespace plimb::tesk::common::coordinator
