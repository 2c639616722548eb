// The logging set-up from a settings file: parsers, required keys, the file
// sink's name and content, and Init's once-per-process behaviour.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/log/core/core.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_settings.h"
#include "common/log_sinks.h"
#include "support/busy_cores.h"
#include "support/idle_rounds.h"
#include "support/log_capture.h"
#include "support/scoped_config_file.h"
#include "support/without_file_override.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk {
namespace {

namespace fs = std::filesystem;
using boost::log::trivial::severity_level;
using ::testing::HasSubstr;

// Expects `call` to throw an exception whose what() is `text`.
template <typename Call>
void ExpectThrowsText(Call call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(LevelFromFilterTest, TakesTheWordAfterTheOperator) {
  const std::pair<const char*, int> cases[] = {
      {"%Severity% >= info", 2},
      {"%Severity% > info", 3},
      {"%Severity% > fatal", 5},
      {"warn", 3},
      {"err", 4},
      {"%Severity% >= INFO", 0},
      {"%Severity% >=info", 0},
      {"%Severity% >=", 0},
      {"%Severity% >= debug and %Channel% = x", 1},
      {"", 0},
  };
  for (const auto& [filter, level] : cases) {
    EXPECT_EQ(LevelFromFilter(filter), static_cast<severity_level>(level)) << filter;
  }
}

TEST(NameMapsTest, HoldEveryServiceAndSeverityWord) {
  EXPECT_EQ(ServiceNames().size(), 13u);
  EXPECT_EQ(ServiceNames().at(LOG_SERVICE_KVCLIENT), "kvclient");
  EXPECT_EQ(ServiceNames().at(0), "kvmaster");
  EXPECT_EQ(ServiceNames().at(12), "db_cli");
  EXPECT_EQ(SeverityNames().size(), 8u);
  EXPECT_EQ(SeverityNames().at("warn"), boost::log::trivial::warning);
  EXPECT_EQ(SeverityNames().count("Info"), 0u);
}

TEST(ParamCastToIntTest, AcceptsOnlyDecimalDigitsThatFit) {
  EXPECT_EQ((param_cast_to_int<unsigned long, char>("K", "1048576")), 1048576u);
  EXPECT_EQ((param_cast_to_int<unsigned long, char>("K", "007")), 7u);
  EXPECT_EQ((param_cast_to_int<unsigned long, char>("K", "18446744073709551615")),
            18446744073709551615u);
  EXPECT_EQ((param_cast_to_int<unsigned int, char>("K", "4294967295")), 4294967295u);
  for (const char* bad : {"1M", "-1", "0x10", "", " 1", "1 ", "+1", "18446744073709551616"}) {
    ExpectThrowsText([&] { param_cast_to_int<unsigned long, char>("RotationSize", bad); },
                     std::string("invalid value ofRotationSize:") + bad);
  }
  ExpectThrowsText([] { param_cast_to_int<unsigned int, char>("AutoFlush", "4294967296"); },
                   "invalid value ofAutoFlush:4294967296");
}

TEST(RotationTimePointTest, AcceptsWeekdayMonthDayAndDailyForms) {
  for (const char* good : {"Sun 03:00:00", "Sunday03:00:00", "Monday 00:00:00", "1 00:00:00",
                           "15 12:30:00", "23:59:59", "00:00:00"}) {
    EXPECT_NO_THROW(param_cast_to_rotation_time_point<char>("RotationTimePoint", good)) << good;
  }
  for (const char* bad : {"sun 03:00:00", "Sundays 03:00:00", "123 00:00:00", "9:00:00", "09:00",
                          "09:00:00:00", "", " 09:00:00", "1x 00:00:00", "Sun 0a:00:00"}) {
    ExpectThrowsText([&] { param_cast_to_rotation_time_point<char>("RotationTimePoint", bad); },
                     std::string("invalid value ofRotationTimePoint:") + bad);
  }
  // Out of range values reach Boost.Log's own checks.
  for (const char* out_of_range : {"24:00:00", "12:60:00", "0 10:00:00", "32 10:00:00"}) {
    try {
      param_cast_to_rotation_time_point<char>("RotationTimePoint", out_of_range);
      ADD_FAILURE() << out_of_range << " accepted";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("invalid value of"))) << out_of_range;
    }
  }
}

