// Logger::Initialize(path, type): the logging set-up from a settings file.
#include "common/log_settings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/settings_parser.hpp>
#include <boost/make_shared.hpp>

#include "common/log_exit.h"
#include "common/log_sinks.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk {

namespace {

namespace blog = boost::log;
namespace sinks = boost::log::sinks;
using blog::trivial::severity_level;

using log_detail::FileSink;

[[noreturn]] void ThrowInvalid(const char* param_name, const std::string& value) {
  throw std::runtime_error(std::string("invalid value of") + param_name + ":" + value);
}

// "true"/"false" in any case, else a number where non-zero means true.
bool ParseBool(const char* param_name, const std::string& value) {
  if (boost::algorithm::iequals(value, "true")) return true;
  if (boost::algorithm::iequals(value, "false")) return false;
  return param_cast_to_int<unsigned int, char>(param_name, value) != 0;
}

// Makes the log folder `dir` (the value of `key`) when it is missing and
// proves that this process can write into it by making and removing a file
// there: the file sink opens its files only when records arrive, on its own
// thread, where Boost.Log reports every failure as an input/output error.
// Throws std::runtime_error naming the folder and the system's reason.
void CheckLogFolder(const char* key, const std::string& dir) {
  const std::string folder = dir.empty() ? "/" : dir;
  const auto fail = [&](const char* what, const std::error_code& reason) {
    throw std::runtime_error(std::string("Log folder ") + folder + " (" + key + ") " + what +
                             ": " + reason.message());
  };
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) fail("cannot be created", error);
  std::string probe = folder + "/.log_probe_XXXXXX";
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot be written", std::error_code(errno, std::generic_category()));
  ::close(fd);
  ::unlink(probe.c_str());
}

// The exception handler of every sink the set-up adds. Boost.Log calls it
// inside the catch block of a failure that the file back end does not count
// itself (a formatter that throws), on the sink's feeding thread or on a
// thread that flushes. Nothing may leave there: the failure goes to standard
// error, at most once a minute with the number of failures (the first
// report, then one more than were suppressed since), and the record is lost;
// the next record tries to write again.
void ReportSinkFailure() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    uint64_t count = 0;
    if (common::LogShouldLimit(__FILE__, __LINE__, 60, 1, &count)) return;
    std::fprintf(stderr, "log sink failed %s: %s\n", common::MakeLimitStr(60, 1, count).c_str(),
                 e.what());
  } catch (...) {
  }
}

}  // namespace

const std::map<std::string, severity_level>& SeverityNames() {
  static const std::map<std::string, severity_level> names = {
      {"trace", blog::trivial::trace},     {"debug", blog::trivial::debug},
      {"info", blog::trivial::info},       {"warning", blog::trivial::warning},
      {"warn", blog::trivial::warning},    {"error", blog::trivial::error},
      {"err", blog::trivial::error},       {"fatal", blog::trivial::fatal},
  };
  return names;
}

const std::map<int32_t, std::string>& ServiceNames() {
  static const std::map<int32_t, std::string> names = {
      {LOG_SERVICE_KVMASTER, "kvmaster"},         {LOG_SERVICE_KVSERVER, "kvserver"},
      {LOG_SERVICE_INDEXSERVER, "indexserver"},   {LOG_SERVICE_GCSERVER, "gcserver"},
      {LOG_SERVICE_CHUNKMASTER, "chunkmaster"},   {LOG_SERVICE_FSMASTER, "fsmaster"},
      {LOG_SERVICE_CHUNKSERVER, "chunkserver"},   {LOG_SERVICE_KVCLIENT, "kvclient"},
      {LOG_SERVICE_TESK_CC, "tesk_cc"},           {LOG_SERVICE_TESK_FC, "tesk_fc"},
      {LOG_SERVICE_TESKDB_BENCH, "teskdb_bench"}, {LOG_SERVICE_MDS, "mds"},
      {LOG_SERVICE_DB_CLI, "db_cli"},
  };
  return names;
}

