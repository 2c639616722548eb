// TcpProxy: a loopback TCP relay between a client and a server that a test
// can break: cut every relayed connection at once, or stall them (bytes are
// held, connections stay open, as on a partitioned network).
//
//   TcpProxy proxy(etcd.client_port());
//   client on proxy.endpoint() ...
//   proxy.CutConnections();   // the client sees its connection reset
//
// The proxy listens on 127.0.0.1 on a free port and connects each accepted
// client to 127.0.0.1:`target_port`. Each connection is relayed by two
// threads of its own, one per direction.
//
// Threads: every method may be called from any thread. The destructor cuts
// every connection and joins every thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace plimb::tesk::testing {

class TcpProxy {
 public:
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string endpoint() const;

  // Resets every connection relayed now (both sides see it end) and waits
  // until their threads are gone. New connections are accepted as before.
  void CutConnections();
  // While stalled, no byte is relayed in either direction (received bytes
  // wait) and new connections wait to be relayed; un-stalling delivers them.
  void SetStalled(bool stalled);

  // Connections accepted since construction.
  int accepted() const { return accepted_.load(); }

 private:
  struct Connection;

  void AcceptLoop();
  void Pump(Connection* connection, int from, int to);
  // Waits while stalled; false once the connection is being cut.
  bool WaitUntilFlowing(const Connection& connection);

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;              // guards connections_ and stalled_
  std::condition_variable flow_;  // signalled when stalled_ or a cut changes
  std::list<std::unique_ptr<Connection>> connections_;
  bool stalled_ = false;

  std::thread acceptor_;
};

}  // namespace plimb::tesk::testing
