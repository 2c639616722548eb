// A program that carries etcd's own generated code (rpc.proto and the files it
// imports, generated in this test's build under etcd's file and package
// names, as a gateway with an etcd client of its own has them) and links the
// library. Both register in the process's one descriptor pool, which ends the
// process before main at a second file or symbol of a name: that this binary
// runs at all is the first check. The tests check that the library's copies
// are etcd's schemas on the wire (fields, services, method paths) and that the
// program and the library read each other's writes on one real etcd.
//
// In this file etcdserverpb:: is the program's code, plimb::tesk::etcdserverpb::
// the library's.
#include <chrono>
#include <future>
#include <utility>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/coordinator/kv.h"
#include "common/coordinator/kv_results.h"
#include "etcd/etcdserver/api/v3election/v3electionpb/v3election.grpc.pb.h"
#include "etcd/etcdserver/api/v3lock/v3lockpb/v3lock.grpc.pb.h"
#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "fakes/fake_etcd_server.h"
#include "kx_etcd/etcdserver/api/v3election/v3electionpb/v3election.grpc.pb.h"
#include "kx_etcd/etcdserver/api/v3lock/v3lockpb/v3lock.grpc.pb.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "support/etcd_test_client.h"

namespace {

namespace kx = plimb::tesk;
using google::protobuf::DescriptorPool;
using google::protobuf::DescriptorProto;
using google::protobuf::FileDescriptorProto;
using plimb::tesk::testing::FakeEtcdServer;

// etcd's schema files with services, as the program registered them.
const char* const kEtcdServiceFiles[] = {
    "etcd/etcdserver/etcdserverpb/rpc.proto",
    "etcd/etcdserver/api/v3lock/v3lockpb/v3lock.proto",
    "etcd/etcdserver/api/v3election/v3electionpb/v3election.proto",
};

// Every method of etcd's services by its path, "/etcdserverpb.KV/Range".
std::vector<std::string> EtcdMethodPaths() {
  std::vector<std::string> paths;
  for (const char* name : kEtcdServiceFiles) {
    const google::protobuf::FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) continue;
    for (int s = 0; s < file->service_count(); ++s) {
      const google::protobuf::ServiceDescriptor* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        paths.push_back("/" + service->full_name() + "/" + service->method(m)->name());
      }
    }
  }
  return paths;
}

// ".plimb.tesk.mvccpb.KeyValue" -> ".mvccpb.KeyValue".
void DropLibraryPrefix(std::string* type_name) {
  const std::string prefix = ".plimb.tesk.";
  if (type_name->compare(0, prefix.size(), prefix) == 0) type_name->erase(1, prefix.size() - 1);
}

void DropLibraryPrefix(DescriptorProto* message) {
  for (auto& field : *message->mutable_field()) DropLibraryPrefix(field.mutable_type_name());
  for (auto& nested : *message->mutable_nested_type()) DropLibraryPrefix(&nested);
}

// The file as the wire sees it: its messages, enums and services, with the
// library's package prefix dropped, without its name, imports and options
// (etcd's carry gogoproto and google.api annotations, the copies none).
FileDescriptorProto WireShape(const std::string& file_name) {
  FileDescriptorProto proto;
  const google::protobuf::FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(file_name);
  if (file == nullptr) return proto;
  file->CopyTo(&proto);
  proto.clear_name();
  proto.clear_dependency();
  proto.clear_options();
  const std::string prefix = "plimb.tesk.";
  if (proto.package().compare(0, prefix.size(), prefix) == 0) proto.mutable_package()->erase(0, prefix.size());
  for (auto& message : *proto.mutable_message_type()) DropLibraryPrefix(&message);
  for (auto& service : *proto.mutable_service()) {
    for (auto& method : *service.mutable_method()) {
      method.clear_options();
      DropLibraryPrefix(method.mutable_input_type());
      DropLibraryPrefix(method.mutable_output_type());
    }
  }
  return proto;
}

