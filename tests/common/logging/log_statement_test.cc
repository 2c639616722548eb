// What a log statement tests, in which order, and the text it writes.
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/thread_id.h"
#include "support/log_capture.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

// Restores the core level, filter and enabled switch a test changes.
class LogStatementTest : public ::testing::Test {
 protected:
  ~LogStatementTest() override {
    Logger::SetEnabled(true);
    Logger::SetCoreSeverityLvl(boost::log::trivial::trace);
  }
  LogCapture capture_;
};

// Counts how often it is written to a stream, to see whether message values
// were evaluated.
struct Probe {
  int* evaluated;
};
std::ostream& operator<<(std::ostream& os, const Probe& probe) {
  ++*probe.evaluated;
  return os << "probe";
}

TEST_F(LogStatementTest, RecordCarriesThreadFileLineFunctionAndMessage) {
  const int line = __LINE__ + 1;
  TESK_LOG(kc_logger, error) << "put failed: " << 42;
  auto records = capture_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].channel, "kvclient");
  EXPECT_EQ(records[0].severity, boost::log::trivial::error);
  EXPECT_EQ(records[0].text, "[" + std::to_string(common::sysutils::GetTid()) +
                                 "] [log_statement_test.cc:" + std::to_string(line) +
                                 "] [TestBody()] put failed: 42");
  EXPECT_EQ(records[0].message, "put failed: 42");
}

TEST_F(LogStatementTest, FunctionObjectReportsOperatorCall) {
  [] { TESK_LOG(common_logger, info) << "inside"; }();
  ASSERT_EQ(capture_.Records().size(), 1u);
  EXPECT_THAT(capture_.Records()[0].text, ::testing::HasSubstr("[operator()()] inside"));
}

TEST_F(LogStatementTest, EachModuleLoggerWritesOnItsChannel) {
  TESK_LOG(common_logger, info) << "a";
  TESK_LOG(coordinator_logger, info) << "b";
  TESK_LOG(indexclient_logger, info) << "c";
  TESK_LOG(index_logger, info) << "d";
  TESK_LOG(chunkmaster_agent_logger, info) << "e";
  TESK_LOG(streamfsmds_logger, info) << "f";
  TESK_LOG(db_logger, info) << "g";
  TESK_LOG(slot_logger, info) << "h";
  std::vector<std::string> channels;
  for (const auto& record : capture_.Records()) channels.push_back(record.channel);
  EXPECT_THAT(channels, ElementsAre("common", "coordinator", "indexclient", "indexserver",
                                    "chunkmasteragent", "mds", "teskdb", "slotserver"));
}

TEST_F(LogStatementTest, StatementBelowCoreLevelIsSkippedWithoutEvaluatingMessage) {
  Logger::SetCoreSeverityLvl(boost::log::trivial::warning);
  EXPECT_EQ(Logger::GetCoreSeverityLvl(), boost::log::trivial::warning);
  int evaluated = 0;
  TESK_LOG(kc_logger, info) << Probe{&evaluated};
  TESK_LOG(kc_logger, warning) << "kept " << Probe{&evaluated};
  TESK_LOG(kc_logger, fatal) << "kept too";
  EXPECT_EQ(evaluated, 1);
  EXPECT_THAT(capture_.Messages(), ElementsAre("kept probe", "kept too"));
}

TEST_F(LogStatementTest, CoreFilterAloneAlsoDropsRecords) {
  // The statement's own test passes (level 0) but the core filter does not:
  // the record does not open and the message is not evaluated.
  Logger::SetCoreSeverityLvl(boost::log::trivial::error);
  Logger::core_severity_level.store(0);
  int evaluated = 0;
  TESK_LOG(kc_logger, info) << Probe{&evaluated};
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(LogStatementTest, DisabledCoreWritesNothingAndSkipsTheLimiter) {
  Logger::SetEnabled(false);
  EXPECT_FALSE(Logger::Enabled());
  int evaluated = 0;
  for (int i = 0; i < 3; ++i) TESK_LOG_LIMIT(kc_logger, error, 100, 1) << Probe{&evaluated};
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture_.Records().empty());

  // Not counted while disabled: the site's first record reports 1.
  Logger::SetEnabled(true);
  EXPECT_TRUE(Logger::Enabled());
  TESK_LOG_LIMIT(kc_logger, error, 100, 1) << "now";
  ASSERT_EQ(capture_.Records().size(), 1u);
  EXPECT_EQ(capture_.Records()[0].message, "[1/100:1] now");
}

