// The native schema files register with the protobuf runtime when libkx_kv is
// loaded, each under its bare file name, imported files first. The test uses
// no symbol of the library: loading it must be enough.

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "support/schema_table.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using plimb::tesk::testing::LoadedSchemaFile;

// One row of expected values for a schema file. The rows below are filled by position, so the
// order of the members, above all of the six ints, must not change without them.
struct Registered {
  const char* file;
  const char* package;
  std::vector<std::string> imports;
  // Top-level enums, messages and services, then the methods of all
  // services, then every message and enum including nested ones (the
  // map-entry message aside).
  int enums, messages, services, methods, all_messages, all_enums;
};

// In the last row 149 against 148 messages means one nested message, and 13 against 6 enums means
// seven enums declared inside messages.
const Registered kFiles[] = {
    {"tesk_kv.proto", "teskrpcpb", {}, 0, 17, 0, 0, 17, 5},
    {"tesk_lock.proto", "teskrpcpb", {"tesk_kv.proto"}, 0, 4, 1, 2, 4, 0},
    {"service_rpc.proto", "teskrpcpb", {"tesk_kv.proto", "tesk_lock.proto"}, 3, 30, 3, 16, 30, 4},
    {"indexserverrpc.proto", "indexserverpb", {}, 0, 7, 1, 2, 7, 1},
    {"blk_meta.proto", "blkmetapb", {}, 2, 11, 0, 0, 11, 2},
    {"slotmasterrpc.proto", "slotmasterpb", {}, 6, 148, 7, 52, 149, 13},
};

// Adds `d` and everything nested in it to the totals. The protobuf compiler makes a nested message
// for each map field; it is left out here, so a map field does not raise the message count.
void Count(const Descriptor& d, int* messages, int* enums) {
  if (d.options().map_entry()) return;
  ++*messages;
  *enums += d.enum_type_count();
  for (int i = 0; i < d.nested_type_count(); ++i) Count(*d.nested_type(i), messages, enums);
}

TEST(NativeSchemaRegistration, EveryFileIsInTheGeneratedPoolUnderItsBareName) {
  for (const Registered& want : kFiles) {
    SCOPED_TRACE(want.file);
    const FileDescriptor* file = LoadedSchemaFile(want.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), want.package);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    // Compared in order, so swapping the two imports of service_rpc.proto fails too.
    EXPECT_EQ(imports, want.imports);
    EXPECT_EQ(file->public_dependency_count(), 0);
    EXPECT_EQ(file->weak_dependency_count(), 0);
  }
}

TEST(NativeSchemaRegistration, EveryFileDeclaresItsNumberOfTypesAndMethods) {
  for (const Registered& want : kFiles) {
    SCOPED_TRACE(want.file);
    const FileDescriptor* file = LoadedSchemaFile(want.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->enum_type_count(), want.enums);
    EXPECT_EQ(file->message_type_count(), want.messages);
    EXPECT_EQ(file->service_count(), want.services);
    int methods = 0;
    for (int i = 0; i < file->service_count(); ++i) methods += file->service(i)->method_count();
    EXPECT_EQ(methods, want.methods);
    int messages = 0;
    // Starts from the file-level enums because Count() adds only those declared inside a message:
    // for service_rpc.proto 3 here and 1 from its messages give 4.
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) Count(*file->message_type(i), &messages, &enums);
    EXPECT_EQ(messages, want.all_messages);
    EXPECT_EQ(enums, want.all_enums);
  }
}

TEST(NativeSchemaRegistration, NoFileIsRegisteredUnderItsSourcePath) {
  // Shows that the schemas are loaded; without it the lookups below would also find nothing in an
  // empty pool.
  ASSERT_NE(LoadedSchemaFile("tesk_kv.proto"), nullptr);
  for (const char* path : {"common/tesk_proto/tesk_kv.proto", "src/common/tesk_proto/service_rpc.proto",
                           "kv/kvmaster/proto/slotmasterrpc.proto", "blk/proto/blk_meta.proto"}) {
    EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName(path), nullptr) << path;
  }
}

}  // namespace
