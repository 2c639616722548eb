// Runtime: the transport's process-wide threads.
//  - I/O threads, one Boost.Asio io_context each; they read and write
//    sockets (after a burst they poll up to 50 us before blocking, see
//    common/spin_wait.h). Besides
//    the transport's own work they run the library's own completions that
//    never block (the done closures of calls whose controller says
//    set_done_runs_inline) and the server handler of the last request of a
//    read (server.h), and no other user code;
//  - the WorkerPool (at least 8 threads) for done closures, the other server
//    handlers and stream handlers;
//  - the Timer thread.
// Created on first use and never destroyed, so that channels and streams may
// still be used from static destructors at exit.
//
// Thread-safe.
#pragma once

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <vector>

#include "common/rpc/timer.h"
#include "common/rpc/worker_pool.h"

namespace plimb::tesk::rpc {

class Runtime {
 public:
  static Runtime& Get();

  // The io_context a new connection or listener is bound to (round robin).
  boost::asio::io_context& NextIoContext();
  WorkerPool& workers() { return workers_; }
  Timer& timer() { return timer_; }

 private:
  Runtime();
  struct IoThread;

  std::vector<IoThread*> io_threads_;
  std::atomic<unsigned> next_io_{0};
  WorkerPool workers_;
  Timer timer_;
};

}  // namespace plimb::tesk::rpc
