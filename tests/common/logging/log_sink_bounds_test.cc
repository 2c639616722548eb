// What logging costs when records come faster or longer than the file sink
// takes them: records cut before they are queued, a queue bounded in records
// and bytes, every dropped record counted and reported (in the file, or on
// standard error when the file cannot take the report), and an exit that
// does not wait for a stuck drive; and every record whole in its file
// across rotations, whatever its line ends with.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/core/core.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/stacktrace.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_sinks.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The sums of N over the reports "log sink fell behind: N records dropped
// ..." (behind) and "log sink could not write: N records dropped ..."
// (unwritten) in `text`, and how many reports there were.
struct Reported {
  uint64_t reports = 0;
  uint64_t behind = 0;
  uint64_t unwritten = 0;
  uint64_t dropped() const { return behind + unwritten; }
};
Reported ReportsIn(const std::string& text) {
  static const std::regex behind(
      R"(log sink fell behind: (\d+) records dropped since the last report )"
      R"(\(the queue holds 16384 records and )" +
      std::to_string(log_detail::kQueueBytes) + R"( bytes\))");
  static const std::regex unwritten(
      R"(log sink could not write: (\d+) records dropped since the last report \(.+\))");
  Reported seen;
  const auto add = [&text, &seen](const std::regex& report, uint64_t* sum) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), report);
         it != std::sregex_iterator(); ++it) {
      ++seen.reports;
      *sum += std::stoull((*it)[1]);
    }
  };
  add(behind, &seen.behind);
  add(unwritten, &seen.unwritten);
  return seen;
}

// A log settings file in a temporary folder (logs/ for FileDir, archive/ for
// Target), whose lines are the record text alone. Removes the sinks that
// its set-ups added.
class BoundedSinkTest : public ::testing::Test {
 protected:
  BoundedSinkTest() : config_("") {
    dir_ = config_.dir();
    settings_ = dir_ + "/tesk_log.conf";
    fs::create_directories(dir_ + "/logs");
    fs::create_directories(dir_ + "/archive");
    std::ofstream(settings_) << "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" << dir_
                             << "/logs\"\nTarget=\"" << dir_ << "/archive\"\n";
  }
  ~BoundedSinkTest() override {
    Logger::Flush();
    boost::log::core::get()->remove_all_sinks();
    Logger::SetCoreSeverityLvl(boost::log::trivial::trace);
  }

  // Everything in the log files, the active one last.
  std::string LogText() const { return TextIn({"archive", "logs"}); }

  // Everything in the files of those of the folders `subs` that are folders,
  // in order.
  std::string TextIn(const std::vector<std::string>& subs) const {
    std::vector<fs::path> files;
    for (const std::string& sub : subs) {
      if (!fs::is_directory(dir_ + "/" + sub)) continue;
      std::vector<fs::path> in_sub;
      for (const auto& entry : fs::directory_iterator(dir_ + "/" + sub)) {
        if (entry.is_regular_file()) in_sub.push_back(entry.path());
      }
      std::sort(in_sub.begin(), in_sub.end());
      files.insert(files.end(), in_sub.begin(), in_sub.end());
    }
    std::string all;
    for (const fs::path& file : files) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  testing::ScopedConfigFile config_;
  std::string dir_;
  std::string settings_;
};

size_t CountLines(const std::string& text, const std::string& part) {
  size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) ++count;
  }
  return count;
}

