// The generated etcd API code is part of the library: loading it registers
// the library's copy of every etcd schema file, with the services the back
// end calls, under names of its own. None of etcd's own names (files,
// packages, the annotation files etcd's schemas import) is taken, in the
// descriptor pool or among the library's exported symbols, so that a program
// with etcd's own generated code loads the library too. The tests use no
// symbol of the library, so a schema whose generated code no one references
// (left in an archive the linker drops, say) is caught here.
#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "support/kx_library.h"
#include "support/schema_table.h"

namespace {

using google::protobuf::DescriptorPool;
using plimb::tesk::testing::KxLibraryDynamicSymbols;
using plimb::tesk::testing::LoadedSchemaFile;
using plimb::tesk::testing::LoadKxLibrary;

struct Registered {
  const char* file;
  const char* package;
  std::vector<std::string> services;
};

TEST(EtcdApi, EverySchemaFileIsRegisteredAtLoadUnderTheLibrarysNames) {
  const Registered files[] = {
      {"kx_etcd/etcdserver/etcdserverpb/rpc.proto",
       "plimb.tesk.etcdserverpb",
       {"KV", "Watch", "Lease", "Cluster", "Maintenance", "Auth"}},
      {"kx_etcd/mvcc/mvccpb/kv.proto", "plimb.tesk.mvccpb", {}},
      {"kx_etcd/auth/authpb/auth.proto", "plimb.tesk.authpb", {}},
      {"kx_etcd/etcdserver/api/v3election/v3electionpb/v3election.proto",
       "plimb.tesk.v3electionpb",
       {"Election"}},
      {"kx_etcd/etcdserver/api/v3lock/v3lockpb/v3lock.proto", "plimb.tesk.v3lockpb", {"Lock"}},
  };
  for (const Registered& want : files) {
    SCOPED_TRACE(want.file);
    const google::protobuf::FileDescriptor* file = LoadedSchemaFile(want.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), want.package);
    std::vector<std::string> services;
    for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i)->name());
    EXPECT_EQ(services, want.services);
    // The annotation files are not imported, so nothing registers them.
    for (int i = 0; i < file->dependency_count(); ++i) {
      EXPECT_EQ(file->dependency(i)->name().rfind("kx_etcd/", 0), 0u) << file->dependency(i)->name();
    }
  }
}

TEST(EtcdApi, TakesNoneOfEtcdsOwnNamesInTheDescriptorPool) {
  ASSERT_TRUE(LoadKxLibrary());
  const DescriptorPool& pool = *DescriptorPool::generated_pool();
  const char* const files[] = {
      "etcd/etcdserver/etcdserverpb/rpc.proto",
      "etcd/mvcc/mvccpb/kv.proto",
      "etcd/auth/authpb/auth.proto",
      "etcd/etcdserver/api/v3election/v3electionpb/v3election.proto",
      "etcd/etcdserver/api/v3lock/v3lockpb/v3lock.proto",
      "gogoproto/gogo.proto",
      "google/api/annotations.proto",
      "google/api/http.proto",
  };
  for (const char* file : files) EXPECT_EQ(pool.FindFileByName(file), nullptr) << file;
  const char* const symbols[] = {
      "etcdserverpb.KV", "etcdserverpb.RangeRequest", "mvccpb.KeyValue", "authpb.Permission",
      "v3electionpb.Election", "v3lockpb.LockRequest", "google.api.HttpRule",
  };
  for (const char* symbol : symbols) {
    EXPECT_EQ(pool.FindFileContainingSymbol(symbol), nullptr) << symbol;
  }
  const char* const extensions[] = {"gogoproto.nullable", "gogoproto.marshaler_all", "google.api.http"};
  for (const char* extension : extensions) {
    EXPECT_EQ(pool.FindExtensionByName(extension), nullptr) << extension;
  }
}

std::string Demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 ? std::string(text.get()) : name;
}

TEST(EtcdApi, ExportsNoSymbolUnderEtcdsOwnNames) {
  const std::map<std::string, char> symbols = KxLibraryDynamicSymbols();
  ASSERT_FALSE(symbols.empty()) << "nm -D found no symbols in " << KX_LIBRARY_PATH;
  // A namespace of etcd's schemas at the top level (the library's copies are
  // plimb::tesk::etcdserverpb ...), or a generated file table of one of etcd's
  // files, which protobuf names after the file.
  const std::regex etcd_name(
      "(^|[^:A-Za-z0-9_])(etcdserverpb|mvccpb|authpb|v3lockpb|v3electionpb|gogoproto|google::api)::"
      "|descriptor_table_(etcd|gogoproto|google_2fapi)_2f");
  int copies = 0;
  for (const auto& [name, type] : symbols) {
    const std::string readable = Demangled(name);
    EXPECT_FALSE(std::regex_search(readable, etcd_name)) << readable;
    if (readable.find("plimb::tesk::etcdserverpb::RangeRequest") != std::string::npos) ++copies;
  }
  // The pattern sees the library's own copies, so it would see etcd's.
  EXPECT_GT(copies, 0);
}

}  // namespace
