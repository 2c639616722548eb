// The generated etcd API code is part of the library: loading it registers
// every etcd schema file, with the services the back end calls. The test
// uses no symbol of the library, so a schema whose generated code no one
// references (left in an archive the linker drops, say) is caught here.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "support/schema_table.h"

namespace {

using plimb::tesk::testing::LoadedSchemaFile;

struct Registered {
  const char* file;
  const char* package;
  std::vector<std::string> services;
};

TEST(EtcdApi, EverySchemaFileIsRegisteredAtLoad) {
  const Registered files[] = {
      {"etcd/etcdserver/etcdserverpb/rpc.proto",
       "etcdserverpb",
       {"KV", "Watch", "Lease", "Cluster", "Maintenance", "Auth"}},
      {"etcd/mvcc/mvccpb/kv.proto", "mvccpb", {}},
      {"etcd/auth/authpb/auth.proto", "authpb", {}},
      {"etcd/etcdserver/api/v3election/v3electionpb/v3election.proto", "v3electionpb", {"Election"}},
      {"etcd/etcdserver/api/v3lock/v3lockpb/v3lock.proto", "v3lockpb", {"Lock"}},
      {"gogoproto/gogo.proto", "gogoproto", {}},
      {"google/api/annotations.proto", "google.api", {}},
      {"google/api/http.proto", "google.api", {}},
  };
  for (const Registered& want : files) {
    SCOPED_TRACE(want.file);
    const google::protobuf::FileDescriptor* file = LoadedSchemaFile(want.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), want.package);
    std::vector<std::string> services;
    for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i)->name());
    EXPECT_EQ(services, want.services);
  }
}

}  // namespace
