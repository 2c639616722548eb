// The pieces of the logging set-up from a settings file (Logger::Initialize):
// the name maps and the parsers of settings values. Internal to the library;
// exposed for tests.
//
// Thread-safe: the maps are built at load time and only read afterwards; the
// parsers keep no state.
#ifndef COMMON_LOG_SETTINGS_H_
#define COMMON_LOG_SETTINGS_H_

#include <cstdint>
#include <map>
#include <string>

#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/trivial.hpp>

namespace plimb::tesk {

// Severity words of the Filter setting ("trace" .. "fatal", "warn", "err"),
// exact and case-sensitive. Built at load time.
const std::map<std::string, boost::log::trivial::severity_level>& SeverityNames();

// Service names by log_service_type (0 "kvmaster" .. 12 "db_cli"). Built at
// load time.
const std::map<int32_t, std::string>& ServiceNames();

// The core level a Filter setting asks for: the word after ">=" (or after ">",
// then one level higher), else the last word; trace when the word is not a
// severity name. The rest of the filter text is not used.
boost::log::trivial::severity_level LevelFromFilter(const std::string& filter);

// A settings value that must be one or more decimal digits fitting IntT.
// Throws std::runtime_error "invalid value of<name>:<value>" otherwise.
template <typename IntT, typename CharT>
IntT param_cast_to_int(const char* param_name, const std::basic_string<CharT>& value);

// A rotation time point: "[<weekday>|<day of month> ]HH:MM:SS", weekdays as
// "Mon".."Sun" or "Monday".."Sunday". Throws std::runtime_error "invalid value
// of<name>:<value>" for a malformed value; Boost.Log's range errors pass
// through.
template <typename CharT>
boost::log::sinks::file::rotation_at_time_point param_cast_to_rotation_time_point(
    const char* param_name, const std::basic_string<CharT>& value);

}  // namespace plimb::tesk

#endif  // COMMON_LOG_SETTINGS_H_
