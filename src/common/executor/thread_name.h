#pragma once

#include <string>

namespace plimb::tesk::common {

// Gives the calling thread `name` as seen by the kernel (ps, top, gdb).
// Linux keeps at most 15 characters: a longer name is refused and the thread
// keeps its old one.
void SetCurrentThreadName(const std::string& name);

}  // namespace plimb::tesk::common
