// Failed internal checks (TESK_CHECK in tesk_log.h) and their mode.
//
// A failed check prints "tesk abort `<cond>' failed at <file>:<line>: <function>."
// (or "tesk fatal ...") to standard output and flushes it, writes the stack
// trace to standard error, logs it at fatal severity on common_logger, flushes
// the logs, then raises SIGABRT in abort mode (the default) or SIGKILL in fatal
// mode. If a SIGABRT handler returns, the process aborts all the same.
#ifndef TESK_LOG_ASSERTION_H_
#define TESK_LOG_ASSERTION_H_

#include <atomic>

namespace plimb::tesk::common::assertion {

// True: failed checks raise SIGABRT ("abort" mode); false: SIGKILL ("fatal").
extern std::atomic<bool> g_raise_abort;

// The mode; any thread.
bool RaiseAbort();
// Sets the mode; for the host program. Any thread.
void SetRaiseAbort(bool raise_abort);

// The failure path of TESK_CHECK. `file` is the path as compiled; `function`
// the unqualified name, `pretty_function` the full signature.
[[noreturn]] void Fail(const char* condition, const char* file, int line, const char* function,
                       const char* pretty_function);

}  // namespace plimb::tesk::common::assertion

#endif  // TESK_LOG_ASSERTION_H_
