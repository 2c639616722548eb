// Schema tables: a registered schema file written out one declaration per
// line, to compare with a checked-in table of what the file must declare.
//
// The table lists, in descriptor order: the file's name, package, syntax,
// dependencies and options; each enum with its values; each message with its
// nested messages and enums, its fields (number, name, label, type, packing,
// oneof) and its oneofs; each service with its methods (index, name, input,
// output, streaming flags, options). Options are written as
// "options {<text>}" wherever a descriptor carries them, so an empty but
// present options record reads "options {}". In a stored table, empty lines
// and lines starting with '#' are comments.
//
// Not thread-safe: call from the test's thread.
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace plimb::tesk::testing {

// The six native schema files, imported files before their importers.
const std::vector<std::string>& NativeSchemaFiles();

// Loads libkx_kv (once; no symbol of it need be referenced) and returns the
// file registered under `name` in the generated pool, or null.
const google::protobuf::FileDescriptor* LoadedSchemaFile(const std::string& name);

// The table of a registered file, one line per entry.
std::vector<std::string> RenderSchemaTable(const google::protobuf::FileDescriptor& file);

// Compares the table of the registered file `file_name` with the table stored
// at `table_path`; on a difference the failure shows the first differing
// line of each with context.
::testing::AssertionResult SchemaMatchesTable(const std::string& file_name, const std::string& table_path);

}  // namespace plimb::tesk::testing
