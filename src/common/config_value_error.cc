/*
 * Builds the text of a rejected configuration value and rebuilds it whenever the section or file
 * becomes known. The setters run while the exception travels outwards, and since each one
 * recomposes the whole message, their order does not matter.
 */
#include "common/config_value_error.h"

#include <utility>

ConfigValueError::ConfigValueError(std::string option, std::string value, std::string expected)
    : option_(std::move(option)), value_(std::move(value)), expected_(std::move(expected)) {
  Compose();
}

void ConfigValueError::SetSection(const std::string& section) {
  section_ = section;
  Compose();
}

void ConfigValueError::SetFile(const std::string& file) {
  file_ = file;
  Compose();
}

// With only a file set, the text reads "for option x in /etc/tesk/tesk.conf: expected ...". Once a
// section is set too, "of" joins the file to it.
void ConfigValueError::Compose() {
  message_ = "bad value \"" + value_ + "\" for option " + option_;
  if (!section_.empty()) message_ += " in section [" + section_ + "]";
  if (!file_.empty()) message_ += (section_.empty() ? " in " : " of ") + file_;
  message_ += ": expected " + expected_;
}

ConfigNumberError::ConfigNumberError(std::string option, std::string value, std::string expected)
    : ConfigValueError(std::move(option), std::move(value), std::move(expected)) {}

ConfigBoolError::ConfigBoolError(std::string option, std::string value, std::string expected)
    : ConfigValueError(std::move(option), std::move(value), std::move(expected)) {}

// The std::invalid_argument base is initialised first and copies `option`, so the move after it is
// harmless.
ConfigTextError::ConfigTextError(std::string option, std::string value, std::string expected)
    : std::invalid_argument(option),
      ConfigValueError(std::move(option), std::move(value), std::move(expected)) {}