// The cut happens in the statement, so that every sink (a capture here, the
// file sink's queue in the next test) gets at most 16384 bytes of a record.
TEST(RecordCutTest, StatementsCutLongRecordsBeforeAnySinkSeesThem) {
  testing::LogCapture capture;
  // The prefix "[tid] [log_sink_bounds_test.cc:NNN] [TestBody()] ".
  TESK_LOG(kc_logger, info) << "";
  ASSERT_EQ(capture.Records().size(), 1u);
  const size_t prefix = capture.Records()[0].text.size();
  capture.Clear();
  const std::string euro = "\xe2\x82\xac";  // a character of three bytes
  const struct {
    const char* name;
    std::string message;
    bool cut;
  } cases[] = {
      {"exactly the bound", std::string(16384 - prefix, 'a'), false},
      {"one byte more", std::string(16384 - prefix + 1, 'b'), true},
      {"100 KB", std::string(100000, 'c'), true},
      {"three-byte characters", [&] {
         std::string text;
         while (text.size() < 50000) text += euro;
         return text;
       }(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    TESK_LOG(kc_logger, info) << c.message;
    ASSERT_EQ(capture.Records().size(), 1u);
    const std::string text = capture.Records()[0].text;
    EXPECT_LE(text.size(), 16384u);
    if (!c.cut) {
      EXPECT_EQ(text.size(), 16384u);
      continue;
    }
    std::smatch mark;
    ASSERT_TRUE(std::regex_search(text, mark, std::regex(R"(\.\.\.\(record cut: (\d+) of (\d+) bytes\)$)")))
        << text.substr(text.size() - 80);
    EXPECT_EQ(std::stoull(mark[2]), prefix + c.message.size());
    EXPECT_EQ(std::stoull(mark[1]), static_cast<size_t>(mark.position(0)));
    // No character is split: what is kept is whole characters.
    const std::string kept = text.substr(prefix, mark.position(0) - prefix);
    if (c.message[0] == euro[0]) {
      EXPECT_EQ(kept.size() % euro.size(), 0u);
    }
    EXPECT_EQ(c.message.compare(0, kept.size(), kept), 0);
  }
}

// Writers flood the sink from 8 threads. The queue's own accounting shows the
// bounds: never more than 16384 records nor 24 MiB queued, and 100 KB records
// queued as about 16 KiB each (cut before they were queued). Every record
// written is either a line of the file or counted in a report there, exactly.
TEST_F(BoundedSinkTest, AFloodStaysWithinTheQueueBoundsAndEveryRecordIsWrittenOrReported) {
  const struct {
    const char* name;
    size_t size;      // of each record's message
    int per_thread;   // records per thread
    bool stalled;     // the sink's thread held while the writers flood
  } cases[] = {
      {"long records, stalled sink", 100000, 300, true},
      {"short records, stalled sink", 100, 3000, true},
      {"long records, free sink", 100000, 300, false},
  };
  constexpr int kThreads = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::log::core::get()->remove_all_sinks();
    for (const char* sub : {"/logs", "/archive"}) {
      fs::remove_all(dir_ + sub);
      fs::create_directories(dir_ + sub);
    }
    Logger::Initialize(settings_, LOG_SERVICE_KVCLIENT);
    const auto sinks = log_detail::FileSinks();
    ASSERT_EQ(sinks.size(), 1u);
    const auto flood = [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          const std::string filler(c.size, 'x');
          for (int i = 0; i < c.per_thread; ++i) {
            TESK_LOG(kc_logger, info) << "flood " << t << " " << i << " " << filler;
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
    };
    if (c.stalled) {
      auto backend = sinks[0]->locked_backend();
      flood();
    } else {
      flood();
    }
    Logger::Flush();

    const log_detail::RecordQueue::Stats stats = sinks[0]->GetStats();
    EXPECT_LE(stats.most_records, log_detail::kQueueRecords);
    EXPECT_LE(stats.most_bytes, log_detail::kQueueBytes);
    if (c.stalled) {
      EXPECT_GT(stats.dropped, 0u);
      if (c.size > log_detail::kMaxRecordSize) {
        // Filled up to the byte bound, with records of their cut size.
        constexpr size_t kCutRecordBytes =
            log_detail::kMaxRecordSize + log_detail::kRecordOverhead;
        EXPECT_GT(stats.most_bytes, log_detail::kQueueBytes - 2 * kCutRecordBytes);
        EXPECT_GE(stats.most_records, log_detail::kQueueBytes / kCutRecordBytes);
      } else {
        EXPECT_EQ(stats.most_records, log_detail::kQueueRecords);
      }
    }
    EXPECT_EQ(stats.unreported, 0u) << "a flush reports every drop";

    const std::string text = LogText();
    const uint64_t in_file = CountLines(text, "] flood ");
    const Reported reported = ReportsIn(text);
    EXPECT_EQ(in_file + reported.dropped(), static_cast<uint64_t>(kThreads * c.per_thread))
        << in_file << " in the file, " << reported.dropped() << " reported dropped";
    EXPECT_EQ(reported.behind, stats.dropped);
    EXPECT_EQ(reported.unwritten, 0u);
    if (c.stalled) {
      EXPECT_GE(reported.reports, 1u);
    }
  }
}

// A record that other code writes through the core uncut (a plain Boost.Log
// statement of the host program) is cut to the longest line when written, so
// that a file sink at the least RotationSize never rotates for ever.
TEST_F(BoundedSinkTest, ALongRecordWrittenAroundTheStatementsIsCutToTheLongestLine) {
  std::ofstream(settings_, std::ios::app) << "RotationSize=17408\n";
  Logger::Initialize(settings_, LOG_SERVICE_KVCLIENT);
  boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level> plain;
  BOOST_LOG_SEV(plain, boost::log::trivial::error) << std::string(200000, 'z');
  BOOST_LOG_SEV(plain, boost::log::trivial::error) << std::string(log_detail::kMaxLineSize, 'w');
  TESK_LOG(kc_logger, info) << "after the long ones";
  Logger::Flush();
  const std::string text = LogText();
  std::istringstream lines(text);
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_LE(seen[0].size(), log_detail::kMaxLineSize);
  EXPECT_THAT(seen[0], ::testing::EndsWith(" of 200000 bytes)"));
  EXPECT_EQ(seen[1], std::string(log_detail::kMaxLineSize, 'w'));
  EXPECT_THAT(seen[2], HasSubstr("] after the long ones"));
}

// Rotation closes a file after each 17 KB of records here. Whatever a line
// ends with (its record text, its Format, or the newline the file sink adds),
// every record lands whole and once, no file ends inside a line, and nothing
// is reported dropped, as nothing failed. Among the records of each case,
// every tenth has the case's ending or is followed by the case's own record:
// one that is a newline alone or empty (written through the core as other
// code would, so its line is that text), or the shape of a slow task's
// report ("stack:\n" and a stack trace, which ends in a newline).
TEST_F(BoundedSinkTest, EveryRecordIsWholeInItsFileWhateverItsLineEndsWith) {
  enum class Extra { kNone, kTextEndsInNewline, kOnlyNewline, kEmpty, kStackTrace };
  const struct {
    const char* name;
    const char* format;  // the settings' Format, if any
    Extra extra;
  } cases[] = {
      {"plain records", nullptr, Extra::kNone},
      {"texts ending in a newline", nullptr, Extra::kTextEndsInNewline},
      {"a Format ending in a newline", R"("%Message%\n")", Extra::kNone},
      {"records of a newline alone", nullptr, Extra::kOnlyNewline},
      {"empty records", nullptr, Extra::kEmpty},
      {"slow-task reports", nullptr, Extra::kStackTrace},
  };
  constexpr int kRecords = 2000;
  const std::string filler(200, 'x');
  const std::regex whole(R"(\[\d+\] \[log_sink_bounds_test\.cc:\d+\] \[TestBody\(\)\] )"
                         R"(REC (\d+) x{200} END)");
  const std::regex stack_head(R"(\[\d+\] \[log_sink_bounds_test\.cc:\d+\] \[TestBody\(\)\] stack:)");
  const std::regex frame(R"( ?\d+# .*)");
  const std::string base_settings = [&] {
    std::ifstream in(settings_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level> plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::log::core::get()->remove_all_sinks();
    for (const char* sub : {"/logs", "/archive"}) {
      fs::remove_all(dir_ + sub);
      fs::create_directories(dir_ + sub);
    }
    std::ofstream settings(settings_);
    settings << base_settings << "RotationSize=17408\n";
    if (c.format != nullptr) settings << "Format=" << c.format << "\n";
    settings.close();
    Logger::Initialize(settings_, LOG_SERVICE_KVCLIENT);
    const auto sinks = log_detail::FileSinks();
    ASSERT_EQ(sinks.size(), 1u);

    int extras = 0;
    for (int i = 0; i < kRecords; ++i) {
      const bool tenth = i % 10 == 0;
      const char* end = tenth && c.extra == Extra::kTextEndsInNewline ? "\n" : "";
      TESK_LOG(kc_logger, info) << "REC " << i << " " << filler << " END" << end;
      if (!tenth) continue;
      switch (c.extra) {
        case Extra::kOnlyNewline:
          BOOST_LOG_SEV(plain, boost::log::trivial::warning) << "\n";
          ++extras;
          break;
        case Extra::kEmpty:
          BOOST_LOG_SEV(plain, boost::log::trivial::warning) << "";
          ++extras;
          break;
        case Extra::kStackTrace:
          TESK_LOG(common_logger, warning) << "stack:\n" << boost::stacktrace::stacktrace();
          ++extras;
          break;
        case Extra::kNone:
        case Extra::kTextEndsInNewline:
          break;
      }
    }
    Logger::Flush();

    const log_detail::RecordQueue::Stats stats = sinks[0]->GetStats();
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(stats.unwritten, 0u);
    const std::string text = LogText();
    EXPECT_EQ(ReportsIn(text).reports, 0u);
    size_t files = 0;
    std::vector<std::string> cut_files;  // those that end inside a line
    for (const char* sub : {"/archive", "/logs"}) {
      for (const auto& entry : fs::directory_iterator(dir_ + sub)) {
        ++files;
        std::ifstream in(entry.path());
        std::stringstream file;
        file << in.rdbuf();
        const std::string content = file.str();
        if (!content.empty() && content.back() != '\n') {
          cut_files.push_back(entry.path().filename().string() + " ends with \"" +
                              content.substr(content.size() - std::min<size_t>(content.size(), 20)) +
                              "\"");
        }
      }
    }
    EXPECT_GT(files, 10u) << "rotation closed files among the records";
    EXPECT_THAT(cut_files, ::testing::IsEmpty()) << "of " << files << " files";

    std::vector<int> seen(kRecords, 0);
    int blank = 0;
    int stacks = 0;
    std::vector<std::string> fragments;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_match(line, match, whole)) {
        const int i = std::stoi(match[1]);
        ASSERT_LT(i, kRecords);
        ++seen[i];
      } else if (line.empty() && (c.extra == Extra::kOnlyNewline || c.extra == Extra::kEmpty)) {
        ++blank;
      } else if (c.extra == Extra::kStackTrace && std::regex_match(line, stack_head)) {
        ++stacks;
      } else if (!(c.extra == Extra::kStackTrace && std::regex_match(line, frame))) {
        fragments.push_back(line.substr(0, 60));
      }
    }
    EXPECT_THAT(fragments, ::testing::IsEmpty()) << "lines that are no whole record";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kRecords) << "records whole once";
    EXPECT_EQ(blank + stacks, extras);
  }
}

