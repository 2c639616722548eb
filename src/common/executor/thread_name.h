#pragma once

#include <string>

namespace plimb::tesk::common {

// Gives the calling thread, one the library started, `name` as seen by the
// kernel (ps, top, gdb), and marks it as the library's (MarkLibraryThread,
// library_thread.h). Linux keeps at most 15 characters: a longer name is
// refused and the thread keeps its old one.
void SetCurrentThreadName(const std::string& name);

}  // namespace plimb::tesk::common
