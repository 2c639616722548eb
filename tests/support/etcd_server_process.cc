#include "support/etcd_server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace plimb::tesk::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The first executable `name` on the PATH, or empty.
std::string FindOnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

const std::string& EtcdBinary() {
  static const std::string path = FindOnPath("etcd");
  return path;
}

const std::string& EtcdctlBinary() {
  static const std::string path = FindOnPath("etcdctl");
  return path;
}

// argv/envp in the form exec wants, built before fork (the child may not
// allocate).
struct ExecArgs {
  explicit ExecArgs(std::vector<std::string> args, std::vector<std::string> extra_env = {})
      : args_(std::move(args)), env_(std::move(extra_env)) {
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Forks and execs `exec` with the given descriptors as its standard input,
// output and error. In the child only async-signal-safe calls run: the child
// dies with the forking thread, gets default signal handling and an empty
// signal mask, and inherits no other descriptor of the test process.
pid_t Spawn(const ExecArgs& exec, int in_fd, int out_fd, int err_fd) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid > 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &dfl, nullptr);
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 4096; ++fd) close(fd);
  }
  execve(exec.argv[0], exec.argv.data(), exec.envp.data());
  _exit(127);
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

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
  PickPorts();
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
  // A picked port can be taken by someone else before etcd binds it: until a
  // start succeeded, such a failure picks new ports and tries again.
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (StartOnce(&why)) {
      ports_fixed_ = true;
      return;
    }
    if (ports_fixed_ || why.find("address already in use") == std::string::npos) break;
    PickPorts();
  }
  throw std::runtime_error("etcd did not start: " + why);
}

bool EtcdServerProcess::StartOnce(std::string* why) {
  const std::string client_url = "http://" + endpoint();
  const std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port_);
  std::vector<std::string> args = {EtcdBinary(),
                                   "--name=kx",
                                   "--data-dir=" + dir_ + "/data",
                                   "--listen-client-urls=" + client_url,
                                   "--advertise-client-urls=" + client_url,
                                   "--listen-peer-urls=" + peer_url,
                                   "--initial-advertise-peer-urls=" + peer_url,
                                   "--initial-cluster=kx=" + peer_url,
                                   "--initial-cluster-state=new",
                                   "--logger=zap",
                                   "--log-outputs=stderr",
                                   "--log-level=warn"};
  args.insert(args.end(), options_.flags.begin(), options_.flags.end());
  ExecArgs exec(std::move(args));

  const std::string log_path = dir_ + "/etcd.log";
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) throw std::runtime_error("cannot open " + log_path);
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
      return false;
    }
    if (Healthy()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  *why = "not healthy within 60 s; log:\n" + LogTail();
  return false;
}

// One HTTP GET of /health on the client port, with short socket time-outs.
bool EtcdServerProcess::Healthy() const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(client_port_));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[1024];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, n);
    }
  }
  close(fd);
  return reply.find("\"health\":\"true\"") != std::string::npos;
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
  int status = 0;
  while (waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status)) {
  }
  paused_ = true;
}

void EtcdServerProcess::Resume() {
  if (!running()) throw std::logic_error("EtcdServerProcess::Resume: not running");
  kill(pid_, SIGCONT);
  int status = 0;
  while (waitpid(pid_, &status, WCONTINUED) == pid_ && !WIFCONTINUED(status)) {
  }
  paused_ = false;
}

void EtcdServerProcess::Restart() {
  Kill();
  Start();
}

std::string EtcdServerProcess::LogTail() const {
  std::ifstream in(dir_ + "/etcd.log");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

EtcdServerProcess::CtlResult EtcdServerProcess::Ctl(const std::vector<std::string>& args,
                                                    const std::string& input) const {
  std::vector<std::string> argv = {EtcdctlBinary(), "--endpoints=" + endpoint()};
  argv.insert(argv.end(), args.begin(), args.end());
  ExecArgs exec(std::move(argv), {"ETCDCTL_API=3"});

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  }
  const pid_t pid = Spawn(exec, in[0], out[1], err[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The input fits the pipe's buffer, so it is written before reading.
  size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(in[1]);

  CtlResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  const auto guard = Clock::now() + std::chrono::seconds(60);
  while (open_fds > 0 && Clock::now() < guard) {
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, n);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  if (open_fds > 0) kill(pid, SIGKILL);  // past the guard
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = ExitCode(status);
  return result;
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

}  // namespace plimb::tesk::testing
