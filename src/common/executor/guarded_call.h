#pragma once

#include <functional>
#include <string_view>

namespace plimb::tesk::common {

// Runs `func` on the calling thread. An empty `func`, or an exception that
// escapes it, is logged at error on common_logger with the submitter's
// position (`source`, `line`) and goes no further: the thread that runs
// tasks for many submitters must survive one faulty task.
void GuardedCall(const std::function<void()>& func, std::string_view source, int line);

// The part of `path` after its last '/', or all of it when it has none.
std::string_view SourceBaseName(std::string_view path);

}  // namespace plimb::tesk::common
