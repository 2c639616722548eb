#include "fakes/fake_etcd_server.h"

#include <set>
#include <stdexcept>
#include <utility>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

namespace plimb::tesk::testing {
namespace {

bool IsStreamMethod(const std::string& method) {
  static const std::set<std::string> streams = {
      "/etcdserverpb.Watch/Watch", "/etcdserverpb.Lease/LeaseKeepAlive",
      "/v3electionpb.Election/Observe", "/etcdserverpb.Maintenance/Snapshot"};
  return streams.count(method) != 0;
}

std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

// Held by every reaction of every call (recursive: a start may run a reaction
// inline).
std::recursive_mutex& ReactionMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// One call: reads request messages and answers each with the server's reply.
// gRPC runs the reactions on its own threads, some of them (a cancellation
// and a read, say) at once. Each reaction, and the construction, runs under
// one process-wide lock, which orders the decisions, ensures one Finish, and
// makes gRPC's hand-overs of the reactor between its threads visible to
// ThreadSanitizer (it cannot see inside gRPC); a lock inside the reactor could
// not, as reading it is part of the hand-over.
class Reactor : public grpc::ServerGenericBidiReactor {
 public:
  // REQUIRES: ReactionMutex() held.
  Reactor(FakeEtcdServer* server, grpc::GenericCallbackServerContext* context)
      : server_(server), method_(context->method()), stream_(IsStreamMethod(method_)) {
    const auto& metadata = context->client_metadata();
    const auto token = metadata.find("token");
    if (token != metadata.end()) token_.assign(token->second.data(), token->second.size());
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    Lock lock(ReactionMutex());
    if (finished_) return;
    if (!ok) {
      // A stream half-closed by its client stays open until it is cancelled;
      // a unary call without its request is over.
      if (!stream_) FinishOnce(grpc::Status::CANCELLED);
      return;
    }
    FakeEtcdServer::Reply reply = server_->Take({method_, token_, ToString(in_)});
    if (reply.hang) return;  // ends with OnCancel
    if (reply.code != grpc::StatusCode::OK) {
      FinishOnce(grpc::Status(reply.code, reply.message));
      return;
    }
    grpc::Slice slice(reply.response);
    out_ = grpc::ByteBuffer(&slice, 1);
    if (stream_) {
      StartWrite(&out_);
    } else {
      finished_ = true;
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }
  }

  void OnWriteDone(bool ok) override {
    Lock lock(ReactionMutex());
    if (!ok) {
      FinishOnce(grpc::Status::CANCELLED);
    } else if (!finished_) {
      StartRead(&in_);
    }
  }

  void OnCancel() override {
    Lock lock(ReactionMutex());
    FinishOnce(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    Lock lock(ReactionMutex());  // after every other reaction
    delete this;
  }

 private:
  using Lock = std::lock_guard<std::recursive_mutex>;

  // REQUIRES: ReactionMutex() held.
  void FinishOnce(const grpc::Status& status) {
    if (finished_) return;
    finished_ = true;
    Finish(status);
  }

  FakeEtcdServer* const server_;
  const std::string method_;
  const bool stream_;
  std::string token_;
  grpc::ByteBuffer in_;   // written by gRPC between StartRead and OnReadDone
  grpc::ByteBuffer out_;  // read by gRPC between StartWrite and OnWriteDone
  bool finished_ = false;
};

class Service : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeEtcdServer* server) : server_(server) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    std::lock_guard<std::recursive_mutex> lock(ReactionMutex());
    return new Reactor(server_, context);
  }

 private:
  FakeEtcdServer* const server_;
};

}  // namespace

FakeEtcdServer::Reply FakeEtcdServer::Ok(const google::protobuf::Message& response) {
  Reply reply;
  reply.response = response.SerializeAsString();
  return reply;
}

FakeEtcdServer::Reply FakeEtcdServer::Fail(grpc::StatusCode code, std::string message) {
  Reply reply;
  reply.code = code;
  reply.message = std::move(message);
  return reply;
}

FakeEtcdServer::Reply FakeEtcdServer::Hang() {
  Reply reply;
  reply.hang = true;
  return reply;
}

FakeEtcdServer::FakeEtcdServer() : FakeEtcdServer(std::vector<grpc::Service*>{}) {}

FakeEtcdServer::FakeEtcdServer(const std::vector<grpc::Service*>& services)
    : service_(std::make_unique<Service>(this)) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  for (grpc::Service* service : services) builder.RegisterService(service);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) throw std::runtime_error("FakeEtcdServer: cannot listen");
}

FakeEtcdServer::~FakeEtcdServer() {
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

std::string FakeEtcdServer::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeEtcdServer::Script(const std::string& method, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_[method].push_back(std::move(reply));
}

void FakeEtcdServer::SetDefault(const std::string& method, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaults_[method] = std::move(reply);
}

int FakeEtcdServer::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const Request& request : requests_) count += request.method == method ? 1 : 0;
  return count;
}

std::vector<FakeEtcdServer::Request> FakeEtcdServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool FakeEtcdServer::WaitForCalls(const std::string& method, int count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    int seen = 0;
    for (const Request& request : requests_) seen += request.method == method ? 1 : 0;
    return seen >= count;
  });
}

FakeEtcdServer::Reply FakeEtcdServer::Take(Request request) {
  std::lock_guard<std::mutex> lock(mutex_);
  Reply reply;
  auto queue = scripted_.find(request.method);
  if (queue != scripted_.end() && !queue->second.empty()) {
    reply = std::move(queue->second.front());
    queue->second.pop_front();
  } else {
    auto fallback = defaults_.find(request.method);
    if (fallback != defaults_.end()) reply = fallback->second;
  }
  requests_.push_back(std::move(request));
  arrived_.notify_all();
  return reply;
}

}  // namespace plimb::tesk::testing
