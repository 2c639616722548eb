// The generic service frame of every native service: server base classes
// that dispatch by method index and answer "not implemented", and client
// stubs that hand each call to their channel and never own a channel given
// alone.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <google/protobuf/stubs/common.h>
#include <gtest/gtest.h>

#include "common/tesk_proto/service_rpc.pb.h"
#include "common/tesk_proto/tesk_lock.pb.h"
#include "kv/indexserver/proto/indexserverrpc.pb.h"
#include "kv/kvmaster/proto/slotmasterrpc.pb.h"
#include "support/protobuf_log_capture.h"

namespace {

using google::protobuf::Closure;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::RpcChannel;
using google::protobuf::RpcController;
using google::protobuf::Service;

// Counts failures instead of keeping a flag, so a method that reports its error twice is noticed.
// Cancellation is ignored, as no test here cancels a call.
class TestController : public RpcController {
 public:
  void Reset() override {
    failures_ = 0;
    text_.clear();
  }
  bool Failed() const override { return failures_ > 0; }
  std::string ErrorText() const override { return text_; }
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override {
    ++failures_;
    text_ = reason;
  }
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(Closure*) override {}

  int failures() const { return failures_; }

 private:
  int failures_ = 0;
  std::string text_;
};

// Does not delete itself in Run(), so the tests can keep it on the stack and read how often it
// ran.
struct CountingClosure : Closure {
  void Run() override { ++runs; }
  int runs = 0;
};

// Records every call and whether it has been destroyed.
class RecordingChannel : public RpcChannel {
 public:
  // The arguments of one call, kept as plain pointers: tests compare them by address to show that
  // the very same objects were passed on. None is owned, so they may be followed only while the
  // caller's objects live.
  struct Call {
    const MethodDescriptor* method;
    RpcController* controller;
    const Message* request;
    Message* response;
    Closure* done;
  };

