// Loading libkx_kv without referencing any of its symbols, as a process that
// only looks things up in the protobuf generated pool must; and the symbols
// the library's file exports.
#pragma once

#include <map>
#include <string>

namespace plimb::tesk::testing {

// Loads the library under test into the process, once. Returns false when it
// cannot be loaded. Thread-safe.
bool LoadKxLibrary();

// The defined dynamic symbols of the library's file (`nm -D --defined-only`):
// mangled name -> nm's type letter. Empty when nm cannot run. Thread-safe.
std::map<std::string, char> KxLibraryDynamicSymbols();

}  // namespace plimb::tesk::testing
