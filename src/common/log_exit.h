// Logging while the process exits.
//
// Boost.Log builds parts of itself on first use (the logging core, the module
// loggers, the per-thread slots that hold a record's severity and its stream)
// and destroys them among the process's static destructors, while threads of
// the library (transport workers finishing late completions, stream close
// handlers, completion-queue threads, timers) may still be writing records.
// So logging closes at exit: a handler registered with std::atexit only after
// those parts were built, and therefore run before any of them is destroyed,
// skips every later statement, waits for the statements under way and then
// lets the file sinks write out their queued records. Records of statements
// after it are dropped. Each wait is bounded (2 s): a statement blocked for
// good in a sink (a console sink whose reader is gone) must not hold exit,
// nor a drive that cannot take the queued records in time; a statement that
// ends later may meet Boost.Log's parts destroyed, and the records still
// queued are dropped and counted on standard error ("log sink fell behind:
// ...", common/log_sinks.h).
//
// Internal to the logging facade. Thread-safe.
#pragma once

namespace plimb::tesk::log_detail {

// Builds the parts of logging that a statement uses, except the pool of
// record streams, and registers the close at exit; once per process, later
// calls return at once. Handlers that the caller registers with std::atexit
// afterwards run while logging is open.
void RegisterCloseAtExit();

// Boost.Log builds its pool of record streams when the process makes its
// first record stream, which needs a record that a sink accepted. Each of
// these registers the close once more (once per process) after the pool
// exists: the first when a record's stream was just made (REQUIRES: one was),
// the second after making one from a fatal record that it opens and drops
// unwritten (nothing when none opens). The set-up calls the second, so that
// a gateway's handlers registered after its set-up run while logging is open.
void RegisterCloseAfterRecordStream();
void MakeRecordStreamAndRegisterClose();

// Counts a statement as under way; false, counting nothing, once logging
// closed at exit. A true return is paired with one LeaveStatement on the same
// thread.
bool EnterStatement();
void LeaveStatement();

}  // namespace plimb::tesk::log_detail