severity_level LevelFromFilter(const std::string& filter) {
  std::istringstream words(filter);
  std::string word;
  bool strict = false;
  while (words >> word) {
    if (word == ">=" || word == ">") {
      strict = word == ">";
      std::string next;
      if (words >> next) word = next;
      break;
    }
  }
  const auto found = SeverityNames().find(word);
  if (found == SeverityNames().end()) return blog::trivial::trace;
  return strict ? logger::AdvanceLogLevel(found->second) : found->second;
}

template <typename IntT, typename CharT>
IntT param_cast_to_int(const char* param_name, const std::basic_string<CharT>& value) {
  static_assert(std::is_unsigned_v<IntT>, "settings numbers are unsigned");
  if (value.empty()) ThrowInvalid(param_name, value);
  IntT result = 0;
  for (CharT c : value) {
    if (c < '0' || c > '9') ThrowInvalid(param_name, value);
    const IntT digit = static_cast<IntT>(c - '0');
    if (result > (std::numeric_limits<IntT>::max() - digit) / 10) {
      ThrowInvalid(param_name, value);
    }
    result = result * 10 + digit;
  }
  return result;
}

template unsigned long param_cast_to_int<unsigned long, char>(const char*, const std::string&);
template unsigned int param_cast_to_int<unsigned int, char>(const char*, const std::string&);

namespace {

bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The day of a rotation time point.
struct RotationDay {
  enum Kind { kDaily, kWeekly, kMonthly } kind = kDaily;
  boost::date_time::weekdays weekday = boost::date_time::Sunday;  // kWeekly
  unsigned int month_day = 0;                                     // kMonthly
};

// Reads the day that may begin `text`: a weekday's name or its three-letter
// short form (weekly), or a day of the month of one or two digits (monthly),
// each followed by blanks; none when the text begins with the time (daily).
// Sets `*pos` to where the time begins. Throws on anything else.
RotationDay ParseRotationDay(const char* param_name, const std::string& text, size_t* pos) {
  static const std::map<std::string, boost::date_time::weekdays> weekdays = {
      {"Mon", boost::date_time::Monday},    {"Monday", boost::date_time::Monday},
      {"Tue", boost::date_time::Tuesday},   {"Tuesday", boost::date_time::Tuesday},
      {"Wed", boost::date_time::Wednesday}, {"Wednesday", boost::date_time::Wednesday},
      {"Thu", boost::date_time::Thursday},  {"Thursday", boost::date_time::Thursday},
      {"Fri", boost::date_time::Friday},    {"Friday", boost::date_time::Friday},
      {"Sat", boost::date_time::Saturday},  {"Saturday", boost::date_time::Saturday},
      {"Sun", boost::date_time::Sunday},    {"Sunday", boost::date_time::Sunday},
  };
  RotationDay day;
  size_t& i = *pos;
  i = 0;
  if (IsAlpha(text[0])) {
    while (i < text.size() && IsAlpha(text[i])) ++i;
    const auto found = weekdays.find(text.substr(0, i));
    if (found == weekdays.end()) ThrowInvalid(param_name, text);
    day.weekday = found->second;
    day.kind = RotationDay::kWeekly;
    while (i < text.size() && IsSpace(text[i])) ++i;
    return day;
  }
  while (i < text.size() && IsDigit(text[i])) ++i;
  if (i < text.size() && IsSpace(text[i])) {
    if (i > 2) ThrowInvalid(param_name, text);
    day.month_day = param_cast_to_int<unsigned int, char>(param_name, text.substr(0, i));
    day.kind = RotationDay::kMonthly;
    while (i < text.size() && IsSpace(text[i])) ++i;
  } else if (i < text.size() && text[i] == ':') {
    i = 0;
  } else {
    ThrowInvalid(param_name, text);
  }
  return day;
}

// Reads HH:MM:SS, which must run from `pos` to the end of `text`, into
// hours, minutes and seconds. Throws on anything else.
std::array<unsigned char, 3> ParseTimeOfDay(const char* param_name, const std::string& text,
                                             size_t pos) {
  if (text.size() - pos != 8 || text[pos + 2] != ':' || text[pos + 5] != ':') {
    ThrowInvalid(param_name, text);
  }
  std::array<unsigned char, 3> parts;
  for (int i = 0; i < 3; ++i) {
    const char high = text[pos + 3 * i];
    const char low = text[pos + 3 * i + 1];
    if (!IsDigit(high) || !IsDigit(low)) ThrowInvalid(param_name, text);
    parts[i] = static_cast<unsigned char>((high - '0') * 10 + (low - '0'));
  }
  return parts;
}

}  // namespace

