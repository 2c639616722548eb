#include "support/etcd_server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace plimb::tesk::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string& EtcdBinary() {
  static const std::string path = FindOnPath("etcd");
  return path;
}

const std::string& EtcdctlBinary() {
  static const std::string path = FindOnPath("etcdctl");
  return path;
}

}  // namespace

std::string EtcdServerProcess::Unavailable() {
  if (EtcdBinary().empty()) return "etcd is not installed (no etcd on the PATH)";
  if (EtcdctlBinary().empty()) return "etcdctl is not installed (no etcdctl on the PATH)";
  return "";
}

bool EtcdServerProcess::Required() {
  const char* value = getenv("KX_REQUIRE_ETCD");
  return value != nullptr && value[0] != '\0' && std::string(value) != "0";
}

EtcdServerProcess::EtcdServerProcess() : EtcdServerProcess(Options{}) {}

EtcdServerProcess::EtcdServerProcess(Options options) : options_(std::move(options)) {
  std::string parent = options_.parent_dir.empty()
                           ? std::filesystem::temp_directory_path().string()
                           : options_.parent_dir;
  std::string pattern = parent + "/kx_etcd_XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern + ": " + strerror(errno));
  }
  dir_ = buffer.data();
  // The folder's name is unique among the live folders and the process id
  // among the live processes: no other server on the machine has this name.
  name_ = "kx-" + std::to_string(getpid()) + "-" + std::filesystem::path(dir_).filename().string();
  PickPorts();
  if (options_.client_port != 0) client_port_ = options_.client_port;
  if (options_.peer_port != 0) peer_port_ = options_.peer_port;
}

EtcdServerProcess::~EtcdServerProcess() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void EtcdServerProcess::PickPorts() {
  // Both sockets stay bound until both ports are known, so they differ.
  int fds[2];
  int ports[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error(std::string("cannot pick a loopback port: ") + strerror(errno));
    }
    ports[i] = ntohs(addr.sin_port);
  }
  close(fds[0]);
  close(fds[1]);
  client_port_ = ports[0];
  peer_port_ = ports[1];
}

std::string EtcdServerProcess::endpoint() const {
  return "127.0.0.1:" + std::to_string(client_port_);
}

void EtcdServerProcess::Start() {
  if (running()) throw std::logic_error("EtcdServerProcess::Start: already running");
  const std::string why_not = Unavailable();
  if (!why_not.empty()) throw std::runtime_error(why_not);
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const Outcome outcome = StartOnce(&why);
    if (outcome == Outcome::kServing) {
      ports_fixed_ = true;
      return;
    }
    if (ports_fixed_ || outcome != Outcome::kPortLost) break;
    // No start succeeded yet: nothing in the data folder is worth keeping, and
    // a fresh one lets the next member start under its new peer port.
    std::error_code ignored;
    std::filesystem::remove_all(dir_ + "/data", ignored);
    PickPorts();
  }
  throw std::runtime_error("etcd did not start: " + why);
}

EtcdServerProcess::Outcome EtcdServerProcess::StartOnce(std::string* why) {
  const std::string client_url = "http://" + endpoint();
  const std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port_);
  std::vector<std::string> args = {EtcdBinary(),
                                   "--name=" + name_,
                                   "--data-dir=" + dir_ + "/data",
                                   "--listen-client-urls=" + client_url,
                                   "--advertise-client-urls=" + client_url,
                                   "--listen-peer-urls=" + peer_url,
                                   "--initial-advertise-peer-urls=" + peer_url,
                                   "--initial-cluster=" + name_ + "=" + peer_url,
                                   "--initial-cluster-state=new",
                                   "--logger=zap",
                                   "--log-outputs=stderr",
                                   "--log-level=warn"};
  args.insert(args.end(), options_.flags.begin(), options_.flags.end());
  ExecArgs exec(std::move(args));

  // Appended to, so that a restart keeps what the server before it said.
  const std::string log_path = dir_ + "/etcd.log";
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) throw std::runtime_error("cannot open " + log_path);
  const std::string banner = "=== etcd started (start " + std::to_string(++starts_) + ")\n";
  if (write(log_fd, banner.data(), banner.size()) < 0) {
    // The log only loses its marker.
  }
  // Where this start's own words begin in the log.
  const off_t log_start = lseek(log_fd, 0, SEEK_END);
  pid_ = Spawn(exec, null_fd, log_fd, log_fd);
  close(log_fd);
  close(null_fd);
  paused_ = false;

  const auto guard = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < guard) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *why = "exited with status " + std::to_string(status) + "; log:\n" + LogTail();
      // Only this start's words count: an earlier start's loss was mended.
      const std::string log = LogTail(std::string::npos);
      const size_t from = std::min(static_cast<size_t>(std::max<off_t>(log_start, 0)), log.size());
      return log.find("address already in use", from) != std::string::npos ? Outcome::kPortLost
                                                                            : Outcome::kFailed;
    }
    switch (WhoAnswers()) {
      case Answer::kOurs:
        return Outcome::kServing;
      case Answer::kOther:
        // This server could not listen there (it exits, or has): it is not
        // the one that answers, whatever it says about itself.
        Kill();
        *why = "another etcd answers on " + endpoint() + ", not " + name_ + "; log:\n" +
               LogTail();
        return Outcome::kPortLost;
      case Answer::kNone:
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  *why = "not healthy within 60 s; log:\n" + LogTail();
  return Outcome::kFailed;
}

