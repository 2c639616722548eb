#include "common/rpc/fault_hooks.h"

#include <atomic>

namespace plimb::tesk::rpc {
namespace {

std::atomic<int> g_stream_create_faults{0};

}  // namespace

void FailNextStreamCreate() { g_stream_create_faults.fetch_add(1); }

bool TakeStreamCreateFault() {
  int pending = g_stream_create_faults.load();
  while (pending > 0) {
    if (g_stream_create_faults.compare_exchange_weak(pending, pending - 1)) return true;
  }
  return false;
}

}  // namespace plimb::tesk::rpc
