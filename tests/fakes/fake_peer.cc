/*
 * Runs a transport server whose answers can be scripted to fail, wait or vanish. A handler takes a
 * fault from its method's queue through BeginCall and hands it back to Finish, which runs the
 * closure at once or parks it under an id. A parked closure is run by the timer or by AnswerHeld,
 * whichever removes it from the map first under the mutex, so it runs exactly once. Stopping the
 * peer flushes what is parked.
 */
#include "fakes/fake_peer.h"

#include <string>
#include <utility>
#include <vector>

#include "common/executor/timed_executor_impl.h"

namespace plimb::tesk::fakes {

FakePeer::FakePeer() : timer_(common::NewTimer()) { timer_->Start(); }

FakePeer::~FakePeer() {
  Stop();
  timer_->Join();
  AnswerHeld();  // answers the timer dropped
  server_.Join();
}

void FakePeer::AddService(std::unique_ptr<google::protobuf::Service> service) {
  // On success the server owns the service, so the pointer lets go of it; on failure the
  // unique_ptr still deletes it.
  if (server_.AddService(service.get(), rpc::SERVER_OWNS_SERVICE) == 0) service.release();
}

int FakePeer::Start(int port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (server_.Start(address.c_str(), nullptr) != 0) return -1;
  // Reads back the real port, which differs from the argument when that is 0. Restart relies on it
  // to return to the same address.
  port_ = server_.listen_address().port;
  std::lock_guard<std::mutex> lock(mu_);
  serving_ = true;
  return 0;
}

int FakePeer::Stop() {
  server_.Stop();
  AnswerHeld();
  return 0;
}

int FakePeer::Restart() {
  Stop();
  return Start(port_);
}

void FakePeer::CloseAllConnections() { server_.CloseAllConnections(); }

bool FakePeer::IsRunning() const { return server_.IsRunning(); }

int FakePeer::port() const { return port_; }

rpc::EndPoint FakePeer::endpoint() const {
  rpc::EndPoint point;
  rpc::str2endpoint(address(), &point);
  return point;
}

std::string FakePeer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakePeer::AddFault(const std::string& method, Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[method].push_back(std::move(fault));
}

void FakePeer::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

int FakePeer::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

bool FakePeer::WaitForCalls(const std::string& method, int n,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The count is tested before waiting, so calls that arrived earlier satisfy it immediately.
  return calls_cv_.wait_for(lock, timeout, [&] {
    auto it = calls_.find(method);
    return it != calls_.end() && it->second >= n;
  });
}

Fault FakePeer::BeginCall(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  ++calls_[method];
  calls_cv_.notify_all();
  auto it = faults_.find(method);
  if (it == faults_.end() || it->second.empty()) return Fault();
  Fault fault = it->second.front();
  // A fault with times 2 is served twice, going 2, 1, 0, and is then removed. One with -1 is never
  // counted down and stays in front, hiding later faults of the method until ClearFaults.
  if (fault.times > 0 && --it->second.front().times == 0) it->second.pop_front();
  return fault;
}

void FakePeer::Finish(const Fault& fault, google::protobuf::Closure* done) {
  if (fault.drop_connection) server_.CloseAllConnections();
  // A dropped connection overrides silence and delay. The closure still has to run to complete the
  // call, though its answer has nowhere to go.
  if (fault.drop_connection || (!fault.silent && fault.delay_ms <= 0)) {
    done->Run();
    return;
  }
  // Ids start at 1, so 0 can mean that nothing was parked.
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (serving_) {
      id = ++next_held_;
      held_.emplace(id, done);
    }
  }
  if (id == 0) {  // stopped: nothing may be held back any more
    done->Run();
    return;
  }
  // The closure stays parked with no timer, so only AnswerHeld will run it.
  if (fault.silent) return;
  timer_->DoExecuteAt("", 0,
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.delay_ms),
                      [this, id] {
                        // The task looks the closure up by id instead of capturing it, because a
                        // stop during the delay may already have run it.
                        google::protobuf::Closure* held = nullptr;
                        {
                          std::lock_guard<std::mutex> lock(mu_);
                          auto it = held_.find(id);
                          if (it == held_.end()) return;
                          held = it->second;
                          held_.erase(it);
                        }
                        // Runs outside the lock, so a closure that calls back into the peer cannot
                        // deadlock on the mutex.
                        held->Run();
                      });
}

void FakePeer::AnswerHeld() {
  std::map<uint64_t, google::protobuf::Closure*> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Clearing the flag and taking the map under one lock means no Finish can park another closure
    // after the swap.
    serving_ = false;
    held.swap(held_);
  }
  for (auto& [id, done] : held) done->Run();
}

}  // namespace plimb::tesk::fakes