template <typename CharT>
sinks::file::rotation_at_time_point param_cast_to_rotation_time_point(
    const char* param_name, const std::basic_string<CharT>& value) {
  const std::string text(value.begin(), value.end());
  if (text.empty() || !(IsAlpha(text[0]) || IsDigit(text[0]))) ThrowInvalid(param_name, text);
  size_t pos = 0;
  const RotationDay day = ParseRotationDay(param_name, text, &pos);
  const std::array<unsigned char, 3> time = ParseTimeOfDay(param_name, text, pos);
  switch (day.kind) {
    case RotationDay::kWeekly:
      return sinks::file::rotation_at_time_point(day.weekday, time[0], time[1], time[2]);
    case RotationDay::kMonthly:
      return sinks::file::rotation_at_time_point(
          boost::gregorian::greg_day(static_cast<unsigned short>(day.month_day)), time[0],
          time[1], time[2]);
    case RotationDay::kDaily:
      break;
  }
  return sinks::file::rotation_at_time_point(time[0], time[1], time[2]);
}

template sinks::file::rotation_at_time_point param_cast_to_rotation_time_point<char>(
    const char*, const std::string&);

namespace {

// The keys of section Core, read and checked.
struct CoreSettings {
  severity_level level;
  bool disabled;
  std::string file_dir;
  uint64_t rotation_size;
  boost::optional<uint64_t> rotation_size_raised_from;  // a RotationSize below the floor
  boost::optional<bool> auto_flush;
  boost::optional<sinks::file::rotation_at_time_point> rotation_rule;
  std::string target;  // closed files are collected there
  uint64_t max_size;
  uint64_t min_free_space;
  boost::optional<blog::formatter> formatter;
};

// Reads section Core; throws std::runtime_error naming the first key missing
// or bad, in the order below.
CoreSettings ReadCoreSettings(const blog::settings& settings) {
  if (!settings.has_section("Core")) {
    throw std::runtime_error("No Core section specified in settings");
  }
  // A fresh reference per key: a settings reference's operator[] extends its
  // own path.
  const auto value = [&settings](const char* key) {
    return settings["Core"][key].get<std::string>();
  };
  const auto required = [&value](const char* key) {
    boost::optional<std::string> text = value(key);
    if (!text) throw std::runtime_error(std::string("No ") + key + " specified in settings");
    return *text;
  };
  const auto number = [&value](const char* key, uint64_t absent) -> uint64_t {
    const auto text = value(key);
    return text ? param_cast_to_int<unsigned long, char>(key, *text) : absent;
  };
  const auto flag = [&value](const char* key) -> boost::optional<bool> {
    const auto text = value(key);
    if (!text) return boost::none;
    return ParseBool(key, *text);
  };

  CoreSettings core;
  core.level = LevelFromFilter(required("Filter"));
  core.disabled = flag("DisableLogging").value_or(false);
  core.file_dir = required("FileDir");
  core.rotation_size = number("RotationSize", 4294967295ULL);
  if (core.rotation_size < log_detail::kMinRotationSize) {
    core.rotation_size_raised_from = core.rotation_size;
    core.rotation_size = log_detail::kMinRotationSize;
  }
  core.auto_flush = flag("AutoFlush");
  if (const auto text = value("RotationTimePoint")) {
    core.rotation_rule = param_cast_to_rotation_time_point<char>("RotationTimePoint", *text);
  }
  core.target = required("Target");
  core.max_size = number("MaxSize", std::numeric_limits<uint64_t>::max());
  core.min_free_space = number("MinFreeSpace", 0);

  // The Format string names "Severity", which parses only with these
  // factories; registering them again changes nothing already set up.
  blog::register_formatter_factory(
      "Severity", boost::make_shared<blog::basic_formatter_factory<char, severity_level>>());
  blog::register_filter_factory(
      "Severity", boost::make_shared<blog::basic_filter_factory<char, severity_level>>());
  if (const auto format = value("Format")) core.formatter = blog::parse_formatter(*format);
  return core;
}

// The file sink of `core` for the service `service_name`, its folder checked
// and the files of earlier runs scanned; not yet added to the core.
boost::shared_ptr<FileSink> MakeFileSink(const CoreSettings& core,
                                         const std::string& service_name) {
  CheckLogFolder("FileDir", core.file_dir);
  CheckLogFolder("Target", core.target);

  const std::string pattern = core.file_dir + "/" + service_name + "_" +
                              std::to_string(::getpid()) + "_%Y%m%d_%H%M%S_%N.log";
  auto sink = boost::make_shared<FileSink>(boost::make_shared<log_detail::FileBackend>(
      blog::keywords::file_name = pattern, blog::keywords::rotation_size = core.rotation_size));
  sink->set_exception_handler(&ReportSinkFailure);
  sink->set_formatter(log_detail::CuttingFormatter(core.formatter.value_or(blog::formatter())));
  auto backend = sink->locked_backend();
  backend->CountUnwrittenIn(sink.get());
  if (core.auto_flush) backend->auto_flush(*core.auto_flush);
  if (core.rotation_rule) backend->set_time_based_rotation(*core.rotation_rule);
  backend->set_file_collector(sinks::file::make_collector(
      blog::keywords::target = core.target, blog::keywords::max_size = core.max_size,
      blog::keywords::min_free_space = core.min_free_space,
      blog::keywords::max_files = std::numeric_limits<uintmax_t>::max()));
  backend->scan_for_files(sinks::file::scan_matching, true);
  return sink;
}

}  // namespace