// A temporary folder with a log settings file, logs/ for FileDir and
// archive/ for Target. Removes every sink the set-up added and restores the
// core's state at the end.
class LogSetupTest : public ::testing::Test {
 protected:
  LogSetupTest() : config_("") {
    dir_ = config_.dir();
    settings_path_ = dir_ + "/tesk_log.conf";
    fs::create_directories(dir_ + "/logs");
    fs::create_directories(dir_ + "/archive");
  }
  ~LogSetupTest() override {
    Logger::Flush();
    boost::log::core::get()->remove_all_sinks();
    Logger::SetEnabled(true);
    Logger::SetCoreSeverityLvl(boost::log::trivial::trace);
  }

  // Writes the settings file: [Core] with `keys` (one "Key=value" per line).
  void WriteSettings(const std::string& keys) {
    std::ofstream(settings_path_) << "[Core]\n" << keys;
  }
  // The usual keys, with FileDir and Target in this test's folder.
  std::string BaseKeys() const {
    return "Filter=\"%Severity% >= debug\"\nFileDir=\"" + dir_ + "/logs\"\nTarget=\"" + dir_ +
           "/archive\"\n";
  }

  // The log files in `sub` (logs or archive), by name.
  std::vector<std::string> Files(const std::string& sub) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ + "/" + sub)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Everything written to the files in `sub`.
  std::string ReadFiles(const std::string& sub) const {
    std::string all;
    for (const std::string& name : Files(sub)) {
      std::ifstream in(dir_ + "/" + sub + "/" + name);
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  testing::ScopedConfigFile config_;
  std::string dir_;
  std::string settings_path_;
};

TEST_F(LogSetupTest, RecordsLandInANamedFileWithPrefixAndFormat) {
  WriteSettings(BaseKeys() + "Format=\"%Channel% <%Severity%> %Message%\"\n");
  Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
  EXPECT_EQ(Logger::GetCoreSeverityLvl(), boost::log::trivial::debug);
  EXPECT_TRUE(Logger::Enabled());

  const int line = __LINE__ + 1;
  TESK_LOG(kc_logger, info) << "stored " << 3 << " keys";
  TESK_LOG(kc_logger, trace) << "below the level";
  Logger::Flush();

  const std::vector<std::string> files = Files("logs");
  ASSERT_EQ(files.size(), 1u);
  const std::regex name("kvclient_" + std::to_string(::getpid()) +
                        R"(_\d{8}_\d{6}_\d+\.log)");
  EXPECT_TRUE(std::regex_match(files[0], name)) << files[0];
  EXPECT_EQ(ReadFiles("logs"), "kvclient <info> [" + std::to_string(logger::GetSysTid()) +
                                   "] [log_settings_test.cc:" + std::to_string(line) +
                                   "] [TestBody()] stored 3 keys\n");
}

TEST_F(LogSetupTest, WithoutFormatALineIsTheRecordTextAlone) {
  WriteSettings(BaseKeys());
  Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
  TESK_LOG(common_logger, warning) << "plain";
  Logger::Flush();
  const std::string text = ReadFiles("logs");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d+\] \[log_settings_test\.cc:\d+\] \[TestBody\(\)\] plain\n)")))
      << text;
}

TEST_F(LogSetupTest, MissingRequiredKeysFailWithTheirTexts) {
  const std::string file_dir = "FileDir=\"" + dir_ + "/logs\"\n";
  const std::string target = "Target=\"" + dir_ + "/archive\"\n";
  const struct {
    std::string content;
    std::string error;
  } cases[] = {
      {"[Other]\nFilter=info\n", "No Core section specified in settings"},
      {"[Core]\n" + file_dir + target, "No Filter specified in settings"},
      {"[Core]\nFilter=info\n" + target, "No FileDir specified in settings"},
      {"[Core]\nFilter=info\n" + file_dir, "No Target specified in settings"},
  };
  for (const auto& c : cases) {
    std::ofstream(settings_path_) << c.content;
    ExpectThrowsText([&] { Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT); }, c.error);
  }
}

