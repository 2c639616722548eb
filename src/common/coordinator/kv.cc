#include "common/coordinator/kv.h"

#include "common/coordinator/ready_future.h"
#include "common/error_code.h"

namespace plimb::tesk::common::coordinator {
namespace {
// The answer of a back end without batches (11834).
constexpr int kBatchNotImplemented = error::NET_FUNC_NOT_IMPLEMENTED_SERVER;
}  // namespace

future::Future<BatchPutResult> KV::BatchPut(const std::vector<KeyValue>& /*kvs*/,
                                            std::initializer_list<OpOption> /*options*/) {
  return ReadyError<BatchPutResult>(Error(kBatchNotImplemented));
}

future::Future<BatchGetResult> KV::BatchGet(const std::vector<Bytes>& /*keys*/,
                                            std::initializer_list<OpOption> /*options*/) {
  return ReadyError<BatchGetResult>(Error(kBatchNotImplemented));
}

}  // namespace plimb::tesk::common::coordinator
