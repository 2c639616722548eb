// Fault hooks: switches tests use to make the transport fail on purpose.
//
// Thread-safe.
#pragma once

namespace plimb::tesk::rpc {

// The next StreamCreate of the process fails (returns -1, creates nothing).
void FailNextStreamCreate();

// Consumes a pending FailNextStreamCreate: true once per request.
bool TakeStreamCreateFault();

}  // namespace plimb::tesk::rpc
