// The exceptions that a configuration reader (common/configs.h) raises for a
// value that its option does not accept. Each names the option, the value,
// what the option expects and, as far as the reader knows them, the section
// and the file the value came from:
//
//   bad value "5s" for option kc_io_timeout in section [kvclient] of
//   /etc/tesk/tesk.conf: expected a whole number from -9223372036854775808 to
//   9223372036854775807, without unit, blanks or quotes (the default is 55)
//
// Numbers (int, uint, float options) raise ConfigNumberError, a
// boost::bad_lexical_cast; bools raise ConfigBoolError, a std::bad_cast that
// is no bad_lexical_cast; a text that its user cannot use (an address list
// without one usable address) raises ConfigTextError, a std::invalid_argument.
// All are ConfigValueError, which carries the details.
//
// Thread-safe as any value: an object is used by the thread that caught it.
#pragma once

#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

// The details of a rejected value. Not an exception by itself: catch
// ConfigNumberError or ConfigBoolError (or their standard bases), or catch
// ConfigValueError to reach the details of either.
class ConfigValueError {
 public:
  const std::string& option() const { return option_; }
  const std::string& value() const { return value_; }
  // What the option accepts, as a phrase ("a whole number from ...").
  const std::string& expected() const { return expected_; }
  // The section ("kvclient") and the file the value was read from; empty
  // when the value did not come from a section or a file.
  const std::string& section() const { return section_; }
  const std::string& file() const { return file_; }

  // The reader that applies a section or a file adds it while the exception
  // passes by; the message follows.
  void SetSection(const std::string& section);
  void SetFile(const std::string& file);

  // The whole text, as what() gives it.
  const char* message() const { return message_.c_str(); }

 protected:
  ConfigValueError(std::string option, std::string value, std::string expected);
  ConfigValueError(const ConfigValueError&) = default;
  ConfigValueError& operator=(const ConfigValueError&) = default;
  ~ConfigValueError() = default;

 private:
  void Compose();

  std::string option_;
  std::string value_;
  std::string expected_;
  std::string section_;
  std::string file_;
  std::string message_;
};

// A value that an int, uint or float option rejects.
class ConfigNumberError : public boost::bad_lexical_cast, public ConfigValueError {
 public:
  ConfigNumberError(std::string option, std::string value, std::string expected);
  const char* what() const noexcept override { return message(); }
};

// A value that a bool option rejects.
class ConfigBoolError : public std::bad_cast, public ConfigValueError {
 public:
  ConfigBoolError(std::string option, std::string value, std::string expected);
  const char* what() const noexcept override { return message(); }
};

// A text value that a string option's user rejects.
class ConfigTextError : public std::invalid_argument, public ConfigValueError {
 public:
  ConfigTextError(std::string option, std::string value, std::string expected);
  const char* what() const noexcept override { return message(); }
};