  // `destroyed`, if given, must outlive the channel, whose destructor writes to it.
  explicit RecordingChannel(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~RecordingChannel() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

  void CallMethod(const MethodDescriptor* method, RpcController* controller, const Message* request,
                  Message* response, Closure* done) override {
    // Only records: no response is filled and `done` is not run, so a run counted during a stub
    // call must come from the stub itself.
    calls.push_back({method, controller, request, response, done});
  }

  std::vector<Call> calls;

 private:
  bool* const destroyed_;
};

// One generated service: its server base class and its client stub.
struct ServiceKind {
  std::string full_name;
  // Written by hand rather than read from the descriptor, so the descriptor can be checked against
  // it.
  int methods;
  // The factories hide the generated types behind Service, so that one loop can go through all
  // services. Each call makes a new object that the caller owns.
  std::function<std::unique_ptr<Service>()> base;
  std::function<std::unique_ptr<Service>(RpcChannel*)> stub;
  std::function<std::unique_ptr<Service>(RpcChannel*, Service::ChannelOwnership)> owning_stub;
};

template <class Base, class Stub>
ServiceKind Kind(const char* full_name, int methods) {
  // The base class's constructor is protected: a server derives from it.
  struct Unimplemented final : Base {};
  return {full_name, methods, [] { return std::make_unique<Unimplemented>(); },
          [](RpcChannel* c) { return std::make_unique<Stub>(c); },
          [](RpcChannel* c, Service::ChannelOwnership o) { return std::make_unique<Stub>(c, o); }};
}

const std::vector<ServiceKind>& AllServices() {
  // Built on first use and shared by the tests. The counts agree with the totals per schema file
  // in registration_test.cc: 5 + 6 + 5 = 16 for service_rpc.proto, 3 + 7 + 5 + 29 + 6 + 1 + 1 = 52
  // for slotmasterrpc.proto.
  static const std::vector<ServiceKind> kinds = {
      Kind<teskrpcpb::KvService, teskrpcpb::KvService_Stub>("teskrpcpb.KvService", 5),
      Kind<teskrpcpb::WatchService, teskrpcpb::WatchService_Stub>("teskrpcpb.WatchService", 6),
      Kind<teskrpcpb::LeaseService, teskrpcpb::LeaseService_Stub>("teskrpcpb.LeaseService", 5),
      Kind<teskrpcpb::LockService, teskrpcpb::LockService_Stub>("teskrpcpb.LockService", 2),
      Kind<indexserverpb::ShardDiscoveryService, indexserverpb::ShardDiscoveryService_Stub>(
          "indexserverpb.ShardDiscoveryService", 2),
      Kind<slotmasterpb::KMClusterService, slotmasterpb::KMClusterService_Stub>("slotmasterpb.KMClusterService", 3),
      Kind<slotmasterpb::RegisterService, slotmasterpb::RegisterService_Stub>("slotmasterpb.RegisterService", 7),
      Kind<slotmasterpb::DiscoveryService, slotmasterpb::DiscoveryService_Stub>("slotmasterpb.DiscoveryService", 5),
      Kind<slotmasterpb::RegionService, slotmasterpb::RegionService_Stub>("slotmasterpb.RegionService", 29),
      Kind<slotmasterpb::GCServerService, slotmasterpb::GCServerService_Stub>("slotmasterpb.GCServerService", 6),
      Kind<slotmasterpb::GCServerDiscovery, slotmasterpb::GCServerDiscovery_Stub>("slotmasterpb.GCServerDiscovery",
                                                                                  1),
      Kind<slotmasterpb::GCService, slotmasterpb::GCService_Stub>("slotmasterpb.GCService", 1),
  };
  return kinds;
}

// Returns the one default instance of a type, which the factory owns; callers compare its address
// or call New() on it and must not delete it.
const Message& PrototypeOf(const google::protobuf::Descriptor* type) {
  return *google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
}

TEST(ServiceFrame, EveryServiceIsRegisteredUnderItsFullName) {
  for (const ServiceKind& kind : AllServices()) {
    SCOPED_TRACE(kind.full_name);
    const auto service = kind.base();
    // Compares addresses: the service must hand out the very descriptor in the pool, not one with
    // equal content.
    EXPECT_EQ(service->GetDescriptor(),
              google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(kind.full_name));
    EXPECT_EQ(service->GetDescriptor()->method_count(), kind.methods);
  }
}

TEST(ServiceFrame, EveryBaseMethodAnswersNotImplementedAndRunsDoneOnce) {
  for (const ServiceKind& kind : AllServices()) {
    const auto service = kind.base();
    const auto* descriptor = service->GetDescriptor();
    for (int i = 0; i < descriptor->method_count(); ++i) {
      const MethodDescriptor* method = descriptor->method(i);
      SCOPED_TRACE(method->full_name());
      // The prototypes are the default instances of the method's types.
      const Message& request_prototype = service->GetRequestPrototype(method);
      const Message& response_prototype = service->GetResponsePrototype(method);
      EXPECT_EQ(&request_prototype, &PrototypeOf(method->input_type()));
      EXPECT_EQ(&response_prototype, &PrototypeOf(method->output_type()));

      std::unique_ptr<Message> request(request_prototype.New());
      std::unique_ptr<Message> response(response_prototype.New());
      // Puts varint 7 under number 1000 into the unknown fields, so that the response has some
      // content. An empty response would look the same even if the method had cleared it.
      response->GetReflection()->MutableUnknownFields(response.get())->AddVarint(1000, 7);
      const std::string response_before = response->SerializeAsString();
      TestController controller;
      CountingClosure done;
      // The base class dispatches on the method's index to a method that nobody overrode, which
      // sets the error and runs `done`; the checks below want each exactly once.
      service->CallMethod(method, &controller, request.get(), response.get(), &done);
      EXPECT_EQ(controller.failures(), 1);
      EXPECT_EQ(controller.ErrorText(), "Method " + method->name() + "() not implemented.");
      EXPECT_EQ(done.runs, 1);
      EXPECT_EQ(response->SerializeAsString(), response_before);
      EXPECT_EQ(request->ByteSizeLong(), 0u);
    }
  }
}

// A server that implements two methods with the same message types.
class RangeServer : public teskrpcpb::KvService {
 public:
  // Range and GetRange have the same parameter types, so nothing but `ran` would show that a call
  // went to the wrong one.
  void Range(RpcController*, const teskrpcpb::KvRangeGetRequest*, teskrpcpb::KvRangeGetResponse*,
             Closure*) override {
    ran = "Range";
  }
  void GetRange(RpcController* controller, const teskrpcpb::KvRangeGetRequest* request,
                teskrpcpb::KvRangeGetResponse* response, Closure* done) override {
    ran = "GetRange";
    // The method is null because an override is not told which descriptor it was called through.
    // `done` is kept and not run.
    seen = {nullptr, controller, request, response, done};
  }

