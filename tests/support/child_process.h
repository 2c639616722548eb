// Child processes for tests: programs run with their own standard streams,
// dying with the thread that started them.
//
//   ProgramResult r = RunProgram({TestProgramPath("kx_exit_in_flight"), "tesk", conf});
//   EXPECT_EQ(r.exit_code, 0) << r.err;
//
// Thread-safe: each call forks on its own; start long-lived children from a
// thread that outlives them (PR_SET_PDEATHSIG follows the starting thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace plimb::tesk::testing {

// argv and envp in the form exec wants (this process's environment plus
// `extra_env`, "NAME=value" each), built before fork: the child may not
// allocate.
struct ExecArgs {
  explicit ExecArgs(std::vector<std::string> args, std::vector<std::string> extra_env = {});

  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Forks and execs `exec` (argv[0] a path) with the given descriptors as its
// standard input, output and error. In the child only async-signal-safe calls
// run: the child dies with the forking thread, gets default signal handling
// and an empty signal mask, and inherits no other descriptor of this process.
// Throws std::runtime_error when fork fails.
pid_t Spawn(const ExecArgs& exec, int in_fd, int out_fd, int err_fd);

// The first executable `name` on the PATH, or empty.
std::string FindOnPath(const std::string& name);

// The helper program `name` built beside the tests (tests/programs/).
std::string TestProgramPath(const std::string& name);

struct ProgramResult {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, else 0
  std::string out;     // standard output
  std::string err;     // standard error
  // "exit status N" or "killed by signal N (name)".
  std::string Status() const;
};

// Runs `args` (args[0] a path) with `extra_env`, writes `input` to its
// standard input (keep it below 64 KiB) and waits for it, collecting its
// standard output and error. A child still running after `guard` is killed
// (SIGKILL) and reported as such.
ProgramResult RunProgram(const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env = {},
                         const std::string& input = "",
                         std::chrono::milliseconds guard = std::chrono::seconds(60));

}  // namespace plimb::tesk::testing
