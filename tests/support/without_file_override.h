// Runs code with the file permission bits in force, also as root: on a thread
// of its own whose effective capabilities lack CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH and CAP_FOWNER (capabilities belong to a thread; the
// rest of the process keeps its own). A folder of mode 0555 is then not
// writable for that thread, whoever owns it, as for a gateway running as a
// user who cannot write its log folder. Threads it starts inherit the same
// capabilities.
#pragma once

#include <functional>

namespace plimb::tesk::testing {

// Runs `code` on such a thread and waits for it. Returns false, without
// running `code`, when the capabilities could not be changed.
bool RunWithoutFileOverride(const std::function<void()>& code);

}  // namespace plimb::tesk::testing
