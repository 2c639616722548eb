// Checks of option values beyond what their type accepts, for the readers
// that narrow a value or give it a meaning: a value outside what its user can
// honour is refused with the message of a rejected value (option, value,
// accepted range, default, section, file), never turned into another one.
//
//   Configs conf("kvclient");
//   conf.ReadConfFile(conf.config_file);
//   RequireIntInRange(conf, conf.config_file, "timeout_ms", 1, INT32_MAX, "milliseconds");
//
// Thread-safe as the reader it is given: use it on the reader's thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/configs.h"

// Where the value of option `key` of `conf` came from when `conf` read the
// file at `path`: the last of the reader's sections there that sets the key
// (the full name, the part before its first '.', "global") and the value's
// text in it. Empty when no section of the file sets it (the value is the
// default) or the file cannot be read now.
struct ConfigSource {
  std::string section;
  std::string text;
};
ConfigSource FindConfigSource(const Configs& conf, const std::string& path,
                              const std::string& key);

// Raises ConfigNumberError for int option `key` of `conf` (read from `path`)
// unless its value lies in [min, max]; the message gives the range and, in
// brackets after it, `note` when not empty (the unit, what some values mean):
//   bad value "0" for option timeout_ms in section [kvclient] of /etc/tesk/tesk.conf:
//   expected a whole number from 1 to 2147483647 (milliseconds), without unit,
//   blanks or quotes (the default is 10000)
// REQUIRES: `key` names an int option.
void RequireIntInRange(const Configs& conf, const std::string& path, const std::string& key,
                       int64_t min, int64_t max, const std::string& note = "");