TEST_F(LogSetupTest, BadValuesFailWithTheKeyAndValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"RotationSize=1M", "invalid value ofRotationSize:1M"},
      {"RotationSize=-1", "invalid value ofRotationSize:-1"},
      {"RotationSize=18446744073709551616", "invalid value ofRotationSize:18446744073709551616"},
      {"DisableLogging=yes", "invalid value ofDisableLogging:yes"},
      {"AutoFlush=on", "invalid value ofAutoFlush:on"},
      {"RotationTimePoint=\"sun 03:00:00\"", "invalid value ofRotationTimePoint:sun 03:00:00"},
      {"MaxSize=10G", "invalid value ofMaxSize:10G"},
      {"MinFreeSpace=x", "invalid value ofMinFreeSpace:x"},
  };
  for (const auto& [key, error] : cases) {
    WriteSettings(BaseKeys() + key + "\n");
    ExpectThrowsText([&] { Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT); }, error);
  }
}

// Settings files with a small RotationSize worked once and must go on
// working: a size below the least that holds the longest line is raised to
// it, with a warning that names the option, the value and the file. Files are
// then begun at that size, one long record each, and none is lost.
TEST_F(LogSetupTest, RotationSizeBelowTheFloorIsRaisedWithAWarning) {
  const struct {
    const char* size;
    bool raised;
  } cases[] = {{"0", true},     {"1", true},      {"1000", true},
               {"17407", true}, {"17408", false}, {"20000", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    boost::log::core::get()->remove_all_sinks();
    testing::LogCapture capture;
    WriteSettings(BaseKeys() + "RotationSize=" + c.size + "\n");
    Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
    const std::string warning = std::string("RotationSize ") + c.size +
                                " in log settings file " + settings_path_ +
                                " is below 17408 bytes, the least that holds the longest "
                                "line: 17408 bytes are used";
    EXPECT_EQ(capture.Count(warning), c.raised ? 1u : 0u);
    EXPECT_EQ(capture.Count("RotationSize"), c.raised ? 1u : 0u);
  }
  Logger::Flush();
  boost::log::core::get()->remove_all_sinks();
  fs::remove_all(dir_ + "/logs");
  fs::remove_all(dir_ + "/archive");
  fs::create_directories(dir_ + "/logs");
  fs::create_directories(dir_ + "/archive");

  WriteSettings(BaseKeys() + "RotationSize=1\n");
  Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
  constexpr int kRecords = 10;
  for (int i = 0; i < kRecords; ++i) {
    TESK_LOG(kc_logger, info) << "long " << i << " " << std::string(100000, 'x');
  }
  Logger::Flush();
  const std::string text = ReadFiles("archive") + ReadFiles("logs");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kRecords + 1) << "the warning and each record";
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_THAT(text, HasSubstr("] long " + std::to_string(i) + " xxx"));
  }
  EXPECT_GE(Files("archive").size(), static_cast<size_t>(kRecords / 2));
  for (const std::string& name : Files("archive")) {
    EXPECT_LE(fs::file_size(dir_ + "/archive/" + name), 17408u) << name;
  }
}

