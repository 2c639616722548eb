// Fault hooks: switches tests use to make the transport fail on purpose.
//
// Thread-safe.
#pragma once

namespace plimb::tesk::rpc {

// The next StreamCreate of the process fails (returns -1, creates nothing).
void FailNextStreamCreate();

// Consumes a pending FailNextStreamCreate: true once per request.
bool TakeStreamCreateFault();

// Runs `hook` (null: nothing) on each thread that ends a client call, right
// after the call's outcome is fixed and before that thread's further work
// for the ending (handing the connection back, telling the call's stream,
// running `done`): a test stalls a thread there, as a starved thread stalls.
// `hook` must stay callable until it is replaced.
void SetCallEndedHook(void (*hook)());

// Runs the hook SetCallEndedHook installed, if any.
void RunCallEndedHook();

}  // namespace plimb::tesk::rpc
