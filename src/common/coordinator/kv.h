// KV: the key-value area of a coordinator client (Client::kv).
// Thread-safe: any thread may call any operation; the back end synchronises
// itself. Every future is fulfilled on a back-end thread, or is ready when it
// is returned. Keys and values are byte slices; modifiers are OpOptions.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "common/coordinator/future/future.h"
#include "common/coordinator/key_value.h"
#include "common/coordinator/kv_results.h"
#include "common/coordinator/op/compact_option.h"
#include "common/coordinator/op/op.h"
#include "common/coordinator/op/op_option.h"
#include "common/coordinator/op_result.h"
#include "common/coordinator/slice.h"
#include "common/coordinator/txn.h"

namespace plimb::tesk::common::coordinator {

class KV {
 public:
  virtual ~KV() = default;

  // Writes one key.
  virtual future::Future<PutResult> Put(const Bytes& key, const Bytes& value,
                                        std::initializer_list<OpOption> options) = 0;

  // Writes several records in one request. The base body answers with a ready
  // result of code 11834 ("func is not implemented in server").
  virtual future::Future<BatchPutResult> BatchPut(const std::vector<KeyValue>& kvs,
                                                  std::initializer_list<OpOption> options);

  // Reads a key or, with options, a range.
  virtual future::Future<RangeResult> Get(const Bytes& key,
                                          std::initializer_list<OpOption> options) = 0;

  // Reads a key at up to `count` of its revisions. A back end without it
  // returns a future without a state.
  virtual future::Future<RangeResult> GetKeyRevisions(
      const Bytes& key, int count, std::initializer_list<OpOption> options) = 0;

  // Reads several keys in one request. The base body answers like BatchPut's.
  virtual future::Future<BatchGetResult> BatchGet(const std::vector<Bytes>& keys,
                                                  std::initializer_list<OpOption> options);

  // Deletes a key or, with options, a range.
  virtual future::Future<DeleteRangeResult> Delete(const Bytes& key,
                                                   std::initializer_list<OpOption> options) = 0;

  // Compacts the store's history up to `revision`.
  virtual future::Future<CompactResult> Compact(int revision,
                                                std::initializer_list<CompactOption> options) = 0;

  // Runs one Op of any kind. A back end without it returns a future without a
  // state.
  virtual future::Future<OpResult> Do(const Op& op) = 0;

  // Starts a transaction; empty when the back end has none.
  virtual std::unique_ptr<Txn> BeginTxn() = 0;
};

}  // namespace plimb::tesk::common::coordinator