// A record longer than any file may hold is cut with a mark: the sink writes
// it and the records after it, rotates a bounded number of times, and exit
// completes.
TEST_F(LogSetupTest, ARecordLongerThanTheFloorIsCutAndExitCompletes) {
  WriteSettings(BaseKeys() + "RotationSize=17408\nFormat=\"<%Severity%> %Message%\"\n");
  EXPECT_EXIT(
      {
        Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
        TESK_LOG(kc_logger, error) << "long " << std::string(200000, 'y');
        TESK_LOG(kc_logger, info) << "after the long one";
        Logger::Flush();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_LE(Files("logs").size() + Files("archive").size(), 3u);
  const std::string text = ReadFiles("archive") + ReadFiles("logs");
  const size_t end = text.find('\n');
  ASSERT_NE(end, std::string::npos);
  const std::string first = text.substr(0, end);
  EXPECT_EQ(first.rfind("<error> [", 0), 0u) << first.substr(0, 100);
  // The record text, cut to 16384 bytes, and what Format adds.
  EXPECT_LE(first.size(), std::string("<error> ").size() + 16384u);
  EXPECT_THAT(first,
              ::testing::MatchesRegex(".*y\\.\\.\\.\\(record cut: [0-9]+ of [0-9]+ bytes\\)"));
  EXPECT_THAT(text, HasSubstr("] after the long one\n"));
}

TEST_F(LogSetupTest, DisableLoggingSetsTheEnabledSwitch) {
  const std::pair<const char*, bool> cases[] = {
      {"TRUE", false}, {"False", true}, {"0", true}, {"2", false}};
  for (const auto& [value, enabled] : cases) {
    WriteSettings(BaseKeys() + "DisableLogging=" + value + "\n");
    Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
    EXPECT_EQ(Logger::Enabled(), enabled) << value;
  }
  WriteSettings(BaseKeys());
  Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
  EXPECT_TRUE(Logger::Enabled()) << "absent means enabled";
}

// A settings file that fails anywhere leaves logging as it was: the level,
// the enabled switch and the sinks (no file is written).
TEST_F(LogSetupTest, FailedSetUpLeavesLoggingAsItWas) {
  // Each would change the level and the switch if applied.
  const std::string changing = "Filter=\"%Severity% >= error\"\nDisableLogging=true\n";
  const std::string file_dir = "FileDir=\"" + dir_ + "/logs\"\n";
  const std::string target = "Target=\"" + dir_ + "/archive\"\n";
  const struct {
    const char* name;
    std::string keys;
    log_service_type type;
  } cases[] = {
      {"no FileDir", changing + target, LOG_SERVICE_KVCLIENT},
      {"no Target", changing + file_dir, LOG_SERVICE_KVCLIENT},
      {"bad RotationSize", changing + file_dir + target + "RotationSize=1M\n", LOG_SERVICE_KVCLIENT},
      {"bad AutoFlush", changing + file_dir + target + "AutoFlush=on\n", LOG_SERVICE_KVCLIENT},
      {"rotation hour out of range", changing + file_dir + target + "RotationTimePoint=\"25:00:00\"\n",
       LOG_SERVICE_KVCLIENT},
      {"bad MaxSize", changing + file_dir + target + "MaxSize=10G\n", LOG_SERVICE_KVCLIENT},
      {"bad MinFreeSpace", changing + file_dir + target + "MinFreeSpace=x\n", LOG_SERVICE_KVCLIENT},
      {"bad Format", changing + file_dir + target + "Format=\"%Message\"\n", LOG_SERVICE_KVCLIENT},
      {"unknown service type", changing + file_dir + target, static_cast<log_service_type>(13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logger::SetEnabled(true);
    Logger::SetCoreSeverityLvl(boost::log::trivial::warning);
    WriteSettings(c.keys);
    EXPECT_ANY_THROW(Logger::Initialize(settings_path_, c.type));
    EXPECT_TRUE(Logger::Enabled());
    EXPECT_EQ(Logger::GetCoreSeverityLvl(), boost::log::trivial::warning);
    TESK_LOG(kc_logger, error) << "nowhere";
    Logger::Flush();
    EXPECT_EQ(ReadFiles("logs"), "");
  }
}

TEST_F(LogSetupTest, WithoutTargetTheSetUpFailsAndAddsNoSink) {
  WriteSettings("Filter=info\nFileDir=\"" + dir_ + "/logs\"\n");
  EXPECT_THROW(Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT), std::exception);
  TESK_LOG(kc_logger, error) << "nowhere";
  Logger::Flush();
  EXPECT_EQ(ReadFiles("logs"), "");
}

// A log folder that cannot be made or written fails the set-up, naming the
// folder, its key and the system's reason, and leaves logging as it was: no
// sink is added whose writes would fail later on its own thread.
TEST_F(LogSetupTest, FolderThatCannotBeMadeOrWrittenFailsTheSetUp) {
  std::ofstream(dir_ + "/plain") << "a file, not a folder";
  fs::create_directories(dir_ + "/locked");
  fs::permissions(dir_ + "/locked", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  const std::string logs = dir_ + "/logs";
  const std::string archive = dir_ + "/archive";
  const struct {
    std::string file_dir;
    std::string target;
    std::string error;  // the folder, its key, what failed and why
  } cases[] = {
      {dir_ + "/plain/logs", archive,
       dir_ + "/plain/logs (FileDir) cannot be created: Not a directory"},
      {logs, dir_ + "/plain/archive",
       dir_ + "/plain/archive (Target) cannot be created: Not a directory"},
      {dir_ + "/locked", archive, dir_ + "/locked (FileDir) cannot be written: Permission denied"},
      {dir_ + "/locked/logs", archive,
       dir_ + "/locked/logs (FileDir) cannot be created: Permission denied"},
      {logs, dir_ + "/locked", dir_ + "/locked (Target) cannot be written: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    WriteSettings("Filter=info\nFileDir=\"" + c.file_dir + "\"\nTarget=\"" + c.target + "\"\n");
    // As a user who may not write the locked folder, also when run as root.
    ASSERT_TRUE(testing::RunWithoutFileOverride([&] {
      ExpectThrowsText([&] { Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT); },
                       "Log folder " + c.error);
    }));
    TESK_LOG(kc_logger, error) << "nowhere";
    Logger::Flush();
    EXPECT_EQ(ReadFiles("logs"), "");
  }
}

// The records that the reports in `err` of a log folder that could not be
// created count, in all: a loaded machine may split them over reports.
int CountedAsFolderFailures(const std::string& err) {
  static const std::regex report(
      "log sink could not write: ([0-9]+) records dropped since the last report "
      "\\([^\n]*create_directories: File exists");
  int counted = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), report);
       it != std::sregex_iterator(); ++it) {
    counted += std::stoi((*it)[1].str());
  }
  return counted;
}

