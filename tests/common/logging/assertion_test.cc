// Failed checks end the process, after their line, stack trace and record.
// Each case runs in a forked child whose standard output and error are pipes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <boost/log/core/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <boost/core/null_deleter.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tesk_log/tesk_log.h"

namespace plimb::tesk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Whatever the child wrote before it ended, and how it ended. A body that returns shows as a
// normal exit with code 0, a failed check as a signal.
struct ChildResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = 0;   // as waitpid reports it
};

// Reads until end of file, which a pipe reports only once all its write ends are closed, and then
// closes the descriptor, which the caller must not use again.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Runs `body` in a child process with stdout and stderr on pipes.
ChildResult RunChild(const std::function<void()>& body) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // Output still buffered at the fork would be duplicated in the child and could turn up in its
  // captured text.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    body();
    // Ends the child without running exit handlers or static destructors, and keeps it from
    // returning into the parent's test run.
    std::_Exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildResult result;
  // Stack traces may exceed a pipe's buffer: read stderr while stdout fills.
  std::thread err_reader([&] { result.err = ReadAll(err[0]); });
  // Both pipes are drained before waitpid. A child blocked on a full pipe would never end, and the
  // parent would wait for it for ever.
  result.out = ReadAll(out[0]);
  err_reader.join();
  ::waitpid(pid, &result.status, 0);
  return result;
}

// In the child: an asynchronous sink writing "RECORD <channel> <severity>:
// <text>" lines to standard error. Its records reach the pipe only when
// flushed.
void InstallStderrRecordSink() {
  namespace blog = boost::log;
  using Sink = blog::sinks::asynchronous_sink<blog::sinks::text_ostream_backend>;
  auto backend = boost::make_shared<blog::sinks::text_ostream_backend>();
  // The null deleter is needed because the sink does not own std::cerr and must not delete it.
  backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
  // The asynchronous front end writes from a thread of its own. Threads do not survive a fork, so
  // the sink has to be created in the child.
  auto sink = boost::make_shared<Sink>(backend);
  sink->set_formatter(blog::expressions::stream
                      << "RECORD " << blog::expressions::attr<std::string>("Channel") << " "
                      << blog::expressions::attr<blog::trivial::severity_level>("Severity")
                      << ": " << blog::expressions::smessage);
  blog::core::get()->add_sink(sink);
}

// The offset points at the TESK_CHECK below, whose line number appears in the expected messages.
// These lines have to stay together; a line added between them changes the offset.
constexpr int kCheckLine = __LINE__ + 2;
void FailACheck() {
  TESK_CHECK(1 + 1 == 3);
}

struct ModeCase {
  const char* name;
  bool raise_abort;
  int signal;
  const char* word;  // "abort" or "fatal"
};

TEST(FailedCheckTest, PrintsTraceLogsFlushesAndRaisesInBothModes) {
  const ModeCase cases[] = {
      {"abort mode", true, SIGABRT, "abort"},
      {"fatal mode", false, SIGKILL, "fatal"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult child = RunChild([&] {
      InstallStderrRecordSink();
      // Set in the child's copy of the process, so the parent and the next case keep their own
      // mode.
      common::assertion::SetRaiseAbort(c.raise_abort);
      FailACheck();
    });
    ASSERT_TRUE(WIFSIGNALED(child.status));
    EXPECT_EQ(WTERMSIG(child.status), c.signal);

    // Compared as a whole, so nothing else may reach standard output. The function appears in its
    // long form, with "{anonymous}" as GCC spells an unnamed namespace.
    EXPECT_EQ(child.out, std::string("tesk ") + c.word + " `1 + 1 == 3' failed at assertion_test.cc:" +
                             std::to_string(kCheckLine) +
                             ": void plimb::tesk::{anonymous}::FailACheck().\n");

    // The stack trace comes before the record, which holds it again.
    const size_t trace_at = child.err.find("assertion::Fail(");
    const size_t record_at = child.err.find("RECORD common fatal: [");
    ASSERT_NE(trace_at, std::string::npos) << child.err;
    ASSERT_NE(record_at, std::string::npos) << child.err;
    EXPECT_LT(trace_at, record_at);
    EXPECT_THAT(child.err.substr(record_at),
                HasSubstr("] [assertion_test.cc:" + std::to_string(kCheckLine) +
                          "] [FailACheck()] tesk " + c.word + " `1 + 1 == 3':\n"));
    // Searching from the record onwards finds the second copy of the trace and not the one printed
    // before it.
    EXPECT_NE(child.err.find("assertion::Fail(", record_at), std::string::npos)
        << "the record carries the stack trace";
  }
}

TEST(FailedCheckTest, AfterDeinitializeNoRecordButLineTraceAndSignal) {
  const ChildResult child = RunChild([] {
    InstallStderrRecordSink();
    // The sink stays installed, so a record still sent would be seen. The line, the trace and the
    // signal must not depend on the logger.
    Logger::Deinitialize();
    FailACheck();
  });
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
  EXPECT_THAT(child.out, StartsWith("tesk abort `1 + 1 == 3' failed at"));
  EXPECT_THAT(child.err, HasSubstr("assertion::Fail("));
  EXPECT_THAT(child.err, ::testing::Not(HasSubstr("RECORD")));
}

TEST(FailedCheckTest, ReturningAbortHandlerDoesNotLetTheProcessContinue) {
  const ChildResult child = RunChild([] {
    struct sigaction action = {};
    // Uses write because it may be called in a signal handler, unlike stream output. The handler
    // returns on purpose: the process must still die from SIGABRT and never reach the "continued"
    // line.
    action.sa_handler = [](int) { (void)!::write(STDOUT_FILENO, "handled\n", 8); };
    ::sigaction(SIGABRT, &action, nullptr);
    FailACheck();
    (void)!::write(STDOUT_FILENO, "continued\n", 10);
  });
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
  EXPECT_THAT(child.out, HasSubstr("handled\n"));
  EXPECT_THAT(child.out, ::testing::Not(HasSubstr("continued")));
}

TEST(FailedCheckTest, HoldingConditionDoesNothing) {
  int evaluated = 0;
  // The increment shows that the macro evaluates its condition exactly once.
  TESK_CHECK(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
}

TEST(FailedCheckTest, ModeIsAbortByDefaultAndSettable) {
  EXPECT_TRUE(common::assertion::RaiseAbort());
  common::assertion::SetRaiseAbort(false);
  EXPECT_FALSE(common::assertion::RaiseAbort());
  // The mode is process-wide, so it is put back to the default for the tests that run afterwards.
  common::assertion::SetRaiseAbort(true);
  EXPECT_TRUE(common::assertion::RaiseAbort());
}

}  // namespace
}  // namespace plimb::tesk
