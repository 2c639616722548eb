// The native schema files register with the protobuf runtime when libkx_kv is
// loaded, each under its bare file name, imported files first. The test uses
// no symbol of the library: loading it must be enough.

#include <dlfcn.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

struct Registered {
  const char* file;
  const char* package;
  std::vector<std::string> imports;
};

const Registered kFiles[] = {
    {"tesk_kv.proto", "teskrpcpb", {}},
    {"tesk_lock.proto", "teskrpcpb", {"tesk_kv.proto"}},
    {"service_rpc.proto", "teskrpcpb", {"tesk_kv.proto", "tesk_lock.proto"}},
    {"indexserverrpc.proto", "indexserverpb", {}},
    {"blk_meta.proto", "blkmetapb", {}},
    {"slotmasterrpc.proto", "slotmasterpb", {}},
};

class NativeSchemaRegistration : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(dlopen(KX_LIBRARY_PATH, RTLD_NOW), nullptr) << dlerror(); }
};

TEST_F(NativeSchemaRegistration, EveryFileIsInTheGeneratedPoolUnderItsBareName) {
  for (const Registered& want : kFiles) {
    SCOPED_TRACE(want.file);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(want.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), want.package);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, want.imports);
    EXPECT_EQ(file->public_dependency_count(), 0);
    EXPECT_EQ(file->weak_dependency_count(), 0);
  }
}

TEST_F(NativeSchemaRegistration, NoFileIsRegisteredUnderItsSourcePath) {
  for (const char* path : {"common/tesk_proto/tesk_kv.proto", "src/common/tesk_proto/service_rpc.proto",
                           "kv/kvmaster/proto/slotmasterrpc.proto", "blk/proto/blk_meta.proto"}) {
    EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName(path), nullptr) << path;
  }
}

}  // namespace