// Writes that fail during a run (the log folder replaced by a file, the
// collector's Target gone) cost only their records, which are counted and
// reported with the reason: on standard error while the file cannot take the
// report, else in the file. The process lives on and logging resumes once the
// folders are back. (The second flush of each pair reports what the first
// one's writes lost.)
TEST_F(LogSetupTest, WriteFailuresDuringARunAreReportedAndLoggingGoesOn) {
  WriteSettings(BaseKeys() + "RotationSize=65536\n");
  const std::string filler(10000, 'x');
  EXPECT_EXIT(
      {
        Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
        fs::rename(dir_ + "/logs", dir_ + "/logs.away");
        std::ofstream(dir_ + "/logs") << "in the way";
        for (int i = 0; i < 5; ++i) TESK_LOG(kc_logger, info) << "lost " << i;
        Logger::Flush();
        Logger::Flush();
        fs::remove(dir_ + "/logs");
        fs::rename(dir_ + "/logs.away", dir_ + "/logs");

        // Rotation moves full files to Target, which is now a file: the
        // record that begins the next file is lost.
        fs::rename(dir_ + "/archive", dir_ + "/archive.away");
        std::ofstream(dir_ + "/archive") << "in the way";
        for (int i = 0; i < 10; ++i) TESK_LOG(kc_logger, info) << "rotated " << i << filler;
        Logger::Flush();
        Logger::Flush();
        fs::remove(dir_ + "/archive");
        fs::rename(dir_ + "/archive.away", dir_ + "/archive");

        TESK_LOG(kc_logger, info) << "written again";
        Logger::Flush();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::Truly([](const std::string& err) { return CountedAsFolderFailures(err) == 5; }));
  const std::string text = ReadFiles("logs") + ReadFiles("archive");
  EXPECT_EQ(text.find("lost"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9 + 2) << text;
  EXPECT_THAT(text, HasSubstr("] log sink could not write: 1 records dropped since the last report ("));
  EXPECT_THAT(text, HasSubstr("] written again\n"));
}

TEST_F(LogSetupTest, UnreadableSettingsFileFails) {
  EXPECT_THROW(Logger::Initialize(dir_ + "/missing.conf", LOG_SERVICE_KVCLIENT), std::exception);
  std::ofstream(settings_path_) << "[Core\nFilter=info\n";
  EXPECT_THROW(Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT), std::exception);
}

TEST_F(LogSetupTest, UnknownServiceTypeIsRejected) {
  WriteSettings(BaseKeys());
  EXPECT_THROW(Logger::Initialize(settings_path_, static_cast<log_service_type>(13)),
               std::runtime_error);
}

TEST_F(LogSetupTest, SizeRotationMovesClosedFilesToTarget) {
  WriteSettings(BaseKeys() + "RotationSize=65536\nRotationTimePoint=\"Sun 03:00:00\"\nAutoFlush=true\n");
  Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
  const std::string filler(1000, 'x');
  for (int i = 0; i < 250; ++i) TESK_LOG(kc_logger, info) << i << filler;
  Logger::Flush();
  EXPECT_GE(Files("archive").size(), 3u);
  EXPECT_LE(Files("logs").size(), 1u);
  for (const std::string& name : Files("archive")) {
    EXPECT_LE(fs::file_size(dir_ + "/archive/" + name), 65536u) << name;
  }
}

TEST_F(LogSetupTest, MaxSizeDropsTheOldestCollectedFiles) {
  WriteSettings(BaseKeys() + "RotationSize=65536\nMaxSize=196608\n");
  Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
  const std::string filler(1000, 'x');
  for (int i = 0; i < 600; ++i) TESK_LOG(kc_logger, info) << i << filler;
  Logger::Flush();
  uintmax_t total = 0;
  for (const std::string& name : Files("archive")) total += fs::file_size(dir_ + "/archive/" + name);
  EXPECT_LE(total, 196608u);
  EXPECT_GE(Files("archive").size(), 1u);
}

// The file sink's feeding thread often writes a record and lets it go
// before the logging thread is back from handing it over; the record is
// then freed by the logging thread, inside Boost.Log. Threads that start
// together after an idle pause, beside a CPU load, make that order common.
// Every record lands whole, once; under AddressSanitizer a record freed
// before the feeding thread read it would be reported.
TEST_F(LogSetupTest, RecordsOfThreadsStartingTogetherAfterIdleLandWholeOnce) {
  WriteSettings(BaseKeys() + "Format=\"%Message%\"\n");
  Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
  constexpr int kCallers = 8;
  constexpr int kRounds = 100;
  constexpr int kRecords = 10;
  const auto text_of = [](int caller, int round, int record) {
    return "round " + std::to_string(round) + " caller " + std::to_string(caller) + " record " +
           std::to_string(record) + " " + std::string(100, 'x');
  };
  {
    const testing::BusyCores load;
    testing::IdleRounds rounds(kCallers, std::chrono::milliseconds(2), std::chrono::seconds(30));
    const testing::IdleRounds::Outcome outcome = rounds.Run(
        kRounds,
        [&](int caller, int round) {
          for (int record = 0; record < kRecords; ++record) {
            TESK_LOG(kc_logger, info) << text_of(caller, round, record);
          }
        },
        [] {});
    EXPECT_EQ(outcome.stalled, 0);
  }
  Logger::Flush();

  // Each line is the record prefix "[tid] [file:line] [function()] ", then the text.
  std::map<std::string, int> seen;
  std::istringstream lines(ReadFiles("logs"));
  for (std::string line; std::getline(lines, line);) {
    const size_t text = line.find("()] ");
    ++seen[text == std::string::npos ? line : line.substr(text + 4)];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCallers * kRounds * kRecords));
  for (int caller = 0; caller < kCallers; ++caller) {
    for (int round = 0; round < kRounds; ++round) {
      for (int record = 0; record < kRecords; ++record) {
        const auto found = seen.find(text_of(caller, round, record));
        ASSERT_TRUE(found != seen.end()) << text_of(caller, round, record);
        ASSERT_EQ(found->second, 1) << found->first;
      }
    }
  }
}