TEST_F(LogStatementTest, IsASingleStatementUnderUnbracedIfElse) {
  bool else_taken = false;
  for (bool condition : {true, false}) {
    if (condition)
      TESK_LOG(kc_logger, info) << "then";
    else
      else_taken = true;
  }
  EXPECT_TRUE(else_taken);
  EXPECT_THAT(capture_.Messages(), ElementsAre("then"));
}

TEST_F(LogStatementTest, RecordsFromOtherThreadsCarryTheirThreadId) {
  int32_t other_tid = 0;
  std::thread([&] {
    other_tid = common::sysutils::GetTid();
    TESK_LOG(kc_logger, info) << "from thread";
  }).join();
  EXPECT_NE(other_tid, common::sysutils::GetTid());
  ASSERT_EQ(capture_.Records().size(), 1u);
  EXPECT_EQ(capture_.Records()[0].text.rfind("[" + std::to_string(other_tid) + "] ", 0), 0u);
}

TEST(GetTidTest, StableInAThreadAndDistinctAcrossThreads) {
  const int32_t mine = common::sysutils::GetTid();
  EXPECT_GT(mine, 0);
  EXPECT_EQ(common::sysutils::GetTid(), mine);
  EXPECT_EQ(logger::GetSysTid(), mine);
  int32_t other = 0;
  std::thread([&] { other = common::sysutils::GetTid(); }).join();
  EXPECT_NE(other, mine);
}

TEST(AdvanceLogLevelTest, StepsUpAndStopsAtFatal) {
  EXPECT_EQ(logger::AdvanceLogLevel(boost::log::trivial::trace), boost::log::trivial::debug);
  EXPECT_EQ(logger::AdvanceLogLevel(boost::log::trivial::error), boost::log::trivial::fatal);
  EXPECT_EQ(logger::AdvanceLogLevel(boost::log::trivial::fatal), boost::log::trivial::fatal);
}

TEST(DeinitializeTest, StopsEveryLaterStatement) {
  // Stopping is for good: run it in a child process.
  EXPECT_EXIT(
      {
        LogCapture capture;
        Logger::Deinitialize();
        int evaluated = 0;
        TESK_LOG(kc_logger, fatal) << Probe{&evaluated};
        TESK_LOG_LIMIT(kc_logger, fatal, 10, 1) << Probe{&evaluated};
        std::_Exit(logger::IsStopped() && evaluated == 0 && capture.Records().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Set in the child of the fork below: its leak check would report the record
// that the parent's writer thread holds, as that thread and its stack are
// not in the child. No leak; the child checks nothing.
bool forked_child = false;

}  // namespace
}  // namespace plimb::tesk

// LeakSanitizer asks this before its check at exit.
extern "C" int __lsan_is_turned_off() { return plimb::tesk::forked_child ? 1 : 0; }

namespace plimb::tesk {
namespace {

// Ends the process from inside a statement, as a signal handler's exit would.
struct ExitNow {};
std::ostream& operator<<(std::ostream& os, const ExitNow&) {
  std::exit(0);
  return os;
}

// Logging closes at exit after the statements under way on other threads; it
// never waits for one that cannot end: the exiting thread's own, or, in the
// child of a fork, one that another thread of the parent had under way.
// (An alarm turns a hang into a failure.)
TEST_F(LogStatementTest, ExitNeverWaitsForAStatementThatCannotEnd) {
  EXPECT_EXIT(
      {
        alarm(20);
        TESK_LOG(kc_logger, info) << "exiting " << ExitNow{};
      },
      ::testing::ExitedWithCode(0), "");

  std::promise<void> inside, release;
  std::thread writer([&] {
    TESK_LOG(kc_logger, info) << [&]() {
      inside.set_value();
      release.get_future().wait();
      return "written";
    }();
  });
  inside.get_future().wait();
  EXPECT_EXIT(
      {
        alarm(20);
        forked_child = true;
        TESK_LOG(kc_logger, info) << "in the child";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  release.set_value();
  writer.join();
  EXPECT_EQ(capture_.Count("written"), 1u);
}

}  // namespace
}  // namespace plimb::tesk