// The child (tests/programs/log_flood.cc) prints how many records it wrote.
uint64_t WrittenBy(const testing::ProgramResult& result) {
  std::smatch match;
  if (!std::regex_search(result.out, match, std::regex(R"(written (\d+) dropped)"))) return 0;
  return std::stoull(match[1]);
}

// When the report cannot reach the file (writes fail as on a full drive, or
// the log folder is gone), it goes to standard error. The child floods 8 x
// 200 records of 100 KB with its sink held, so that the queue drops records
// too; every record is counted.
TEST_F(BoundedSinkTest, ReportsGoToStandardErrorWhenTheFileCannotTakeThem) {
  const std::vector<std::vector<std::string>> cases = {
      {"full-drive"},
      {"folder-gone", dir_ + "/logs"},
  };
  for (const auto& mode : cases) {
    SCOPED_TRACE(mode[0]);
    std::vector<std::string> args = {testing::TestProgramPath("kx_log_flood"), settings_};
    args.insert(args.end(), mode.begin(), mode.end());
    // Generous: the child writes 160 MB of records in memory and exits.
    const testing::ProgramResult result = testing::RunProgram(args, {}, "", std::chrono::seconds(60));
    ASSERT_EQ(result.exit_code, 0) << result.Status() << "\n" << result.err.substr(0, 2000);
    ASSERT_EQ(WrittenBy(result), 1600u) << result.out;
    const Reported on_stderr = ReportsIn(result.err);
    EXPECT_GE(on_stderr.reports, 1u) << result.err.substr(0, 2000);
    EXPECT_GT(on_stderr.behind, 0u) << result.err.substr(0, 2000);
    EXPECT_GT(on_stderr.unwritten, 0u) << result.err.substr(0, 2000);
    EXPECT_EQ(CountLines(LogText(), "] flood ") + on_stderr.dropped(), 1600u)
        << result.err.substr(0, 2000);
    EXPECT_THAT(result.err, HasSubstr("error [common] log sink fell behind: "));
    EXPECT_THAT(result.err, HasSubstr("log sink could not write: "));
    fs::remove_all(dir_ + "/logs");
    fs::create_directories(dir_ + "/logs");
  }
}

