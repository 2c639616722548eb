// Records of a process whose logging is not set up: they go to standard
// error, never to standard output, and a statement blocked there cannot hold
// the process's exit.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/scoped_config_file.h"

namespace plimb::tesk::testing {
namespace {

using ::testing::HasSubstr;

// A host may use standard output for its own data.
TEST(ConsoleRecordsTest, AfterAFailedOpenRecordsGoToStandardErrorOnly) {
  ScopedConfigFile config("[global]\nlog_config_file = /nonexistent-kx-test/tesk_log.conf\n");
  const ProgramResult result =
      RunProgram({TestProgramPath("kx_console_records"), "not-open", config.path()});
  ASSERT_EQ(result.exit_code, 0) << result.Status() << "\n" << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err,
              HasSubstr("Kx_Open failed: log settings file /nonexistent-kx-test/tesk_log.conf"));
  EXPECT_THAT(result.err, HasSubstr("error [kvclient] ["));
  EXPECT_THAT(result.err, HasSubstr("] [OpenClient()] kv client is not open, call Kx_Open first\n"));
}

// Exit waits a bounded time for a statement that writes into a full pipe
// nobody reads, then ends.
TEST(ConsoleRecordsTest, AStatementBlockedOnAFullStandardErrorCannotHoldExit) {
#if defined(KX_THREAD_SANITIZER)
  // Once the wait runs out, exit destroys the logger and the Boost.Log parts
  // that the blocked statement is inside of. That thread stays blocked until
  // the process ends, but nothing orders the two, and ThreadSanitizer says
  // so; its report, written to the same full pipe, blocks the exit itself.
  GTEST_SKIP() << "the abandoned statement's report would block on the full pipe";
#endif
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  const ExecArgs exec({TestProgramPath("kx_console_records"), "blocked-exit"});
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Spawn(exec, null_fd, null_fd, err[1]);
  ::close(err[1]);
  ::close(null_fd);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(err[0]);  // never read
  ASSERT_EQ(done, pid) << "exit hung";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace plimb::tesk::testing
