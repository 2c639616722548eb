/*
 * Sends each allocation through one atomic function pointer, which can be swapped while other
 * threads allocate.
 */
#include "gateway/kx_alloc.h"

#include <atomic>
#include <cstdlib>

namespace plimb::tesk::gateway {
namespace {
std::atomic<CallocFunction> calloc_function{&std::calloc};
}  // namespace

void* KxCalloc(std::size_t count, std::size_t size) {
  return calloc_function.load(std::memory_order_acquire)(count, size);
}

CallocFunction SetCallocForTesting(CallocFunction function) {
  // Null is stored as calloc, so KxCalloc can call the pointer unchecked.
  return calloc_function.exchange(function != nullptr ? function : &std::calloc,
                                  std::memory_order_acq_rel);
}

}  // namespace plimb::tesk::gateway
