// The allocator of the buffers that the gateway functions hand to callers.
// Internal to the library; tests replace it to reach the allocation-failure
// paths. Thread-safe.
#pragma once

#include <cstddef>

namespace plimb::tesk::gateway {

using CallocFunction = void* (*)(std::size_t count, std::size_t size);

// calloc, or the function a test put in its place.
void* KxCalloc(std::size_t count, std::size_t size);

// Test seam: makes KxCalloc call `function` (null restores calloc). Returns the
// function used before.
CallocFunction SetCallocForTesting(CallocFunction function);

}  // namespace plimb::tesk::gateway