// Boost.Log's formatters set up their type dispatch on first use, in a once
// block whose fast path TSan cannot see ordered after the set-up. Fresh
// processes whose four file sinks format their first record at the same
// moment, many times over: each file holds the record whole.
TEST_F(LogSetupTest, SinksFormattingTheirFirstRecordAtOnceWriteItWhole) {
  WriteSettings(BaseKeys() + "Format=\"%Channel% <%Severity%> %Message%\"\n");
  constexpr int kProcesses = 100;
  constexpr int kSinks = 4;
  for (int process = 0; process < kProcesses && !HasFailure(); ++process) {
    EXPECT_EXIT(
        {
          // One service each: file names of their own.
          for (int sink = 0; sink < kSinks; ++sink) {
            Logger::Initialize(settings_path_, static_cast<log_service_type>(sink));
          }
          TESK_LOG(kc_logger, info) << "first record " << process;
          Logger::Flush();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  // Closed at exit, the files went to Target.
  const std::vector<std::string> files = Files("archive");
  ASSERT_EQ(files.size(), static_cast<size_t>(kProcesses * kSinks));
  std::map<std::string, int> lines;
  for (const std::string& name : files) {
    std::ifstream in(dir_ + "/archive/" + name);
    std::stringstream text;
    text << in.rdbuf();
    // Without the record prefix "[tid] [file:line] [function()] ".
    const std::regex prefix(R"(\[\d+\] \[[^\]]+\] \[[^\]]+\] )");
    ++lines[std::regex_replace(text.str(), prefix, "")];
  }
  for (int process = 0; process < kProcesses; ++process) {
    EXPECT_EQ(lines["kvclient <info> first record " + std::to_string(process) + "\n"], kSinks)
        << process;
  }
}

TEST_F(LogSetupTest, EveryDirectInitializeAddsASink) {
  WriteSettings(BaseKeys());
  Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
  Logger::Initialize(settings_path_, LOG_SERVICE_KVMASTER);
  TESK_LOG(kc_logger, info) << "twice";
  Logger::Flush();
  const std::vector<std::string> files = Files("logs");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_THAT(files[0], ::testing::StartsWith("kvclient_"));
  EXPECT_THAT(files[1], ::testing::StartsWith("kvmaster_"));
}

TEST_F(LogSetupTest, QueuedRecordsAreWrittenAtExit) {
  WriteSettings(BaseKeys());
  // Half the queue's bound: none is dropped however far the sink falls behind.
  constexpr int kRecords = 8000;
  EXPECT_EXIT(
      {
        Logger::Initialize(settings_path_, LOG_SERVICE_KVCLIENT);
        for (int i = 0; i < kRecords; ++i) TESK_LOG(kc_logger, info) << "record " << i;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Closed at exit, the file went to Target.
  const std::string text = ReadFiles("logs") + ReadFiles("archive");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kRecords);
  const std::string last = "] record " + std::to_string(kRecords - 1) + "\n";
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), last.size())), last);
}

// Init reads log_config_file from the main configuration file, retries after
// a failure and does nothing after a success.
TEST_F(LogSetupTest, InitRetriesAfterFailureAndRunsOnceAfterSuccess) {
  config_.Rewrite("[global]\nlog_config_file=" + settings_path_ + "\n");
  WriteSettings("Filter=info\n");
  ExpectThrowsText([] { Logger::Init(LOG_SERVICE_KVCLIENT); }, "No FileDir specified in settings");

  WriteSettings(BaseKeys());
  Logger::Init(LOG_SERVICE_KVCLIENT);
  Logger::Init(LOG_SERVICE_KVMASTER);
  TESK_LOG(kc_logger, info) << "once";
  Logger::Flush();
  const std::vector<std::string> files = Files("logs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], ::testing::StartsWith("kvclient_"));
  EXPECT_THAT(ReadFiles("logs"), ::testing::EndsWith("] once\n"));
}

}  // namespace
}  // namespace plimb::tesk
