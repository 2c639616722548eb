// ClusterProcess: a FakeCluster serving from a child process, so that what a
// test or benchmark counts in its own process (CPU time, heap allocations)
// is the client's alone.
//
//   ClusterProcess cluster;  // first thing in main or the test
//   if (!cluster.Start()) ...
//   ScopedConfigFile config(cluster.GatewayConfig(dir));
//
// Threads: Start forks, so it must run while this process has no other
// thread (the child keeps only the forking one). The child serves until this
// object is destroyed or this process dies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace plimb::tesk::fakes {

class ClusterProcess {
 public:
  ClusterProcess() = default;
  ClusterProcess(const ClusterProcess&) = delete;
  ClusterProcess& operator=(const ClusterProcess&) = delete;
  // Ends the child and waits for it.
  ~ClusterProcess();

  // Forks the child and waits until its cluster serves. False (with a line
  // on stderr) when it could not start. REQUIRES: called once, while this
  // process runs no other thread.
  bool Start();

  const std::string& masters() const { return masters_; }  // km_addr_list
  // "ip:port" of the index server that holds every slot.
  const std::string& index_server() const { return index_server_; }
  uint64_t view_version() const { return view_version_; }

  // A main configuration for Kx_Open against this cluster (time-outs of 1 s to
  // connect and 10 s per call), with a log settings file written to `dir`
  // that keeps records at info and above in `dir`, as a production gateway
  // logs.
  std::string GatewayConfig(const std::string& dir) const;

 private:
  pid_t pid_ = -1;
  int life_fd_ = -1;  // the child serves while this end is open
  std::string masters_;
  std::string index_server_;
  uint64_t view_version_ = 0;
};

}  // namespace plimb::tesk::fakes