// Writes that fail while 8 threads write: every record is a whole line of a
// file or counted in a report (in a file, or on standard error when no file
// takes it), exactly, for records of 1 KB and records cut from 100 KB to 16
// KiB. A full drive is a file size limit that drops to 0 (no root needed for
// a small drive); the log folder is replaced by a plain file with the least
// RotationSize, so that new files are begun and cannot be; a file size limit
// of 1 MiB lets every file fill. The first half of the records is flushed
// before the failure, so some are in the files.
TEST_F(BoundedSinkTest, EveryRecordIsInAFileOrReportedWhenWritesFail) {
  const struct {
    const char* what;
    bool fails;
  } failures[] = {
      {"none", false},
      {"no-room", true},
      {"folder-replaced", true},
      {"size-limit", true},
  };
  const std::string base_settings = [&] {
    std::ifstream in(settings_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  for (const auto& failure : failures) {
    for (const size_t size : {1000, 100000}) {
      SCOPED_TRACE(std::string(failure.what) + ", records of " + std::to_string(size) + " bytes");
      for (const char* sub : {"/logs", "/logs.moved", "/archive"}) fs::remove_all(dir_ + sub);
      fs::create_directories(dir_ + "/logs");
      fs::create_directories(dir_ + "/archive");
      std::ofstream(settings_) << base_settings << "RotationSize="
                               << (failure.what == std::string("folder-replaced") ? 17408 : 4194304)
                               << "\n";
      // Generous: the child writes about 16 MB of records.
      const testing::ProgramResult result = testing::RunProgram(
          {testing::TestProgramPath("kx_log_flood"), settings_, "fails-while-writing",
           failure.what, std::to_string(size), dir_ + "/logs"},
          {}, "", std::chrono::seconds(120));
      ASSERT_EQ(result.exit_code, 0) << result.Status() << "\n" << result.err.substr(0, 2000);
      const uint64_t written = WrittenBy(result);
      ASSERT_GT(written, 0u) << result.out;
      const std::string text = TextIn({"archive", "logs.moved", "logs"});
      const uint64_t in_files = CountLines(text, "] flood ");
      const Reported in_reports = ReportsIn(text);
      const Reported on_stderr = ReportsIn(result.err);
      EXPECT_EQ(in_files + in_reports.dropped() + on_stderr.dropped(), written)
          << in_files << " in the files, reported dropped: " << in_reports.dropped()
          << " in the files, " << on_stderr.dropped() << " on standard error\n"
          << result.err.substr(0, 2000);
      EXPECT_GT(in_files, 0u);
      if (failure.fails) {
        EXPECT_GT(in_reports.unwritten + on_stderr.unwritten, 0u) << result.err.substr(0, 2000);
      } else {
        EXPECT_EQ(in_reports.unwritten + on_stderr.unwritten, 0u) << result.err.substr(0, 2000);
      }
    }
  }
}

// A sink whose thread never comes back from a write (a stuck drive) does not
// hold the exit: the close waits about 2 s, then every record not written is
// counted on standard error and the process ends.
TEST_F(BoundedSinkTest, ExitWithRecordsQueuedOnAStuckSinkEndsAndReportsThem) {
  // Generous for a loaded machine: the close itself gives up after 2 s.
  const testing::ProgramResult result = testing::RunProgram(
      {testing::TestProgramPath("kx_log_flood"), settings_, "exit-stuck"}, {}, "",
      std::chrono::seconds(30));
  ASSERT_EQ(result.exit_code, 0) << result.Status() << "\n" << result.err.substr(0, 2000);
  ASSERT_EQ(WrittenBy(result), 1600u) << result.out;
  const Reported on_stderr = ReportsIn(result.err);
  EXPECT_GE(on_stderr.reports, 1u) << result.err.substr(0, 2000);
  // Nothing reached the file: every record was dropped, and is reported.
  EXPECT_EQ(CountLines(LogText(), "] flood "), 0u);
  EXPECT_EQ(on_stderr.dropped(), 1600u) << result.err.substr(0, 2000);
}

}  // namespace
}  // namespace plimb::tesk