TEST(EtcdBesideEtcdSchemas, TheLibrarysCopiesAreEtcdsSchemasOnTheWire) {
  struct Pair {
    const char* etcd;
    const char* library;
  };
  const Pair files[] = {
      {"etcd/etcdserver/etcdserverpb/rpc.proto", "kx_etcd/etcdserver/etcdserverpb/rpc.proto"},
      {"etcd/mvcc/mvccpb/kv.proto", "kx_etcd/mvcc/mvccpb/kv.proto"},
      {"etcd/auth/authpb/auth.proto", "kx_etcd/auth/authpb/auth.proto"},
      {"etcd/etcdserver/api/v3lock/v3lockpb/v3lock.proto",
       "kx_etcd/etcdserver/api/v3lock/v3lockpb/v3lock.proto"},
      {"etcd/etcdserver/api/v3election/v3electionpb/v3election.proto",
       "kx_etcd/etcdserver/api/v3election/v3electionpb/v3election.proto"},
  };
  // Both sets are in the pool (the program's through its own code).
  ASSERT_NE(etcdserverpb::RangeRequest::descriptor(), kx::etcdserverpb::RangeRequest::descriptor());
  for (const Pair& pair : files) {
    SCOPED_TRACE(pair.library);
    const FileDescriptorProto etcd = WireShape(pair.etcd);
    const FileDescriptorProto library = WireShape(pair.library);
    ASSERT_GT(etcd.message_type_size(), 0);
    google::protobuf::util::MessageDifferencer differencer;
    std::string differences;
    differencer.ReportDifferencesToString(&differences);
    EXPECT_TRUE(differencer.Compare(etcd, library)) << differences;
  }
}

// The library's services answer every method at etcd's path: its stubs and
// services share one table of paths, so a path left under the copies'
// package would reach no etcd.
TEST(EtcdBesideEtcdSchemas, EveryEtcdMethodPathReachesTheLibrarysServices) {
  kx::etcdserverpb::KV::Service kv;
  kx::etcdserverpb::Watch::Service watch;
  kx::etcdserverpb::Lease::Service lease;
  kx::etcdserverpb::Cluster::Service cluster;
  kx::etcdserverpb::Maintenance::Service maintenance;
  kx::etcdserverpb::Auth::Service auth;
  kx::v3lockpb::Lock::Service lock;
  kx::v3electionpb::Election::Service election;
  // The services implement nothing: a call that reaches one ends UNIMPLEMENTED;
  // one at any other path reaches the fake's script, which answers OK.
  FakeEtcdServer server({&kv, &watch, &lease, &cluster, &maintenance, &auth, &lock, &election});
  grpc::GenericStub stub(grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials()));
  auto call = [&stub](const std::string& path) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Slice empty("");
    const grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    return done.get_future().get().error_code();
  };

  const std::vector<std::string> paths = EtcdMethodPaths();
  ASSERT_GT(paths.size(), 40u);
  for (const std::string& path : paths) EXPECT_EQ(call(path), grpc::StatusCode::UNIMPLEMENTED) << path;
  EXPECT_TRUE(server.Requests().empty());
  // The copies' own package names no service of the library.
  EXPECT_EQ(call("/plimb.tesk.etcdserverpb.KV/Range"), grpc::StatusCode::OK);
  EXPECT_EQ(server.Calls("/plimb.tesk.etcdserverpb.KV/Range"), 1);
}

class EtcdBesideEtcdSchemasTest : public plimb::tesk::testing::EtcdSuite {};

// The program's own stub and the library's client on the same etcd.
TEST_F(EtcdBesideEtcdSchemasTest, ProgramAndLibraryReadEachOthersWrites) {
  const auto channel = grpc::CreateChannel(etcd().endpoint(), grpc::InsecureChannelCredentials());
  const std::unique_ptr<etcdserverpb::KV::Stub> program = etcdserverpb::KV::NewStub(channel);
  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(30); };

  const std::string program_key = Key("from the program");
  etcdserverpb::PutRequest put;
  put.set_key(program_key);
  put.set_value("written by the program");
  etcdserverpb::PutResponse put_response;
  grpc::ClientContext put_context;
  put_context.set_deadline(deadline());
  ASSERT_TRUE(program->Put(&put_context, put, &put_response).ok());

  plimb::tesk::common::coordinator::KV& library = *client()->kv;
  const auto read = library.Get(program_key, {}).Get();
  ASSERT_TRUE(read.error.Ok()) << read.error;
  ASSERT_EQ(read.kvs.size(), 1u);
  EXPECT_EQ(read.kvs[0].value.string(), "written by the program");
  EXPECT_EQ(read.kvs[0].mod_revision, put_response.header().revision());

  const std::string library_key = Key("from the library");
  const auto written = library.Put(library_key, "written by the library", {}).Get();
  ASSERT_TRUE(written.error.Ok()) << written.error;
  etcdserverpb::RangeRequest range;
  range.set_key(library_key);
  etcdserverpb::RangeResponse range_response;
  grpc::ClientContext range_context;
  range_context.set_deadline(deadline());
  ASSERT_TRUE(program->Range(&range_context, range, &range_response).ok());
  ASSERT_EQ(range_response.kvs_size(), 1);
  EXPECT_EQ(range_response.kvs(0).value(), "written by the library");
  EXPECT_EQ(range_response.kvs(0).mod_revision(), written.revision);
}

}  // namespace