  std::string ran;
  RecordingChannel::Call seen{};
};

TEST(ServiceFrame, CallMethodRunsTheOperationOfTheMethodsIndexWithItsArgumentsUnchanged) {
  RangeServer server;
  TestController controller;
  teskrpcpb::KvRangeGetRequest request;
  teskrpcpb::KvRangeGetResponse response;
  CountingClosure done;
  // Method 4 is GetRange and method 0, used below, is Range: dispatch goes by the position in the
  // service, so reordering methods in the schema would break these numbers.
  server.CallMethod(teskrpcpb::KvService::descriptor()->method(4), &controller, &request, &response, &done);
  EXPECT_EQ(server.ran, "GetRange");
  EXPECT_EQ(server.seen.controller, &controller);
  EXPECT_EQ(server.seen.request, &request);
  EXPECT_EQ(server.seen.response, &response);
  EXPECT_EQ(server.seen.done, &done);
  EXPECT_EQ(done.runs, 0);  // the override owns the completion
  EXPECT_FALSE(controller.Failed());

  server.CallMethod(teskrpcpb::KvService::descriptor()->method(0), &controller, &request, &response, &done);
  EXPECT_EQ(server.ran, "Range");
}

TEST(ServiceFrame, MethodsSharingMessagesKeepTheirOwnIndex) {
  struct Case {
    const google::protobuf::ServiceDescriptor* service;
    int index;
    const char* method;
    const char* request;
  };
  // Methods that are easy to mix up: the same request type under two indexes, one method name in
  // two packages, and UnRegister beside Unregister, whose request types differ just in the case of
  // one letter.
  const Case cases[] = {
      {teskrpcpb::WatchService::descriptor(), 1, "WatchKey", "teskrpcpb.WatchKeyRequest"},
      {teskrpcpb::WatchService::descriptor(), 2, "CancelWatch", "teskrpcpb.WatchKeyRequest"},
      {slotmasterpb::RegionService::descriptor(), 13, "WatchKey", "slotmasterpb.WatchKeyRequest"},
      {slotmasterpb::RegionService::descriptor(), 14, "CancelWatch", "slotmasterpb.WatchKeyRequest"},
      {slotmasterpb::RegionService::descriptor(), 22, "RegionList", "slotmasterpb.ListRegionRequest"},
      {slotmasterpb::GCServerService::descriptor(), 2, "UnRegister", "slotmasterpb.UnRegisterRequest"},
      {slotmasterpb::RegisterService::descriptor(), 2, "Unregister", "slotmasterpb.UnregisterRequest"},
  };
  for (const Case& c : cases) {
    const MethodDescriptor* method = c.service->method(c.index);
    EXPECT_EQ(method->name(), c.method);
    EXPECT_EQ(method->input_type()->full_name(), c.request);
  }
}

TEST(ServiceFrame, StubsHandEveryCallToTheirChannelAndNothingElse) {
  for (const ServiceKind& kind : AllServices()) {
    // Declared before the stub, so it is still there when the stub is destroyed; a stub made this
    // way does not own it.
    RecordingChannel channel;
    const auto stub = kind.stub(&channel);
    const auto* descriptor = stub->GetDescriptor();
    for (int i = 0; i < descriptor->method_count(); ++i) {
      const MethodDescriptor* method = descriptor->method(i);
      SCOPED_TRACE(method->full_name());
      std::unique_ptr<Message> request(stub->GetRequestPrototype(method).New());
      std::unique_ptr<Message> response(stub->GetResponsePrototype(method).New());
      TestController controller;
      CountingClosure done;
      // A null `done` must arrive as null too; the casts give both list elements one type.
      for (Closure* closure : {static_cast<Closure*>(&done), static_cast<Closure*>(nullptr)}) {
        // Emptied for each pass, so that a size of 1 means this call was handed on exactly once.
        channel.calls.clear();
        stub->CallMethod(method, &controller, request.get(), response.get(), closure);
        ASSERT_EQ(channel.calls.size(), 1u);
        const RecordingChannel::Call& call = channel.calls[0];
        EXPECT_EQ(call.method, method);
        EXPECT_EQ(call.controller, &controller);
        EXPECT_EQ(call.request, request.get());
        EXPECT_EQ(call.response, response.get());
        EXPECT_EQ(call.done, closure);
      }
      EXPECT_EQ(done.runs, 0);
      EXPECT_FALSE(controller.Failed());
    }
  }
}

TEST(ServiceFrame, TypedStubMethodsSendTheirOwnMethod) {
  RecordingChannel channel;
  TestController controller;
  {
    teskrpcpb::KvService_Stub stub(&channel);
    teskrpcpb::KvBatchPutRequest request;
    teskrpcpb::KvBatchPutResponse response;
    stub.Put(&controller, &request, &response, nullptr);
  }
  {
    slotmasterpb::DiscoveryService_Stub stub(&channel);
    slotmasterpb::GetIndexServerSlotsViewRequest request;
    slotmasterpb::GetIndexServerSlotsViewResponse response;
    stub.GetIndexServerSlotsView(&controller, &request, &response, nullptr);
  }
  // The requests and responses of both blocks are gone by now, so just the methods are looked at;
  // their descriptors live as long as the program.
  ASSERT_EQ(channel.calls.size(), 2u);
  EXPECT_EQ(channel.calls[0].method->full_name(), "teskrpcpb.KvService.Put");
  EXPECT_EQ(channel.calls[1].method->full_name(), "slotmasterpb.DiscoveryService.GetIndexServerSlotsView");
}

TEST(ServiceFrame, StubsOwnTheirChannelOnlyWhenTold) {
  for (const ServiceKind& kind : AllServices()) {
    SCOPED_TRACE(kind.full_name);
    bool destroyed = false;
    {
      // On the stack, so a stub that took ownership without being told would set `destroyed`
      // before this block ends.
      RecordingChannel channel(&destroyed);
      kind.stub(&channel).reset();
      EXPECT_FALSE(destroyed);
      kind.owning_stub(&channel, Service::STUB_DOESNT_OWN_CHANNEL).reset();
      EXPECT_FALSE(destroyed);
    }
    // The local channel's own destructor has just set the flag.
    destroyed = false;
    // Allocated with new because this stub deletes it; nobody else does.
    kind.owning_stub(new RecordingChannel(&destroyed), Service::STUB_OWNS_CHANNEL).reset();
    EXPECT_TRUE(destroyed);
  }
}

// Method descriptors come from the service's own descriptor, so only a
// method of another service can carry an index out of range; builds with
// assertions stop at the service check before the index is looked at.
TEST(ServiceFrame, AnIndexOutOfRangeIsAFatalError) {
#ifndef NDEBUG
  GTEST_SKIP() << "debug builds check the method's service first";
#else
  const auto* region = slotmasterpb::RegionService::descriptor();
  for (const ServiceKind& kind : AllServices()) {
    // The method at index `kind.methods` is the first one past the service's own: for KvService,
    // with 5 methods numbered 0 to 4, it is RegionService's method 5. RegionService itself, with
    // 29, has no such method to borrow and is skipped.
    if (kind.methods >= region->method_count()) continue;
    SCOPED_TRACE(kind.full_name);
    const MethodDescriptor* foreign = region->method(kind.methods);
    const auto service = kind.base();
    TestController controller;
    CountingClosure done;
    std::unique_ptr<Message> request(PrototypeOf(foreign->input_type()).New());
    std::unique_ptr<Message> response(PrototypeOf(foreign->output_type()).New());
    plimb::tesk::testing::ProtobufLogCapture log;
    // The three calls that pick a case by method index; each must throw, and a return without an
    // exception is counted as a failure.
    const std::vector<std::function<void()>> calls = {
        [&] { service->CallMethod(foreign, &controller, request.get(), response.get(), &done); },
        [&] { service->GetRequestPrototype(foreign); },
        [&] { service->GetResponsePrototype(foreign); },
    };
    for (const auto& call : calls) {
      try {
        call();
        ADD_FAILURE() << "no fatal error";
      } catch (const google::protobuf::FatalException& e) {
        EXPECT_EQ(e.message(), "Bad method index; this should never happen.");
      }
    }
    // The bad index is rejected before any method is reached, so neither the error nor the
    // completion of the call is touched.
    EXPECT_EQ(done.runs, 0);
    EXPECT_FALSE(controller.Failed());
  }
#endif
}

}  // namespace
