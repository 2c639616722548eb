// EchoService: the test peer of the transport's call tests and benchmarks,
// and EchoServer, a Server on 127.0.0.1 serving it.
//
// Thread-safe: handlers run on the transport's threads and never block.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/rpc/server/server.h"
#include "support/rpc_test.pb.h"

namespace kxtest {

class EchoServiceImpl : public EchoService {
 public:
  explicit EchoServiceImpl(plimb::tesk::rpc::Server* server) : server_(server) {}

  // Echoes `message`; honours delay_ms, fail_code, drop_connection, hold.
  void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
            EchoResponse* response, google::protobuf::Closure* done) override;

  // Calls seen with `tag`.
  int Calls(const std::string& tag);

  // Held calls not yet released.
  size_t Held();
  // Answers the held call whose message is `message`; false when none is held.
  bool Release(const std::string& message);

 private:
  plimb::tesk::rpc::Server* const server_;
  std::mutex mu_;                   // guards calls_ and held_
  std::map<std::string, int> calls_;
  std::map<std::string, google::protobuf::Closure*> held_;  // done closures, by message
};

class EchoServer {
 public:
  // Starts on 127.0.0.1:`port` (0: an ephemeral port).
  explicit EchoServer(int port = 0);
  ~EchoServer();

  // Stops the server (closing its connections) and starts a new one on the
  // same port.
  void Restart();
  void Stop();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  plimb::tesk::rpc::Server& server() { return *server_; }
  EchoServiceImpl& service() { return *service_; }

 private:
  void Start(int port);

  int port_ = 0;
  std::unique_ptr<plimb::tesk::rpc::Server> server_;
  EchoServiceImpl* service_ = nullptr;  // owned by server_
};

}  // namespace kxtest
