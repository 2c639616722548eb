// Loading libkx_kv without referencing any of its symbols, as a process that
// only looks things up in the protobuf generated pool must.
#pragma once

namespace plimb::tesk::testing {

// Loads the library under test into the process, once. Returns false when it
// cannot be loaded. Thread-safe.
bool LoadKxLibrary();

}  // namespace plimb::tesk::testing
