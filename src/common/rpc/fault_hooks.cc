/*
 * Process-wide atomics hold a count of stream creations to fail and one hook pointer.
 */
#include "common/rpc/fault_hooks.h"

#include <atomic>

namespace plimb::tesk::rpc {
namespace {

std::atomic<int> g_stream_create_faults{0};
std::atomic<void (*)()> g_call_ended_hook{nullptr};

}  // namespace

// Requests add up: two calls fail two creations.
void FailNextStreamCreate() { g_stream_create_faults.fetch_add(1); }

bool TakeStreamCreateFault() {
  int pending = g_stream_create_faults.load();
  while (pending > 0) {
    // A failed exchange reloads pending, so racing threads never take the count below zero.
    if (g_stream_create_faults.compare_exchange_weak(pending, pending - 1)) return true;
  }
  return false;
}

void SetCallEndedHook(void (*hook)()) { g_call_ended_hook.store(hook, std::memory_order_release); }

void RunCallEndedHook() {
  if (void (*hook)() = g_call_ended_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace plimb::tesk::rpc