// Every setting is read and checked before anything process-wide changes, so
// that a bad settings file leaves logging as it was: the sink is built and
// its files scanned first, and the core (level, switch, attributes, sink) is
// touched only once nothing more can fail.
void Logger::Initialize(const std::string& path, log_service_type type) {
  const auto service = ServiceNames().find(type);
  if (service == ServiceNames().end()) {
    throw std::runtime_error("invalid log service type: " + std::to_string(type));
  }
  std::ifstream file(path);
  if (!file.is_open()) {
    throw std::runtime_error("Failed to open log settings file: " + path);
  }
  const CoreSettings core = ReadCoreSettings(blog::parse_settings(file));
  const boost::shared_ptr<FileSink> sink = MakeFileSink(core, service->second);

  blog::add_common_attributes();
  SetEnabled(!core.disabled);
  SetCoreSeverityLvl(core.level);
  log_detail::AddFileSink(sink);
  // Records still queued in the asynchronous sink would be lost when the core
  // is destroyed at exit: the close at exit writes them out.
  log_detail::MakeRecordStreamAndRegisterClose();
  // Settings files with a smaller rotation size worked once: they still do.
  if (core.rotation_size_raised_from) {
    TESK_LOG(common_logger, warning)
        << "RotationSize " << *core.rotation_size_raised_from << " in log settings file "
        << logger::Outside(path) << " is below " << log_detail::kMinRotationSize
        << " bytes, the least that holds the longest line: " << log_detail::kMinRotationSize
        << " bytes are used";
  }
}

}  // namespace plimb::tesk
