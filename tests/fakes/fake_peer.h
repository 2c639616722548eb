// FakePeer: what every fake cluster peer (key-value master, index server)
// shares: a transport Server on 127.0.0.1 that can stop, restart on the same
// port and drop its connections, and a script of faults for its methods.
//
// A service handler of a fake begins each call with BeginCall(method), which
// counts the call and takes the next scripted fault, and ends it with
// Finish(fault, done), which answers at once or after the fault's delay. A
// handler applies the fault's error code to its own response header.
//
// Faults: scripted per method name ("QueryLeader", "GetShardSubqueueMap",
// "Put", ...), each for the next `times` calls (-1: every call), in the order
// scripted:
//   code != 0        the answer carries that error code and message;
//   delay_ms > 0     the answer leaves only after that delay;
//   silent           no answer until the peer stops (the caller times out);
//   drop_connection  every connection is closed instead of answering;
//   empty_answer, fail_call  (where the handler offers them) a default
//                    response, or a failed call.
//
// Threads: handlers run on the transport's threads (see rpc/server.h; they
// never block, a delayed answer waits on the peer's timer); every member may
// be called from any thread (tests, handlers). Start, Stop and Restart must
// not overlap each other.
// Depends only on the library (usable outside the tests: the demo's local
// cluster links it).
#pragma once

#include <google/protobuf/service.h>
#include <google/protobuf/stubs/callback.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/rpc/endpoint.h"
#include "common/rpc/server/server.h"

namespace plimb::tesk::common {
class TimedExecutorImpl;
}  // namespace plimb::tesk::common

namespace plimb::tesk::fakes {

struct Fault {
  int32_t code = 0;         // error code of the answer's header; 0: none
  std::string message;      // its text
  int delay_ms = 0;         // answer after this delay
  bool silent = false;      // never answer (until the peer stops)
  bool drop_connection = false;  // close every connection instead of answering
  int times = 1;            // calls it applies to; -1: every call from now on
  // For handlers that offer them: answer a default response (no header, no
  // records), or fail the call itself (the caller sees a failed call).
  bool empty_answer = false;
  bool fail_call = false;
};

class FakePeer {
 public:
  FakePeer();
  virtual ~FakePeer();  // stops the server and answers what is held back
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Adds a service (owned by the peer). REQUIRES: before the first Start.
  void AddService(std::unique_ptr<google::protobuf::Service> service);

  // Listens on 127.0.0.1:`port` (0: an ephemeral port; a restart passes the
  // old one). Returns 0 or -1.
  int Start(int port = 0);
  // Closes the listener and every connection; calls held back (delayed,
  // silent) are answered into the closed connections. Returns 0.
  int Stop();
  // Stop, then Start on the same port. Returns Start's result.
  int Restart();
  // Drops every connection, as a crash would; keeps listening.
  void CloseAllConnections();

  bool IsRunning() const;
  int port() const;
  rpc::EndPoint endpoint() const;
  std::string address() const;  // "127.0.0.1:port"

  // Scripts `fault` for the next calls of `method`.
  void AddFault(const std::string& method, Fault fault);
  void ClearFaults();

  // Calls of `method` received so far (faulted or not).
  int Calls(const std::string& method) const;
  // Waits until `method` has had at least `n` calls; false on timeout.
  bool WaitForCalls(const std::string& method, int n, std::chrono::milliseconds timeout) const;

  // For handlers: counts a call of `method` and takes its next fault (a
  // default Fault when none is scripted).
  Fault BeginCall(const std::string& method);
  // For handlers: answers (runs `done`) as `fault` says.
  void Finish(const Fault& fault, google::protobuf::Closure* done);

  rpc::Server& server() { return server_; }

 private:
  // Answers every held-back call and holds no more until the next Start.
  void AnswerHeld();

  rpc::Server server_;
  int port_ = 0;                 // last port listened on; Start/Stop thread
  mutable std::mutex mu_;  // guards faults_, calls_, held_, next_held_, serving_
  mutable std::condition_variable calls_cv_;  // signalled on every call
  std::map<std::string, std::deque<Fault>> faults_;
  std::map<std::string, int> calls_;
  // Answers held back by delays and silence, by id.
  std::map<uint64_t, google::protobuf::Closure*> held_;
  uint64_t next_held_ = 0;
  bool serving_ = false;  // answers may be held back (between Start and Stop)
  // Runs the delayed answers; last member, so joined first.
  std::unique_ptr<common::TimedExecutorImpl> timer_;
};

}  // namespace plimb::tesk::fakes
