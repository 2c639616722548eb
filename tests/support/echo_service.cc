/*
 * Answers test calls in the way each request asks: at once, late, with an error, by dropping
 * connections, or only when the test releases the call. Handlers and the test's own thread meet in
 * two maps under one mutex, while EchoServer controls the lifetime of the server and its service.
 */
#include "support/echo_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/rpc/closure.h"
#include "common/rpc/controller.h"

namespace kxtest {

namespace rpc = plimb::tesk::rpc;

void EchoServiceImpl::Echo(google::protobuf::RpcController* controller,
                           const EchoRequest* request, EchoResponse* response,
                           google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  int calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls = ++calls_[request->tag()];
  }
  // Only a tag's first call drops the connections; a retry with the same tag counts 2 and goes on
  // to the branches below.
  if (request->drop_connection() && calls == 1) {
    server_->CloseAllConnections();
    return;
  }
  if (request->fail_code() != 0) {
    static_cast<rpc::Controller*>(controller)->SetFailed(request->fail_code(), "requested failure");
    return;
  }
  response->set_message(request->message());
  response->set_calls(calls);
  if (request->hold()) {
    std::lock_guard<std::mutex> lock(mu_);
    held_[request->message()] = guard.release();
    return;
  }
  if (request->delay_ms() > 0) {
    // Answer later from another thread, as an asynchronous handler does.
    std::thread([done = guard.release(), delay = request->delay_ms()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      done->Run();
    }).detach();
  }
}

int EchoServiceImpl::Calls(const std::string& tag) {
  std::lock_guard<std::mutex> lock(mu_);
  // A tag not seen yet is inserted with a count of 0.
  return calls_[tag];
}

size_t EchoServiceImpl::Held() {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.size();
}

bool EchoServiceImpl::Release(const std::string& message) {
  google::protobuf::Closure* done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = held_.find(message);
    if (it == held_.end()) return false;
    done = it->second;
    held_.erase(it);
  }
  // Runs after the entry is erased and the lock is released, so handlers needing mu_ need not wait
  // for it.
  done->Run();
  return true;
}

EchoServer::EchoServer(int port) { Start(port); }

EchoServer::~EchoServer() { Stop(); }

void EchoServer::Start(int port) {
  server_ = std::make_unique<rpc::Server>();
  service_ = new EchoServiceImpl(server_.get());
  EXPECT_EQ(server_->AddService(service_, rpc::SERVER_OWNS_SERVICE), 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(server_->Start(address.c_str(), nullptr), 0);
  // Read back from the server because port 0 lets the system choose.
  port_ = server_->listen_address().port;
}

void EchoServer::Stop() {
  if (server_ == nullptr) return;
  server_->Stop();
  server_->Join();
  server_.reset();
}

void EchoServer::Restart() {
  // With port 0 at first and 40000 assigned, the new server asks for 40000.
  const int port = port_;
  Stop();
  Start(port);
}

}  // namespace kxtest
