/*
 * Runs programs through fork and exec and collects what they print. ExecArgs lays out the pointer
 * arrays first, Spawn uses them in the forked child, and RunProgram joins the two with three
 * pipes, a poll loop and a final waitpid. A direct caller of Spawn must reap the child and close
 * its own copies of the descriptors.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace plimb::tesk::testing {

ExecArgs::ExecArgs(std::vector<std::string> args, std::vector<std::string> extra_env)
    : args_(std::move(args)), env_(std::move(extra_env)) {
  // The pointers lead into the strings of args_ and env_, so both vectors must stay alive and
  // unchanged while argv and envp are in use.
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (auto& e : env_) envp.push_back(e.data());
  envp.push_back(nullptr);
}

pid_t Spawn(const ExecArgs& exec, int in_fd, int out_fd, int err_fd) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid > 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would ever come; a changed parent
  // id reveals that case.
  if (getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask and ignored signals survive exec, so the program would otherwise start with this
  // process's settings.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &dfl, nullptr);
  // dup2 clears close-on-exec on the copy, so descriptors opened with O_CLOEXEC still reach the
  // program as 0, 1 and 2.
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 4096; ++fd) close(fd);
  }
  execve(exec.argv[0], exec.argv.data(), exec.envp.data());
  _exit(127);
}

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

std::string TestProgramPath(const std::string& name) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / "programs" / name).string();
}

std::string ProgramResult::Status() const {
  if (signal != 0) {
    return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  return "exit status " + std::to_string(exit_code);
}

ProgramResult RunProgram(const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env, const std::string& input,
                         std::chrono::milliseconds guard) {
  ExecArgs exec(args, extra_env);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  }
  const pid_t pid = Spawn(exec, in[0], out[1], err[1]);
  // While this process holds a write end of the output pipes, reading them would never report end
  // of file.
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

  ProgramResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms limit brings the loop back to its deadline check even when the child prints
    // nothing.
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, n);
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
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
  // After the SIGKILL above, signal becomes 9 and exit_code stays -1.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace plimb::tesk::testing
