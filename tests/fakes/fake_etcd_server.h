// FakeEtcdServer: a small scriptable gRPC server on loopback that answers the
// etcd v3 API's methods with replies a test chose, for the exact error texts
// and stalls that a real etcd gives only by accident ("etcdserver: request
// timed out", "etcdserver: invalid auth token", a call that never returns).
//
//   FakeEtcdServer server;
//   server.Script("/etcdserverpb.Auth/Authenticate",
//                 FakeEtcdServer::Fail(grpc::StatusCode::UNAVAILABLE, "Connection reset by peer"));
//   server.SetDefault("/etcdserverpb.Auth/Authenticate", FakeEtcdServer::Ok(response));
//   ... a client on server.endpoint() ...
//   EXPECT_EQ(server.Calls("/etcdserverpb.Auth/Authenticate"), 2);
//
// Every method of every service is served generically by its full name,
// except those of the gRPC services handed to the constructor. Each
// request message takes the next scripted reply of its method, else the
// method's default, else an OK with an empty response. For a unary method the
// reply ends the call (its response, or its status); on the streaming methods
// (Watch, LeaseKeepAlive, Observe) an OK reply writes its response and the
// stream stays open for the next request, a failure ends the stream. A Hang
// reply never answers: the call ends when the client cancels it, its deadline
// passes, or the server stops.
//
// Threads: the server runs on gRPC's threads; every method may be called from
// any thread. The destructor stops the server, cancelling calls that hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

namespace grpc {
class CallbackGenericService;
class Server;
class Service;
}  // namespace grpc

namespace plimb::tesk::testing {

class FakeEtcdServer {
 public:
  struct Reply {
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;   // the status message of a failure
    std::string response;  // the serialised response message of an OK reply
    bool hang = false;     // never answer
  };

  // One request message the server received.
  struct Request {
    std::string method;  // "/etcdserverpb.KV/Put"
    std::string token;   // the "token" metadata entry, empty when absent
    std::string body;    // the serialised request message
  };

  static Reply Ok(const google::protobuf::Message& response);
  static Reply Fail(grpc::StatusCode code, std::string message);
  static Reply Hang();

  // Starts serving on 127.0.0.1 on a free port.
  FakeEtcdServer();
  // Serves `services` as well (not owned; they outlive the server): the methods
  // they register reach them, and only the others the script.
  explicit FakeEtcdServer(const std::vector<grpc::Service*>& services);
  // Stops the server; calls that hang end with CANCELLED.
  ~FakeEtcdServer();
  FakeEtcdServer(const FakeEtcdServer&) = delete;
  FakeEtcdServer& operator=(const FakeEtcdServer&) = delete;

  // "127.0.0.1:<port>".
  std::string endpoint() const;

  // Queues `reply` for the next request of `method`, after those queued before.
  void Script(const std::string& method, Reply reply);
  // The reply of `method` once its queue is empty.
  void SetDefault(const std::string& method, Reply reply);

  // Requests of `method` received so far.
  int Calls(const std::string& method) const;
  // Every request received so far, in arrival order.
  std::vector<Request> Requests() const;
  // Waits until `method` has received `count` requests; false on timeout.
  bool WaitForCalls(const std::string& method, int count, std::chrono::milliseconds timeout) const;

  // Serves one request: records it and returns its reply. For the reactors.
  Reply Take(Request request);

 private:
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable arrived_;  // signalled for each request
  std::map<std::string, std::deque<Reply>> scripted_;
  std::map<std::string, Reply> defaults_;
  std::vector<Request> requests_;

  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace plimb::tesk::testing