EtcdServerProcess::Answer EtcdServerProcess::WhoAnswers() const {
  const std::string health = Exchange("GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  if (health.find("\"health\":\"true\"") == std::string::npos) return Answer::kNone;
  // Every server of ours is a single member under a name of its own: the
  // member list names this one only when this one answers.
  const std::string body = "{}";
  const std::string members =
      Exchange("POST /v3/cluster/member/list HTTP/1.0\r\nHost: 127.0.0.1\r\n"
               "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  if (members.find("\"members\"") == std::string::npos) return Answer::kNone;  // asked again
  return members.find("\"name\":\"" + name_ + "\"") != std::string::npos ? Answer::kOurs
                                                                         : Answer::kOther;
}

std::string EtcdServerProcess::Exchange(const std::string& request) const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(client_port_));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    // HTTP/1.0: the server closes the connection after its reply.
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, n);
  }
  close(fd);
  return reply;
}

void EtcdServerProcess::Stop() { SignalAndReap(SIGTERM, 20000); }

void EtcdServerProcess::Kill() { SignalAndReap(SIGKILL, 0); }

void EtcdServerProcess::SignalAndReap(int signal, int grace_ms) {
  if (!running()) return;
  kill(pid_, signal);
  if (paused_) kill(pid_, SIGCONT);
  const auto guard = Clock::now() + std::chrono::milliseconds(grace_ms);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= guard) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  paused_ = false;
}

void EtcdServerProcess::Pause() {
  if (!running()) throw std::logic_error("EtcdServerProcess::Pause: not running");
  kill(pid_, SIGSTOP);
  // The signal stops the server's threads asynchronously: wait until the
  // whole process is stopped, so that nothing it answers comes after Pause.
  WaitForState(WUNTRACED, "paused");
  paused_ = true;
}

void EtcdServerProcess::Resume() {
  if (!running()) throw std::logic_error("EtcdServerProcess::Resume: not running");
  kill(pid_, SIGCONT);
  WaitForState(WCONTINUED, "resumed");
  paused_ = false;
}

void EtcdServerProcess::WaitForState(int option, const char* what) {
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, option);
    if (got < 0 && errno == EINTR) continue;
    if (got != pid_) {
      throw std::runtime_error(std::string("etcd could not be ") + what + ": waitpid: " +
                               strerror(errno));
    }
    if (option == WUNTRACED ? WIFSTOPPED(status) : WIFCONTINUED(status)) return;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      // Reaped here: without a note the server would pass for running, and
      // every later test would find its port closed.
      NoteEnd(status);
      throw std::runtime_error(std::string("etcd ended as it was ") + what + " (" +
                               std::exchange(ended_, "") + "); its log's tail:\n" + LogTail());
    }
  }
}

void EtcdServerProcess::NoteEnd(int status) {
  pid_ = -1;
  paused_ = false;
  ended_ = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                               : "exited with status " + std::to_string(WEXITSTATUS(status));
}

void EtcdServerProcess::Restart() {
  Kill();
  Start();
}

std::string EtcdServerProcess::Ended() {
  int status = 0;
  if (running() && waitpid(pid_, &status, WNOHANG) == pid_) NoteEnd(status);
  return std::exchange(ended_, "");
}

std::string EtcdServerProcess::LogTail(size_t bytes) const {
  std::ifstream in(dir_ + "/etcd.log");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

EtcdServerProcess::CtlResult EtcdServerProcess::Ctl(const std::vector<std::string>& args,
                                                    const std::string& input) const {
  // etcdctl's default 2 s dial limit bounds its connection set-up and, with
  // --user, the server's password check; a loaded machine takes longer than
  // that (exit status 2), and no test measures it. A later --dial-timeout in
  // `args` wins.
  std::vector<std::string> argv = {EtcdctlBinary(), "--endpoints=" + endpoint(),
                                   "--dial-timeout=20s"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {"ETCDCTL_API=3"}, input);
}

std::string EtcdServerProcess::CtlGet(const std::string& key) const {
  CtlResult r = Ctl({"get", key, "--print-value-only"});
  EXPECT_EQ(r.exit_code, 0) << "etcdctl get " << key << ": " << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

void EtcdServerProcess::CtlPut(const std::string& key, const std::string& value) const {
  CtlResult r = Ctl({"put", key}, value);
  EXPECT_EQ(r.exit_code, 0) << "etcdctl put " << key << ": " << r.err;
}

EtcdServerProcess& EtcdServerSuite::etcd() {
  // Destroyed at exit: stopped, its folder removed.
  static EtcdServerProcess server;
  return server;
}

void EtcdServerSuite::SetUp() {
  KX_REQUIRE_ETCD_OR_SKIP();
  EtcdServerProcess& server = etcd();
  if (const std::string how = server.Ended(); !how.empty()) {
    // Not this test's fault: said, with the server's last words, and mended.
    std::cerr << "the suite's etcd ended on its own (" << how << "); its log's tail:\n"
              << server.LogTail() << "\n=== starting it again\n";
  }
  if (server.paused()) server.Resume();
  if (!server.running()) server.Start();
}

void EtcdServerSuite::TearDown() {
  if (!HasFailure() || !EtcdServerProcess::Unavailable().empty()) return;
  EtcdServerProcess& server = etcd();
  std::string state = server.paused() ? "paused" : server.running() ? "running" : "not running";
  if (const std::string how = server.Ended(); !how.empty()) state = "ended on its own: " + how;
  std::cerr << "the test failed; the suite's etcd (" << server.endpoint() << ", " << state
            << "), its log's tail:\n"
            << server.LogTail() << "\n=== end of etcd's log\n";
}

}  // namespace plimb::tesk::testing
