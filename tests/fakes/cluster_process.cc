/*
 * Runs a fake cluster in a forked child and ties the two processes together with two pipes. The
 * report pipe carries the addresses and view version to the parent, and its end of file ends the
 * parent's wait. The life pipe carries no data: the child serves until the parent's end closes.
 * Each side must close the pipe ends it does not use, or those end-of-file signals never come.
 */
#include "fakes/cluster_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/fake_cluster.h"

namespace plimb::tesk::fakes {
namespace {

int ThreadCount() {
  int n = 0;
  // The kernel lists one directory here per thread of the calling process.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The child: starts the cluster, reports its addresses on `report_fd` (one
// line each: masters, index server, view version; nothing when it failed),
// serves until `life_fd` reads end of file, then leaves without unwinding.
[[noreturn]] void Serve(int report_fd, int life_fd) {
  FakeCluster cluster;
  if (cluster.Start() != 0) _exit(1);
  const std::string text = cluster.MasterAddressList() + "\n" +
                           cluster.index_server(0).address() + "\n" +
                           std::to_string(cluster.view().version) + "\n";
  (void)!write(report_fd, text.data(), text.size());
  // Ends the parent's read loop in Start, which otherwise keeps waiting.
  close(report_fd);
  char byte;
  while (read(life_fd, &byte, 1) > 0) {
  }
  _exit(0);
}

}  // namespace

bool ClusterProcess::Start() {
  if (ThreadCount() != 1) {
    std::fprintf(stderr, "ClusterProcess: threads started before the cluster's fork\n");
    return false;
  }
  int report[2], life[2];
  if (pipe(report) != 0) return false;
  if (pipe(life) != 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(report[0]);
    // If the child kept this write end, its own read of the life pipe would never reach end of
    // file.
    close(life[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Serve(report[1], life[0]);
  }
  close(report[1]);
  close(life[0]);
  life_fd_ = life[1];
  std::string text;
  // A failed fork skips the read, leaves the text empty and falls through to the failure message.
  if (pid_ > 0) {
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  std::istringstream lines(text);
  if (std::getline(lines, masters_) && std::getline(lines, index_server_) &&
      (lines >> view_version_)) {
    return true;
  }
  std::fprintf(stderr, "ClusterProcess: the fake cluster did not start\n");
  return false;
}

ClusterProcess::~ClusterProcess() {
  // Must come before waitpid, which would otherwise block on a child still serving.
  if (life_fd_ >= 0) close(life_fd_);  // the child's read ends: it exits
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::string ClusterProcess::GatewayConfig(const std::string& dir) const {
  const std::string log_settings = dir + "/tesk_log.conf";
  // The temporary stream closes at the end of this statement, so the file is written before the
  // configuration naming it is returned.
  std::ofstream(log_settings) << "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" << dir
                              << "\"\nTarget=\"" << dir << "\"\n";
  return "[global]\nlog_config_file = " + log_settings +
         "\nconnect_timeout_ms = 1000\ntimeout_ms = 10000\n[kvmaster]\nkm_addr_list = " +
         masters_ + "\n";
}

}  // namespace plimb::tesk::fakes
